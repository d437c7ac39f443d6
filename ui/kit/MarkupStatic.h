// A static control that shows markup. Its own markup context renders the
// element tree; text that is not markup is drawn as a plain static text.
#pragma once

#include "ui/kit/Markup.h"

#include <QFont>
#include <QWidget>

#include <memory>
#include <optional>

namespace dlm::ui::kit {

class CMarkupStatic : public QWidget {
    Q_OBJECT
    // The static control's text alignment (left, centred or right), which
    // the template loader reads to align the template's text with it.
    Q_PROPERTY(Qt::Alignment alignment READ alignment WRITE setAlignment)
public:
    explicit CMarkupStatic(QWidget* parent = nullptr);
    ~CMarkupStatic() override;

    // Parses `markup` and shows it; markup that does not parse leaves the
    // control without an element (and so showing nothing).
    virtual void SetMarkupText(const QString& markup);

    // The window text: shown as markup if it parses on the first paint,
    // otherwise as plain text.
    void setText(const QString& text);
    QString text() const { return m_text; }

    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);

    CMarkupElement* element() const { return m_element.get(); }
    CMarkupContext& context() { return m_context; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The label's own enabled flag: a page or window disabled for a moment
    // does not grey the labels on it.
    bool IsEnabledItself() const;
    void ApplyEnabledToTextLine();
    const QFont& FallbackFont();

    CMarkupContext m_context;
    std::unique_ptr<CMarkupElement> m_element;
    std::optional<QFont> m_fallbackFont;
    QString m_text;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

} // namespace dlm::ui::kit
