/*
 * A QWidget label that paints a markup tree parsed from its text, and falls back to plain
 * word-wrapped text when the text does not parse. The tree is parsed lazily on the first paint
 * without one, or at once through SetMarkupText. The widget's own enabled flag is copied onto the
 * element named TextLine on every replace, paint and EnabledChange.
 */
#include "ui/kit/MarkupStatic.h"

#include "ui/kit/ControlColor.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>

namespace dlm::ui::kit {

CMarkupStatic::CMarkupStatic(QWidget* parent) : QWidget(parent)
{
    // Painting covers the whole client area; nothing needs erasing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CMarkupStatic::~CMarkupStatic() = default;

void CMarkupStatic::SetMarkupText(const QString& markup)
{
    // The old tree stays alive until the context has forgotten hover and capture and the new tree
    // is in place; only then is it destroyed.
    std::unique_ptr<CMarkupElement> detached = std::move(m_element);
    m_context.ResetInteraction();
    m_element = ParseMarkup(markup);
    ApplyEnabledToTextLine();
    detached.reset();
    update();
}

void CMarkupStatic::setText(const QString& text)
{
    m_text = text;
    update();
}

void CMarkupStatic::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

bool CMarkupStatic::IsEnabledItself() const
{
    // WA_ForceDisabled is set only by an explicit setEnabled(false) on this widget, so a label
    // inside a disabled parent still counts as enabled here.
    return !testAttribute(Qt::WA_ForceDisabled);
}

void CMarkupStatic::ApplyEnabledToTextLine()
{
    if (!m_element)
        return;
    // Only an element named TextLine receives the flag; a tree without one is left as parsed.
    if (CMarkupElement* line = m_element->FindName(QStringLiteral("TextLine")))
        line->SetEnabled(IsEnabledItself());
}

const QFont& CMarkupStatic::FallbackFont()
{
    // Built once and cached; setFont makes the widget's own font match the face the fallback draws
    // with.
    if (!m_fallbackFont) {
        QFont font = QApplication::font();
        font.setHintingPreference(QFont::PreferNoHinting);
        m_fallbackFont = font;
        setFont(font);
    }
    return *m_fallbackFont;
}

void CMarkupStatic::paintEvent(QPaintEvent*)
{
    if (!m_element) {
        if (auto parsed = ParseMarkup(m_text)) {
            SetMarkupText(m_text);
        } else {
            // Unparsable text is drawn top-aligned and wrapped, greyed only when the label itself
            // is disabled.
            QPainter painter(this);
            if (const auto background = RequestControlColor(this, ControlKind::Static))
                FillBackground(painter, rect(), *background);
            else
                painter.fillRect(rect(), palette().color(QPalette::Window));
            painter.setFont(FallbackFont());
            painter.setPen(palette().color(IsEnabledItself() ? QPalette::Active : QPalette::Disabled,
                                           QPalette::WindowText));
            painter.drawText(rect(), int(m_alignment) | Qt::AlignTop | Qt::TextWordWrap, m_text);
            return;
        }
    }
    // Qt sends no change event when the label's own flag flips while a
    // parent is disabled, so the text line is brought in line here too.
    ApplyEnabledToTextLine();
    QPainter painter(this);
    if (const auto background = RequestControlColor(this, ControlKind::Static))
        FillBackground(painter, rect(), *background);
    else
        painter.fillRect(rect(), WindowColor());
    if (m_element)
        RenderMarkup(*m_element, painter, QRectF(rect()), m_context);
}

void CMarkupStatic::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        ApplyEnabledToTextLine();
        update();
    } else if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        // Keeps markup text without Foreground in step with the palette's active window-text
        // colour.
        m_context.defaultForeground = palette().color(QPalette::Active, QPalette::WindowText);
    }
    QWidget::changeEvent(event);
}

} // namespace dlm::ui::kit
