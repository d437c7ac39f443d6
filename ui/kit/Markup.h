// A small renderer for the XAML-like markup of the program's labels and list
// cells: Page, StackPanel, Grid, Border, Canvas, TextBlock (with Bold, Italic,
// Underline, Run, Span and LineBreak), Rectangle, SolidColorBrush and
// LinearGradientBrush, keyed or implicit styles with property triggers.
//
// Layout follows the usual two passes: Measure(available) computes each
// element's desired size, Arrange(rect) places it; Render paints the tree.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGradientStops>
#include <QHash>
#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QtNumeric>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace dlm::ui::kit {

// Defaults and system colours for one control's markup. Each control (and the
// download list) has its own context.
class CMarkupContext {
public:
    CMarkupContext();

    QFont defaultFont;          // font of text without FontFamily/FontSize
    QColor defaultForeground;   // colour of text without Foreground
    // "ControlText", "GrayText", "Window", "Control", "Highlight", ...
    QColor SystemColor(const QString& name) const;

    // Mouse hover and capture of interactive elements. The templates have
    // none, so there is nothing to track beyond forgetting it on a reset.
    void ResetInteraction() { m_hovered = nullptr; m_captured = nullptr; }

private:
    const void* m_hovered = nullptr;
    const void* m_captured = nullptr;
};

// A brush as written in markup; system colours resolve at paint time.
struct CMarkupBrush {
    enum class Kind { None, Solid, System, Linear };
    Kind kind = Kind::None;
    QColor color;
    QString systemName;
    QPointF start{0, 0};
    QPointF end{1, 1};
    QGradientStops stops;

    bool isSet() const { return kind != Kind::None; }
    QBrush ToBrush(const CMarkupContext& context) const;
};

struct CMarkupStyle {
    struct Trigger {
        QString property;
        QString value;
        QHash<QString, QString> setters;
        QHash<QString, CMarkupBrush> brushSetters;
    };
    QString targetType;
    QHash<QString, QString> setters;
    QHash<QString, CMarkupBrush> brushSetters;
    std::vector<Trigger> triggers;
};

enum class HAlign { Stretch, Left, Center, Right };
enum class VAlign { Stretch, Top, Center, Bottom };

class CMarkupElement {
public:
    explicit CMarkupElement(QString tag) : m_tag(std::move(tag)) {}
    virtual ~CMarkupElement() = default;
    CMarkupElement(const CMarkupElement&) = delete;
    CMarkupElement& operator=(const CMarkupElement&) = delete;

    const QString& tag() const { return m_tag; }
    const QString& name() const { return m_name; }
    CMarkupElement* parent() const { return m_parent; }
    const std::vector<std::unique_ptr<CMarkupElement>>& children() const { return m_children; }

    // Depth-first search for x:Name / Name.
    CMarkupElement* FindName(const QString& name);

    bool IsEnabled() const { return m_enabled; }
    void SetEnabled(bool enabled) { m_enabled = enabled; }

    void Measure(const QSizeF& available, const CMarkupContext& context);
    void Arrange(const QRectF& finalRect, const CMarkupContext& context);
    void Render(QPainter& painter, const CMarkupContext& context) const;

    // The text a TextBlock shows at its arranged width (after trimming);
    // empty for other elements.
    virtual QString ShownText(const CMarkupContext& context) const;

    QSizeF desiredSize() const { return m_desired; }   // including the margin
    QRectF bounds() const { return m_bounds; }         // arranged, without the margin

    // Attached properties set by the parent's layout.
    int gridRow = 0;
    int gridColumn = 0;
    int gridRowSpan = 1;
    int gridColumnSpan = 1;
    double canvasLeft = qQNaN();
    double canvasTop = qQNaN();
    double canvasRight = qQNaN();
    double canvasBottom = qQNaN();

    // Common layout properties.
    QMarginsF margin;
    double width = qQNaN();
    double height = qQNaN();
    double minWidth = 0;
    double minHeight = 0;
    double maxWidth = qInf();
    double maxHeight = qInf();
    HAlign hAlign = HAlign::Stretch;
    VAlign vAlign = VAlign::Stretch;
    bool collapsed = false;
    double opacity = 1.0;

    // A property as the element sees it: own attribute, then the style's
    // matching triggers, then the style's setters.
    QString Property(const QString& property) const;
    CMarkupBrush BrushProperty(const QString& property) const;

protected:
    virtual QSizeF MeasureOverride(const QSizeF& available, const CMarkupContext& context);
    virtual void ArrangeOverride(const QRectF& rect, const CMarkupContext& context);
    virtual void RenderSelf(QPainter& painter, const CMarkupContext& context) const;

private:
    friend class CMarkupBuilder;
    QString m_tag;
    QString m_name;
    CMarkupElement* m_parent = nullptr;
    std::vector<std::unique_ptr<CMarkupElement>> m_children;
    bool m_enabled = true;
    template <typename Value>
    Value StyledValue(const QHash<QString, Value>& own, QHash<QString, Value> CMarkupStyle::Trigger::*triggerSetters,
                      QHash<QString, Value> CMarkupStyle::*styleSetters, const QString& property) const;

    QHash<QString, QString> m_attributes;
    QHash<QString, CMarkupBrush> m_brushes;
    std::shared_ptr<const CMarkupStyle> m_style;
    QSizeF m_desired;
    QRectF m_bounds;
};

// Parses markup text; nullptr when it is not well-formed or uses an element
// or value the renderer does not know. `error` receives the reason.
std::unique_ptr<CMarkupElement> ParseMarkup(const QString& text, QString* error = nullptr);

// Measures `root` against `rect`'s size, arranges it there and renders it.
void RenderMarkup(CMarkupElement& root, QPainter& painter, const QRectF& rect,
                  const CMarkupContext& context);

// Faces the markup names that are not installed here map to.
QString MapFontFamily(const QString& family);

} // namespace dlm::ui::kit
