/*
 * Reads a small layout markup and paints it. ParseMarkup first reads the XML into a plain node
 * tree, refusing deep nesting, and CMarkupBuilder then turns that tree into elements (page,
 * panels, grid, border, canvas, rectangle, text block), reading resources, styles, brushes and
 * inline text runs. RenderMarkup then runs the three passes in a fixed order: Measure sets each
 * element's desired size inside the room offered, Arrange places it in its slot using margin,
 * alignment and explicit or min/max sizes, and Render paints parents before children. Properties
 * are looked up on the element first, then in the style's IsEnabled triggers, then in its setters.
 */
#include "ui/kit/Markup.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRegularExpression>
#include <QTextLayout>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace dlm::ui::kit {

namespace {

// Infinity stands for unbounded room in Measure; finite checks decide when star tracks share space
// and when text wraps.
constexpr double Infinity = std::numeric_limits<double>::infinity();

bool isFinite(double v) { return std::isfinite(v); }

// ---------------------------------------------------------------------------
// Value parsing

std::optional<double> parseNumber(const QString& text)
{
    bool ok = false;
    // Non-finite results are refused, so infinity and NaN never come from the markup; NaN is kept
    // for "Auto" and infinity for unbounded room.
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<std::vector<double>> parseNumberList(const QString& text)
{
    std::vector<double> values;
    // Commas and any blanks both separate values, so "1,2", "1 2" and "1, 2" all give two numbers.
    // An empty text gives an empty list, not a failure, but one bad part fails the whole list.
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const auto v = parseNumber(part);
        if (!v)
            return std::nullopt;
        values.push_back(*v);
    }
    return values;
}

std::optional<QMarginsF> parseThickness(const QString& text)
{
    const auto v = parseNumberList(text);
    if (!v)
        return std::nullopt;
    // One value sets all four sides; two set left and right, then top and bottom, so "4,2" gives
    // left 4, top 2, right 4, bottom 2; four run left, top, right, bottom. Zero, three or more
    // than four values are refused.
    switch (v->size()) {
    case 1: return QMarginsF((*v)[0], (*v)[0], (*v)[0], (*v)[0]);
    case 2: return QMarginsF((*v)[0], (*v)[1], (*v)[0], (*v)[1]);
    case 4: return QMarginsF((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
    default: return std::nullopt;
    }
}

std::optional<QPointF> parsePoint(const QString& text)
{
    const auto v = parseNumberList(text);
    if (!v || v->size() != 2)
        return std::nullopt;
    return QPointF((*v)[0], (*v)[1]);
}

// A length that may be "Auto" (NaN).
std::optional<double> parseLength(const QString& text)
{
    // "Auto" in any case becomes NaN, which Measure and Arrange read as "no explicit size".
    if (text.trimmed().compare(QLatin1String("Auto"), Qt::CaseInsensitive) == 0)
        return qQNaN();
    return parseNumber(text);
}

std::optional<QColor> parseColor(const QString& text)
{
    const QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('#'))) {
        // #RGB, #ARGB, #RRGGBB and #AARRGGBB, alpha first as in the markup language.
        const QColor c = QColor::fromString(t);
        if (!c.isValid())
            return std::nullopt;
        return c;
    }
    // Transparent is white with zero alpha.
    if (t.compare(QLatin1String("Transparent"), Qt::CaseInsensitive) == 0)
        return QColor(255, 255, 255, 0);
    // Named colours are lowercased first, so "Red" and "red" give the same colour.
    const QColor c = QColor::fromString(t.toLower());
    if (!c.isValid())
        return std::nullopt;
    return c;
}

// "{x:Static SystemColors.ControlTextBrush}",
// "{DynamicResource {x:Static SystemColors.ControlTextBrushKey}}" -> "ControlText"
std::optional<QString> systemColorReference(const QString& text)
{
    // The captured name is lazy, so the optional Color or Brush suffix and Key are left out of it.
    // Any number of closing braces may follow, which also covers a reference wrapped in a dynamic
    // resource.
    static const QRegularExpression pattern(
        QStringLiteral("^\\{.*SystemColors\\.([A-Za-z]+?)(?:Color|Brush)?(?:Key)?\\s*\\}*$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<CMarkupBrush> parseBrushValue(const QString& text)
{
    CMarkupBrush brush;
    // The system form is tested first; such a brush holds only the name and is resolved against
    // the context each time it is painted.
    if (const auto system = systemColorReference(text)) {
        brush.kind = CMarkupBrush::Kind::System;
        brush.systemName = *system;
        return brush;
    }
    const auto color = parseColor(text);
    if (!color)
        return std::nullopt;
    brush.kind = CMarkupBrush::Kind::Solid;
    brush.color = *color;
    return brush;
}

template <typename Enum>
std::optional<Enum> parseEnum(const QString& text, std::initializer_list<std::pair<const char*, Enum>> values)
{
    // Names are matched trimmed and ignoring case; the first pair that matches wins.
    for (const auto& [name, value] : values)
        if (text.trimmed().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

std::optional<HAlign> parseHAlign(const QString& t)
{
    return parseEnum<HAlign>(t, {{"Stretch", HAlign::Stretch}, {"Left", HAlign::Left},
                                 {"Center", HAlign::Center}, {"Right", HAlign::Right}});
}

std::optional<VAlign> parseVAlign(const QString& t)
{
    return parseEnum<VAlign>(t, {{"Stretch", VAlign::Stretch}, {"Top", VAlign::Top},
                                 {"Center", VAlign::Center}, {"Bottom", VAlign::Bottom}});
}

bool parseBool(const QString& t, bool* ok)
{
    const auto v = parseEnum<bool>(t, {{"True", true}, {"False", false}});
    *ok = v.has_value();
    return v.value_or(false);
}

// The markup's own white-space rule: runs of blanks, tabs and line ends are
// one blank; a no-break space (&#160;) stays as it is.
bool isCollapsibleSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// Each run of blanks, tabs or line ends becomes one blank: "a \n\t b" becomes "a b". Blanks at
// either end stay as one blank here; normalizeRuns removes them.
QString collapseSpaces(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool inSpace = false;
    for (QChar c : text) {
        if (isCollapsibleSpace(c)) {
            if (!inSpace)
                out += QLatin1Char(' ');
            inSpace = true;
        } else {
            out += c;
            inSpace = false;
        }
    }
    return out;
}

// The lower bound is applied last, so it wins when the bounds cross: a minimum of 10 with a
// maximum of 5 gives 10.
double clampSize(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

// ---------------------------------------------------------------------------
// Generic XML node tree, read first so that property elements and mixed text
// content are easy to walk.

struct XNode {
    QString name;                         // empty for a text node
    QString text;                         // text nodes only
    std::vector<std::pair<QString, QString>> attributes;
    // Child order is document order, with element and text nodes mixed, which the inline text
    // reading depends on.
    std::vector<XNode> children;

    bool isText() const { return name.isEmpty(); }
};

// Everything up to the first colon is dropped: "x:Name" gives "Name", while "Grid.Row" has no
// colon and stays as it is.
QString localName(const QString& qualified)
{
    const qsizetype colon = qualified.indexOf(QLatin1Char(':'));
    return colon < 0 ? qualified : qualified.mid(colon + 1);
}

// Far deeper than any label needs; every later pass recurses over the tree,
// so deeper markup is refused rather than allowed to exhaust the stack.
constexpr int MaxNesting = 100;

// Called with the reader on a start tag; it consumes everything up to the matching end tag. The
// root has depth 1, so the hundred and first level is refused.
bool readNode(QXmlStreamReader& reader, XNode& node, int depth = 1)
{
    if (depth > MaxNesting) {
        // Raising the error on the reader makes its errorString carry this message to ParseMarkup.
        reader.raiseError(QStringLiteral("elements nested more than %1 deep").arg(MaxNesting));
        return false;
    }
    node.name = reader.name().toString();
    for (const auto& a : reader.attributes())
        node.attributes.emplace_back(a.qualifiedName().toString(), a.value().toString());
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            XNode child;
            if (!readNode(reader, child, depth + 1))
                return false;
            node.children.push_back(std::move(child));
            break;
        }
        case QXmlStreamReader::EndElement:
            return true;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference: {
            XNode text;
            text.text = reader.text().toString();
            // Adjacent character data and entity references are merged into one text node, so
            // "a&amp;b" stays one piece of text for the run reader.
            if (!node.children.empty() && node.children.back().isText())
                node.children.back().text += text.text;
            else
                node.children.push_back(std::move(text));
            break;
        }
        default:
            break;   // comments, processing instructions
        }
    }
    // Input that ends before the closing tag leaves here; the result then depends on the reader's
    // error state.
    return !reader.hasError();
}

// ---------------------------------------------------------------------------
// Elements

class CPageElement final : public CMarkupElement {
public:
    CPageElement() : CMarkupElement(QStringLiteral("Page")) {}
    // A resolved Qt brush: system colour references are dropped when the page is built, so no
    // context is needed to paint it.
    QBrush background;
    bool hasBackground = false;

protected:
    void RenderSelf(QPainter& painter, const CMarkupContext&) const override
    {
        if (hasBackground)
            painter.fillRect(bounds(), background);
    }
};

class CStackPanelElement final : public CMarkupElement {
public:
    CStackPanelElement() : CMarkupElement(QStringLiteral("StackPanel")) {}
    bool horizontal = false;
    CMarkupBrush background;

protected:
    // A vertical panel offers each child its own width and unbounded height, and adds up the
    // heights. Children 50×20 and 80×30 give 80×50; a horizontal panel does the same with the axes
    // swapped.
    QSizeF MeasureOverride(const QSizeF& available, const CMarkupContext& context) override
    {
        QSizeF total(0, 0);
        for (const auto& child : children()) {
            if (horizontal) {
                child->Measure(QSizeF(Infinity, available.height()), context);
                total.rwidth() += child->desiredSize().width();
                total.rheight() = std::max(total.height(), child->desiredSize().height());
            } else {
                child->Measure(QSizeF(available.width(), Infinity), context);
                total.rheight() += child->desiredSize().height();
                total.rwidth() = std::max(total.width(), child->desiredSize().width());
            }
        }
        return total;
    }

    // Each child gets exactly its desired length along the stacking axis and the panel's full
    // extent across it, one after the other from the panel's start.
    void ArrangeOverride(const QRectF& rect, const CMarkupContext& context) override
    {
        double offset = 0;
        for (const auto& child : children()) {
            const QSizeF d = child->desiredSize();
            if (horizontal) {
                child->Arrange(QRectF(rect.left() + offset, rect.top(), d.width(), rect.height()), context);
                offset += d.width();
            } else {
                child->Arrange(QRectF(rect.left(), rect.top() + offset, rect.width(), d.height()), context);
                offset += d.height();
            }
        }
    }

    void RenderSelf(QPainter& painter, const CMarkupContext& context) const override
    {
        if (background.isSet())
            painter.fillRect(bounds(), background.ToBrush(context));
    }
};

class CGridElement final : public CMarkupElement {
public:
    CGridElement() : CMarkupElement(QStringLiteral("Grid")) {}

    // A track is fixed pixels, sized by its content (Auto), or a weighted share of what is left
    // (Star). The default is one star with weight 1, and min and max clamp every kind.
    struct Definition {
        enum class Type { Pixel, Auto, Star } type = Type::Star;
        double value = 1;       // pixels or star weight
        double min = 0;
        double max = Infinity;
    };
    std::vector<Definition> columns;
    std::vector<Definition> rows;
    CMarkupBrush background;

protected:
    QSizeF MeasureOverride(const QSizeF& available, const CMarkupContext& context) override
    {
        ensureDefinitions();
        // Columns are measured before rows: the row pass reads m_columnSizes to give each child
        // its final width.
        m_columnSizes = measureAxis(columns, available.width(), true, context);
        m_rowSizes = measureAxis(rows, available.height(), false, context);
        double w = 0, h = 0;
        for (double v : m_columnSizes) w += v;
        for (double v : m_rowSizes) h += v;
        return QSizeF(w, h);
    }

    void ArrangeOverride(const QRectF& rect, const CMarkupContext& context) override
    {
        // Tracks never measured count as empty.
        ensureDefinitions();
        // Tracks are made to match the definitions, so arranging works even when the definitions
        // changed since the last measure.
        m_columnSizes.resize(columns.size(), 0);
        m_rowSizes.resize(rows.size(), 0);
        // The track sizes are worked out first; then each child's slot is the sum of the tracks
        // before it (position) and of the tracks it spans (size).
        const std::vector<double> cw = arrangeAxis(columns, m_columnSizes, rect.width());
        const std::vector<double> rh = arrangeAxis(rows, m_rowSizes, rect.height());
        for (const auto& child : children()) {
            const auto [c0, c1] = span(child->gridColumn, child->gridColumnSpan, cw.size());
            const auto [r0, r1] = span(child->gridRow, child->gridRowSpan, rh.size());
            double x = rect.left(), y = rect.top(), w = 0, h = 0;
            for (size_t i = 0; i < c0; ++i) x += cw[i];
            for (size_t i = c0; i < c1; ++i) w += cw[i];
            for (size_t i = 0; i < r0; ++i) y += rh[i];
            for (size_t i = r0; i < r1; ++i) h += rh[i];
            child->Arrange(QRectF(x, y, w, h), context);
        }
    }

    void RenderSelf(QPainter& painter, const CMarkupContext& context) const override
    {
        if (background.isSet())
            painter.fillRect(bounds(), background.ToBrush(context));
    }

private:
    std::vector<double> m_columnSizes;
    std::vector<double> m_rowSizes;

    void ensureDefinitions()
    {
        // A grid without definitions acts as one star column and one star row, and every span
        // below can count on at least one track.
        if (columns.empty())
            columns.push_back(Definition{});
        if (rows.empty())
            rows.push_back(Definition{});
    }

    static std::pair<size_t, size_t> span(int index, int count, size_t size)
    {
        // The index is clamped into the track range and the count is at least 1, with the end cut
        // at the last track. Index 5, span 2 in 3 tracks gives tracks 2 to 3; a negative index
        // starts at 0. The size must be at least 1, which ensureDefinitions guarantees.
        const size_t first = std::min<size_t>(std::max(index, 0), size - 1);
        const size_t last = std::min<size_t>(first + std::max(count, 1), size);
        return {first, last};
    }

    // Sizes along one axis: pixel tracks are fixed, auto tracks take their
    // content, star tracks share what is left of a finite space (and take
    // their content when the space is unbounded).
    std::vector<double> measureAxis(const std::vector<Definition>& defs, double available, bool horizontal,
                                    const CMarkupContext& context)
    {
        // Pixel tracks get their clamped value and Auto tracks start at their minimum; star
        // weights are added up for sharing later, and fixed adds up the pixel sizes.
        std::vector<double> sizes(defs.size(), 0);
        double fixed = 0, stars = 0;
        for (size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].type == Definition::Type::Pixel)
                sizes[i] = clampSize(defs[i].value, defs[i].min, defs[i].max);
            else if (defs[i].type == Definition::Type::Auto)
                sizes[i] = defs[i].min;
            else
                stars += defs[i].value;
            if (defs[i].type == Definition::Type::Pixel)
                fixed += sizes[i];
        }
        // Auto tracks: content measured without limit along this axis.
        for (const auto& child : children()) {
            const int index = horizontal ? child->gridColumn : child->gridRow;
            const int count = horizontal ? child->gridColumnSpan : child->gridRowSpan;
            const auto [a, b] = span(index, count, defs.size());
            // Only children that sit in exactly one Auto track size that track; children spanning
            // several tracks do not grow Auto tracks.
            if (b - a != 1 || defs[a].type != Definition::Type::Auto)
                continue;
            child->Measure(horizontal ? QSizeF(Infinity, Infinity) : QSizeF(Infinity, Infinity), context);
            const double d = horizontal ? child->desiredSize().width() : child->desiredSize().height();
            sizes[a] = clampSize(std::max(sizes[a], d), defs[a].min, defs[a].max);
        }
        // Auto sizes join the fixed total only after their content is known, so stars share
        // exactly what pixel and Auto tracks leave.
        for (size_t i = 0; i < defs.size(); ++i)
            if (defs[i].type == Definition::Type::Auto)
                fixed += sizes[i];
        // With unbounded room the stars share nothing and size themselves by content instead.
        const double remaining = isFinite(available) ? std::max(0.0, available - fixed) : Infinity;
        // Everything else is measured in its track's share.
        for (const auto& child : children()) {
            const int index = horizontal ? child->gridColumn : child->gridRow;
            const int count = horizontal ? child->gridColumnSpan : child->gridRowSpan;
            const auto [a, b] = span(index, count, defs.size());
            if (b - a == 1 && defs[a].type == Definition::Type::Auto)
                continue;
            double room = 0;
            bool anyStar = false;
            for (size_t i = a; i < b; ++i) {
                if (defs[i].type == Definition::Type::Star) {
                    anyStar = true;
                    // A star's share is remaining × weight / total weight: with 300 px left and
                    // weights 1 and 2, the shares are 100 and 200. Room for a spanning child adds
                    // the shares and sizes of all its tracks.
                    room += stars > 0 && isFinite(remaining) ? remaining * defs[i].value / stars : Infinity;
                } else {
                    room += sizes[i];
                }
            }
            if (horizontal)
                child->Measure(QSizeF(room, Infinity), context);
            else
                child->Measure(QSizeF(Infinity, room), context);
            const double d = horizontal ? child->desiredSize().width() : child->desiredSize().height();
            // A star track's measured size follows its content up to its share; it feeds the
            // grid's desired size, while arrangeAxis later gives stars their real shares.
            if (anyStar && b - a == 1)
                sizes[a] = clampSize(std::max(sizes[a], std::min(d, room)), defs[a].min, defs[a].max);
        }
        // The cross axis measured children with unbounded room; measure them
        // again with their final track width so wrapping text gets its height.
        if (!horizontal) {
            for (const auto& child : children()) {
                const auto [c0, c1] = span(child->gridColumn, child->gridColumnSpan, m_columnSizes.size());
                double w = 0;
                for (size_t i = c0; i < c1; ++i) w += m_columnSizes[i];
                const auto [r0, r1] = span(child->gridRow, child->gridRowSpan, defs.size());
                // A child in a single pixel row is offered that row's height; all others get
                // unbounded height.
                child->Measure(QSizeF(w, r1 - r0 == 1 && defs[r0].type == Definition::Type::Pixel ? sizes[r0] : Infinity),
                               context);
                // Auto and star rows grow to the heights found in this pass, within their min and
                // max.
                if (r1 - r0 == 1 && defs[r0].type != Definition::Type::Pixel)
                    sizes[r0] = clampSize(std::max(sizes[r0], child->desiredSize().height()), defs[r0].min, defs[r0].max);
            }
        }
        return sizes;
    }

    // Non-star tracks keep their measured sizes; stars split what is left of the final size. With
    // 400 px, 100 px fixed and weights 1 and 3, the stars get 75 and 225. Without stars the extra
    // space stays unused at the end.
    static std::vector<double> arrangeAxis(const std::vector<Definition>& defs, const std::vector<double>& measured,
                                           double finalSize)
    {
        std::vector<double> sizes = measured;
        double fixed = 0, stars = 0;
        for (size_t i = 0; i < defs.size(); ++i) {
            if (defs[i].type == Definition::Type::Star)
                stars += defs[i].value;
            else
                fixed += sizes[i];
        }
        if (stars > 0) {
            const double remaining = std::max(0.0, finalSize - fixed);
            for (size_t i = 0; i < defs.size(); ++i)
                if (defs[i].type == Definition::Type::Star)
                    sizes[i] = clampSize(remaining * defs[i].value / stars, defs[i].min, defs[i].max);
        }
        return sizes;
    }
};

class CBorderElement final : public CMarkupElement {
public:
    CBorderElement() : CMarkupElement(QStringLiteral("Border")) {}
    QMarginsF padding;
    QMarginsF borderThickness;
    double cornerRadius = 0;
    CMarkupBrush background;
    CMarkupBrush borderBrush;

protected:
    QSizeF MeasureOverride(const QSizeF& available, const CMarkupContext& context) override
    {
        // Padding and border thickness both come off the room offered to the content and are added
        // back to the desired size: 100 px wide with padding 4 and thickness 1 on each side leaves
        // 90 for the content.
        const QMarginsF inner = padding + borderThickness;
        const QSizeF room(std::max(0.0, available.width() - inner.left() - inner.right()),
                          std::max(0.0, available.height() - inner.top() - inner.bottom()));
        QSizeF content(0, 0);
        for (const auto& child : children()) {
            child->Measure(room, context);
            content = content.expandedTo(child->desiredSize());
        }
        return QSizeF(content.width() + inner.left() + inner.right(), content.height() + inner.top() + inner.bottom());
    }

    void ArrangeOverride(const QRectF& rect, const CMarkupContext& context) override
    {
        // Every child is arranged in the same inner rect, so children overlap inside a border.
        const QRectF inner = rect.marginsRemoved(padding + borderThickness);
        for (const auto& child : children())
            child->Arrange(inner, context);
    }

    void RenderSelf(QPainter& painter, const CMarkupContext& context) const override
    {
        const QRectF r = bounds();
        if (background.isSet()) {
            QPainterPath path;
            // The fill sits inside the border thickness with the element's corner radius.
            path.addRoundedRect(r.marginsRemoved(borderThickness), cornerRadius, cornerRadius);
            painter.fillPath(path, background.ToBrush(context));
        }
        // The left thickness is used as the pen width for all four sides.
        const double t = borderThickness.left();
        if (borderBrush.isSet() && t > 0) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, cornerRadius > 0);
            painter.setPen(QPen(borderBrush.ToBrush(context), t));
            painter.setBrush(Qt::NoBrush);
            // The pen is centred half its width inside the bounds, so a stroke of width t covers
            // exactly the outer t pixels.
            const QRectF g = r.adjusted(t / 2, t / 2, -t / 2, -t / 2);
            painter.drawRoundedRect(g, cornerRadius, cornerRadius);
            painter.restore();
        }
    }
};

class CCanvasElement final : public CMarkupElement {
public:
    CCanvasElement() : CMarkupElement(QStringLiteral("Canvas")) {}
    CMarkupBrush background;

protected:
    // A canvas wants no space of its own; its children sit at absolute
    // positions and may reach outside it.
    QSizeF MeasureOverride(const QSizeF&, const CMarkupContext& context) override
    {
        // Children are measured unbounded, so each keeps its natural size wherever it is placed.
        for (const auto& child : children())
            child->Measure(QSizeF(Infinity, Infinity), context);
        return QSizeF(0, 0);
    }

    void ArrangeOverride(const QRectF& rect, const CMarkupContext& context) override
    {
        for (const auto& child : children()) {
            const QSizeF d = child->desiredSize();
            double x = rect.left(), y = rect.top();
            // A NaN offset counts as unset. Left wins over Right and Top over Bottom; with Right
            // 10 and width 50 in a canvas whose right edge is 200, the child starts at x = 140.
            if (!std::isnan(child->canvasLeft))
                x += child->canvasLeft;
            else if (!std::isnan(child->canvasRight))
                x = rect.right() - child->canvasRight - d.width();
            if (!std::isnan(child->canvasTop))
                y += child->canvasTop;
            else if (!std::isnan(child->canvasBottom))
                y = rect.bottom() - child->canvasBottom - d.height();
            child->Arrange(QRectF(QPointF(x, y), d), context);
        }
    }

    void RenderSelf(QPainter& painter, const CMarkupContext& context) const override
    {
        if (background.isSet())
            painter.fillRect(bounds(), background.ToBrush(context));
    }
};

class CRectangleElement final : public CMarkupElement {
public:
    CRectangleElement() : CMarkupElement(QStringLiteral("Rectangle")) {}
    double radiusX = 0;
    double radiusY = 0;
    double strokeThickness = 1;

protected:
    // A rectangle asks for no space; it gets its size only from Width and Height or from stretch
    // alignment in its slot.
    QSizeF MeasureOverride(const QSizeF&, const CMarkupContext&) override { return QSizeF(0, 0); }

    void RenderSelf(QPainter& painter, const CMarkupContext& context) const override
    {
        // Fill and Stroke go through BrushProperty, so styles and IsEnabled triggers can set them.
        const CMarkupBrush fill = BrushProperty(QStringLiteral("Fill"));
        const CMarkupBrush stroke = BrushProperty(QStringLiteral("Stroke"));
        // Without a stroke brush the thickness counts as 0, so the fill covers the whole bounds.
        const double t = stroke.isSet() ? strokeThickness : 0;
        QRectF g = bounds();
        if (g.width() <= 0 || g.height() <= 0)
            return;
        // The outline is centred on the edge of the shape moved in by half its width.
        g.adjust(t / 2, t / 2, -t / 2, -t / 2);
        if (g.width() < 0) g.setWidth(0);
        if (g.height() < 0) g.setHeight(0);
        // Each radius is capped at half the side it rounds, so a large radius gives an
        // ellipse-ended shape rather than a broken path.
        const double rx = std::min(radiusX, g.width() / 2);
        const double ry = std::min(radiusY, g.height() / 2);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, rx > 0 || ry > 0);
        painter.setPen(t > 0 ? QPen(stroke.ToBrush(context), t) : QPen(Qt::NoPen));
        painter.setBrush(fill.isSet() ? fill.ToBrush(context) : QBrush(Qt::NoBrush));
        // Both radii must be positive for rounded corners; one alone draws a plain rectangle.
        if (rx > 0 && ry > 0)
            painter.drawRoundedRect(g, rx, ry);
        else
            painter.drawRect(g);
        painter.restore();
    }
};

// One stretch of text with its own formatting.
struct TextRun {
    QString text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    // Unset size and family fall back to the block's base font when the layout is built.
    std::optional<double> size;
    std::optional<QString> family;
    CMarkupBrush foreground;
};

class CTextBlockElement final : public CMarkupElement {
public:
    CTextBlockElement() : CMarkupElement(QStringLiteral("TextBlock")) {}

    enum class Trimming { None, Character, Word };
    std::vector<TextRun> runs;
    bool wrap = false;
    Trimming trimming = Trimming::None;
    Qt::Alignment textAlignment = Qt::AlignLeft;
    CMarkupBrush background;
    QMarginsF padding;

    QString plainText() const
    {
        QString s;
        for (const auto& r : runs) s += r.text;
        return s;
    }

protected:
    QSizeF MeasureOverride(const QSizeF& available, const CMarkupContext& context) override
    {
        // Room for text is the offered width less padding. Wrapped text uses it as its line width;
        // a trimmed single line asks for no more than it, so the parent can place the ellipsis.
        const double room = std::max(0.0, available.width() - padding.left() - padding.right());
        QSizeF size = layoutSize(room, context);
        if (trimming != Trimming::None && !wrap)
            size.setWidth(std::min(size.width(), room));
        return QSizeF(size.width() + padding.left() + padding.right(), size.height() + padding.top() + padding.bottom());
    }

    // Gives the text as painted, ellipsis included. It is based on the current bounds, so it is
    // only meaningful after Arrange.
    QString ShownText(const CMarkupContext& context) const override
    {
        QString s;
        for (const auto& r : shownRuns(context)) s += r.text;
        return s;
    }

    void RenderSelf(QPainter& painter, const CMarkupContext& context) const override
    {
        if (background.isSet())
            painter.fillRect(bounds(), background.ToBrush(context));
        const QRectF area = bounds().marginsRemoved(padding);
        const std::vector<TextRun> shown = shownRuns(context);
        QTextLayout layout;
        buildLayout(layout, shown, context, true);
        layout.beginLayout();
        double y = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // Unwrapped lines get a width far beyond any label, so only explicit line breaks start
            // a new line.
            line.setLineWidth(wrap ? area.width() : 1e6);
            double x = 0;
            // Free space is negative when unwrapped text is wider than the area, so centred or
            // right-aligned text then starts left of it; wrapped lines are clamped to start at the
            // left edge.
            const double free = area.width() - line.naturalTextWidth();
            if (textAlignment & Qt::AlignHCenter)
                x = free / 2;
            else if (textAlignment & Qt::AlignRight)
                x = free;
            line.setPosition(QPointF(wrap ? std::max(x, 0.0) : x, y));
            y += line.height();
        }
        layout.endLayout();
        painter.save();
        // The pen carries the block's colour; runs with their own foreground override it through
        // their format ranges.
        painter.setPen(foregroundColor(context));
        layout.draw(&painter, area.topLeft());
        painter.restore();
    }

private:
    std::vector<TextRun> shownRuns(const CMarkupContext& context) const
    {
        const double room = bounds().marginsRemoved(padding).width();
        // Trimming is applied only when the natural one-line width is more than 0.01 px wider than
        // the room, so rounding alone never adds an ellipsis.
        if (trimming != Trimming::None && !wrap && layoutSize(Infinity, context).width() > room + 0.01)
            return trimmed(room, context);
        return runs;
    }

    QColor foregroundColor(const CMarkupContext& context) const
    {
        const CMarkupBrush b = BrushProperty(QStringLiteral("Foreground"));
        return b.isSet() ? b.ToBrush(context).color() : context.defaultForeground;
    }

    // Block font properties are read through Property, so styles and IsEnabled triggers apply. The
    // size is in pixels, rounded, at least 1; SemiBold counts as bold.
    QFont baseFont(const CMarkupContext& context) const
    {
        QFont font = context.defaultFont;
        const QString family = Property(QStringLiteral("FontFamily"));
        if (!family.isEmpty())
            font.setFamilies({MapFontFamily(family)});
        if (const auto size = parseNumber(Property(QStringLiteral("FontSize"))); size && *size > 0)
            font.setPixelSize(std::max(1, int(std::lround(*size))));
        const QString weight = Property(QStringLiteral("FontWeight"));
        if (weight.compare(QLatin1String("Bold"), Qt::CaseInsensitive) == 0
            || weight.compare(QLatin1String("SemiBold"), Qt::CaseInsensitive) == 0)
            font.setBold(true);
        else if (weight.compare(QLatin1String("Normal"), Qt::CaseInsensitive) == 0)
            font.setBold(false);
        if (Property(QStringLiteral("FontStyle")).compare(QLatin1String("Italic"), Qt::CaseInsensitive) == 0)
            font.setItalic(true);
        return font;
    }

    void buildLayout(QTextLayout& layout, const std::vector<TextRun>& shown, const CMarkupContext& context,
                     bool withColours) const
    {
        const QFont base = baseFont(context);
        QString text;
        QList<QTextLayout::FormatRange> formats;
        for (const auto& run : shown) {
            QTextLayout::FormatRange range;
            // Range starts and lengths are counted in the joined text, in UTF-16 units.
            range.start = int(text.size());
            range.length = int(run.text.size());
            QFont f = base;
            if (run.bold) f.setBold(true);
            if (run.italic) f.setItalic(true);
            if (run.underline) f.setUnderline(true);
            if (run.size && *run.size > 0) f.setPixelSize(std::max(1, int(std::lround(*run.size))));
            if (run.family) f.setFamilies({MapFontFamily(*run.family)});
            range.format.setFont(f);
            // Run colours are left out for measuring and while the element is disabled, so
            // disabled text takes the block's single foreground colour.
            if (withColours && run.foreground.isSet() && IsEnabled())
                range.format.setForeground(run.foreground.ToBrush(context));
            text += run.text;
            formats.push_back(range);
        }
        // Turning line feeds into line separators keeps one paragraph, so the one layout loop sees
        // them as line breaks; the length stays the same, so the ranges still match.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout.setText(text);
        layout.setFont(base);
        layout.setFormats(formats);
        QTextOption option;
        // Wrapping breaks at word boundaries and, for words longer than the line, anywhere.
        option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::ManualWrap);
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
    }

    // The width is the widest line and the height the sum of the lines, both rounded up: 52.3 ×
    // 15.1 gives 53 × 16.
    QSizeF layoutSize(const std::vector<TextRun>& shown, double width, const CMarkupContext& context) const
    {
        QTextLayout layout;
        buildLayout(layout, shown, context, false);
        layout.beginLayout();
        double w = 0, h = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(wrap && isFinite(width) ? width : 1e6);
            line.setPosition(QPointF(0, h));
            w = std::max(w, line.naturalTextWidth());
            h += line.height();
        }
        layout.endLayout();
        // An empty block still takes one line of the base font's height, so empty labels keep
        // their row.
        if (h == 0)   // an empty block still takes one line
            h = QFontMetricsF(baseFont(context)).height();
        return QSizeF(std::ceil(w), std::ceil(h));
    }

    QSizeF layoutSize(double width, const CMarkupContext& context) const { return layoutSize(runs, width, context); }

    // The runs cut after `count` characters with an ellipsis appended.
    std::vector<TextRun> cut(qsizetype count) const
    {
        std::vector<TextRun> out;
        qsizetype left = count;
        for (const auto& run : runs) {
            if (left <= 0)
                break;
            TextRun piece = run;
            piece.text = run.text.left(left);
            left -= piece.text.size();
            out.push_back(piece);
        }
        while (!out.empty() && out.back().text.isEmpty())
            out.pop_back();
        if (out.empty())
            out.push_back(runs.empty() ? TextRun{} : runs.front());
        QString& last = out.back().text;
        while (last.endsWith(QLatin1Char(' ')))
            last.chop(1);
        if (count == 0)
            last.clear();
        last += QChar(0x2026);
        return out;
    }

    // Character trimming tries every length below the full text. Word trimming tries 0 and each
    // blank that follows a non-blank, that is each word end: "ab cd ef" gives 0, 2 and 5.
    std::vector<TextRun> trimmed(double width, const CMarkupContext& context) const
    {
        const QString text = plainText();
        std::vector<qsizetype> cuts;   // candidate lengths, shortest first
        for (qsizetype n = 0; n < text.size(); ++n) {
            if (trimming == Trimming::Word && n > 0 && !(text[n] == QLatin1Char(' ') && text[n - 1] != QLatin1Char(' ')))
                continue;
            cuts.push_back(n);
        }
        // Without a word end there is nothing to cut at, so characters are cut instead.
        if (trimming == Trimming::Word && (cuts.size() <= 1))
            return trimmedCharacters(width, context, text.size());
        // The longest cut that fits (widths grow with the length).
        size_t lo = 0, hi = cuts.size();
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (layoutSize(cut(cuts[mid]), Infinity, context).width() <= width)
                lo = mid;
            else
                hi = mid;
        }
        // A single word longer than the room is cut by characters instead.
        if (trimming == Trimming::Word && lo == 0)
            return trimmedCharacters(width, context, text.size());
        return cut(cuts[lo]);
    }

    std::vector<TextRun> trimmedCharacters(double width, const CMarkupContext& context, qsizetype length) const
    {
        // Searches lengths from 0 up to length - 1; the full length is not a candidate because the
        // whole text is known not to fit.
        qsizetype lo = 0, hi = length;
        while (hi - lo > 1) {
            const qsizetype mid = (lo + hi) / 2;
            if (layoutSize(cut(mid), Infinity, context).width() <= width)
                lo = mid;
            else
                hi = mid;
        }
        return cut(lo);
    }
};

// ---------------------------------------------------------------------------
// Builder: XNode tree -> elements

using StyleMap = QHash<QString, std::shared_ptr<const CMarkupStyle>>;

} // namespace

// Turns the node tree into elements. One builder holds all styles met so far, and error keeps the
// first failure; a null element means failure.
class CMarkupBuilder {
public:
    QString error;

    std::unique_ptr<CMarkupElement> Build(const XNode& node, CMarkupElement* parent)
    {
        const QString tag = localName(node.name);
        std::unique_ptr<CMarkupElement> element;
        // UserControl is read like Page.
        if (tag == QLatin1String("Page") || tag == QLatin1String("UserControl"))
            element = std::make_unique<CPageElement>();
        else if (tag == QLatin1String("StackPanel"))
            element = std::make_unique<CStackPanelElement>();
        else if (tag == QLatin1String("Grid"))
            element = std::make_unique<CGridElement>();
        else if (tag == QLatin1String("Border"))
            element = std::make_unique<CBorderElement>();
        else if (tag == QLatin1String("Canvas"))
            element = std::make_unique<CCanvasElement>();
        else if (tag == QLatin1String("TextBlock"))
            element = std::make_unique<CTextBlockElement>();
        else if (tag == QLatin1String("Rectangle"))
            element = std::make_unique<CRectangleElement>();
        else
            return fail(QStringLiteral("unknown element <%1>").arg(tag));
        // The parent link is set before anything else, so the whole tree is connected as soon as
        // it is built.
        element->m_parent = parent;

        // Property elements first: resources and brushes.
        for (const XNode& child : node.children) {
            if (child.isText())
                continue;
            const QString childTag = localName(child.name);
            const qsizetype dot = childTag.indexOf(QLatin1Char('.'));
            if (dot < 0)
                continue;
            const QString property = childTag.mid(dot + 1);
            if (property == QLatin1String("Resources")) {
                if (!readResources(child))
                    return nullptr;
            } else if (property == QLatin1String("ColumnDefinitions") || property == QLatin1String("RowDefinitions")) {
                auto* grid = dynamic_cast<CGridElement*>(element.get());
                if (!grid)
                    return fail(QStringLiteral("%1 outside a Grid").arg(childTag));
                if (!readDefinitions(child, property == QLatin1String("ColumnDefinitions") ? grid->columns : grid->rows))
                    return nullptr;
            } else {
                // Any other property element is read as a brush from its first child element; an
                // empty one is skipped.
                const XNode* value = firstElement(child);
                if (!value)
                    continue;
                const auto brush = readBrushElement(*value);
                if (!brush)
                    return nullptr;
                element->m_brushes.insert(property, *brush);
            }
        }

        for (const auto& [qualified, value] : node.attributes) {
            if (!applyAttribute(*element, qualified, value))
                return nullptr;
        }
        // The implicit style is looked up only when no Style attribute chose one. The style map is
        // shared by the whole build, so styles declared by elements built earlier, siblings
        // included, are found too.
        if (!element->m_style) {
            // An implicit style for this element type.
            const auto it = m_styles.constFind(QStringLiteral("@") + tag);
            if (it != m_styles.constEnd())
                element->m_style = *it;
        }
        if (!applyTypedProperties(*element))
            return nullptr;

        // A text block reads its inline content as runs and builds no child elements.
        if (auto* text = dynamic_cast<CTextBlockElement*>(element.get())) {
            if (!readRuns(node, TextRun{}, text->runs))
                return nullptr;
            normalizeRuns(text->runs);
            // The Text attribute is used only when there is no inline content.
            if (const QString t = element->m_attributes.value(QStringLiteral("Text")); !t.isEmpty() && text->runs.empty())
                text->runs.push_back(TextRun{t, false, false, false, {}, {}, {}});
            return element;
        }

        const bool holdsNoContent = dynamic_cast<CRectangleElement*>(element.get()) != nullptr;
        for (const XNode& child : node.children) {
            if (child.isText()) {
                // Blank text between elements is layout and is ignored; any other text outside a
                // text block is an error.
                if (!child.text.trimmed().isEmpty())
                    return fail(QStringLiteral("text directly inside <%1>").arg(tag));
                continue;
            }
            // Property elements were handled in the first pass.
            if (localName(child.name).contains(QLatin1Char('.')))
                continue;
            // A shape lays out no content, so anything inside it would be
            // arranged without ever being measured.
            if (holdsNoContent)
                return fail(QStringLiteral("<%1> inside <%2>").arg(localName(child.name), tag));
            auto built = Build(child, element.get());
            if (!built)
                return nullptr;
            element->m_children.push_back(std::move(built));
        }
        return element;
    }

private:
    StyleMap m_styles;

    // Returns null so callers can return it directly; wrapped in bool it gives false. Only the
    // first message is kept, so the deepest cause is reported.
    std::unique_ptr<CMarkupElement> fail(const QString& message)
    {
        if (error.isEmpty())
            error = message;
        return nullptr;
    }

    static const XNode* firstElement(const XNode& node)
    {
        for (const XNode& c : node.children)
            if (!c.isText())
                return &c;
        return nullptr;
    }

    static QString attribute(const XNode& node, const char* name)
    {
        for (const auto& [q, v] : node.attributes)
            if (localName(q) == QLatin1String(name))
                return v;
        return {};
    }

    // SolidColorBrush must have a valid Color. Gradient stops are collected at any depth, so a
    // GradientStops wrapper element is accepted. A missing Offset counts as 0, and offsets are
    // clamped to 0..1.
    std::optional<CMarkupBrush> readBrushElement(const XNode& node)
    {
        const QString tag = localName(node.name);
        CMarkupBrush brush;
        if (tag == QLatin1String("SolidColorBrush")) {
            const auto c = parseColor(attribute(node, "Color"));
            if (!c) {
                fail(QStringLiteral("bad colour in SolidColorBrush"));
                return std::nullopt;
            }
            brush.kind = CMarkupBrush::Kind::Solid;
            brush.color = *c;
            return brush;
        }
        if (tag != QLatin1String("LinearGradientBrush")) {
            fail(QStringLiteral("unknown brush <%1>").arg(tag));
            return std::nullopt;
        }
        brush.kind = CMarkupBrush::Kind::Linear;
        if (const QString s = attribute(node, "StartPoint"); !s.isEmpty()) {
            const auto p = parsePoint(s);
            if (!p) { fail(QStringLiteral("bad StartPoint")); return std::nullopt; }
            brush.start = *p;
        }
        if (const QString s = attribute(node, "EndPoint"); !s.isEmpty()) {
            const auto p = parsePoint(s);
            if (!p) { fail(QStringLiteral("bad EndPoint")); return std::nullopt; }
            brush.end = *p;
        }
        std::function<bool(const XNode&)> collect = [&](const XNode& n) {
            for (const XNode& c : n.children) {
                if (c.isText())
                    continue;
                const QString ct = localName(c.name);
                if (ct == QLatin1String("GradientStop")) {
                    const auto color = parseColor(attribute(c, "Color"));
                    const auto offset = parseNumber(attribute(c, "Offset").isEmpty() ? QStringLiteral("0") : attribute(c, "Offset"));
                    if (!color || !offset) {
                        fail(QStringLiteral("bad GradientStop"));
                        return false;
                    }
                    brush.stops.push_back({std::clamp(*offset, 0.0, 1.0), *color});
                } else if (!collect(c)) {   // <LinearGradientBrush.GradientStops>
                    return false;
                }
            }
            return true;
        };
        if (!collect(node))
            return std::nullopt;
        // A stable sort keeps stops with the same offset in document order, which gives a hard
        // colour edge at that offset.
        std::stable_sort(brush.stops.begin(), brush.stops.end(),
                         [](const QGradientStop& a, const QGradientStop& b) { return a.first < b.first; });
        return brush;
    }

    bool readDefinitions(const XNode& node, std::vector<CGridElement::Definition>& defs)
    {
        for (const XNode& c : node.children) {
            if (c.isText())
                continue;
            CGridElement::Definition def;
            const bool column = localName(c.name) == QLatin1String("ColumnDefinition");
            // An empty size and "*" are one star; "2*" has weight 2; "Auto" sizes by content; any
            // other number is pixels. Children not named ColumnDefinition read Height.
            const QString size = attribute(c, column ? "Width" : "Height").trimmed();
            if (size.isEmpty() || size == QLatin1String("*")) {
                def.type = CGridElement::Definition::Type::Star;
            } else if (size.compare(QLatin1String("Auto"), Qt::CaseInsensitive) == 0) {
                def.type = CGridElement::Definition::Type::Auto;
            } else if (size.endsWith(QLatin1Char('*'))) {
                const auto v = parseNumber(size.chopped(1));
                if (!v) { fail(QStringLiteral("bad star size")); return false; }
                def.type = CGridElement::Definition::Type::Star;
                def.value = *v;
            } else {
                const auto v = parseNumber(size);
                if (!v) { fail(QStringLiteral("bad track size")); return false; }
                def.type = CGridElement::Definition::Type::Pixel;
                def.value = *v;
            }
            if (const QString m = attribute(c, column ? "MinWidth" : "MinHeight"); !m.isEmpty()) {
                const auto v = parseNumber(m);
                if (!v) { fail(QStringLiteral("bad minimum")); return false; }
                def.min = *v;
            }
            if (const QString m = attribute(c, column ? "MaxWidth" : "MaxHeight"); !m.isEmpty()) {
                const auto v = parseNumber(m);
                if (!v) { fail(QStringLiteral("bad maximum")); return false; }
                def.max = *v;
            }
            defs.push_back(def);
        }
        return true;
    }

    // Every setter's text is kept. Its value is also stored as a brush when it parses as one, or
    // else when a Setter.Value element holds a brush element.
    bool readSetters(const XNode& node, QHash<QString, QString>& setters, QHash<QString, CMarkupBrush>& brushes)
    {
        for (const XNode& c : node.children) {
            if (c.isText() || localName(c.name) != QLatin1String("Setter"))
                continue;
            const QString property = attribute(c, "Property");
            const QString value = attribute(c, "Value");
            // A later setter for the same property replaces an earlier one.
            setters.insert(property, value);
            if (const auto brush = parseBrushValue(value))
                brushes.insert(property, *brush);
            else if (const XNode* valueNode = firstElement(c)) {
                // <Setter.Value><SolidColorBrush .../></Setter.Value>
                if (const XNode* brushNode = firstElement(*valueNode)) {
                    const auto b = readBrushElement(*brushNode);
                    if (!b)
                        return false;
                    brushes.insert(property, *b);
                }
            }
        }
        return true;
    }

    // Only Style resources are accepted. The target type is stripped of its type-reference braces,
    // so "{x:Type Button}" becomes "Button"; a later style with the same key replaces an earlier
    // one.
    bool readResources(const XNode& node)
    {
        for (const XNode& c : node.children) {
            if (c.isText())
                continue;
            if (localName(c.name) != QLatin1String("Style"))
                return bool(fail(QStringLiteral("unknown resource <%1>").arg(c.name)));
            auto style = std::make_shared<CMarkupStyle>();
            style->targetType = localName(attribute(c, "TargetType").remove(QLatin1String("{x:Type")).remove(QLatin1Char('}')).trimmed());
            if (!readSetters(c, style->setters, style->brushSetters))
                return false;
            for (const XNode& part : c.children) {
                if (part.isText() || localName(part.name) != QLatin1String("Style.Triggers"))
                    continue;
                for (const XNode& t : part.children) {
                    if (t.isText() || localName(t.name) != QLatin1String("Trigger"))
                        continue;
                    CMarkupStyle::Trigger trigger;
                    // Any trigger property is stored, but StyledValue reads only IsEnabled
                    // triggers.
                    trigger.property = attribute(t, "Property");
                    trigger.value = attribute(t, "Value");
                    if (!readSetters(t, trigger.setters, trigger.brushSetters))
                        return false;
                    style->triggers.push_back(std::move(trigger));
                }
            }
            const QString key = attribute(c, "Key");
            m_styles.insert(key.isEmpty() ? QStringLiteral("@") + style->targetType : key, style);
        }
        return true;
    }

    bool applyAttribute(CMarkupElement& element, const QString& qualified, const QString& value)
    {
        // Namespace declarations arrive as plain attributes because namespace processing is off.
        if (qualified.startsWith(QLatin1String("xmlns")))
            return true;
        const QString name = localName(qualified);
        // Size-like attributes accept "Auto" as NaN, that is no explicit size.
        auto number = [&](double& target) {
            const auto v = parseLength(value);
            if (!v) { fail(QStringLiteral("bad %1 value \"%2\"").arg(name, value)); return false; }
            target = *v;
            return true;
        };
        auto integer = [&](int& target) {
            bool ok = false;
            target = value.trimmed().toInt(&ok);
            if (!ok) fail(QStringLiteral("bad %1 value").arg(name));
            return ok;
        };
        if (name == QLatin1String("Name")) { element.m_name = value; return true; }
        if (name == QLatin1String("Key")) return true;
        if (name == QLatin1String("Width")) return number(element.width);
        if (name == QLatin1String("Height")) return number(element.height);
        if (name == QLatin1String("MinWidth")) return number(element.minWidth);
        if (name == QLatin1String("MinHeight")) return number(element.minHeight);
        if (name == QLatin1String("MaxWidth")) return number(element.maxWidth);
        if (name == QLatin1String("MaxHeight")) return number(element.maxHeight);
        if (name == QLatin1String("Opacity")) return number(element.opacity);
        if (name == QLatin1String("Canvas.Left")) return number(element.canvasLeft);
        if (name == QLatin1String("Canvas.Top")) return number(element.canvasTop);
        if (name == QLatin1String("Canvas.Right")) return number(element.canvasRight);
        if (name == QLatin1String("Canvas.Bottom")) return number(element.canvasBottom);
        if (name == QLatin1String("Grid.Row")) return integer(element.gridRow);
        if (name == QLatin1String("Grid.Column")) return integer(element.gridColumn);
        if (name == QLatin1String("Grid.RowSpan")) return integer(element.gridRowSpan);
        if (name == QLatin1String("Grid.ColumnSpan")) return integer(element.gridColumnSpan);
        if (name == QLatin1String("Margin")) {
            const auto m = parseThickness(value);
            if (!m) return bool(fail(QStringLiteral("bad Margin")));
            element.margin = *m;
            return true;
        }
        if (name == QLatin1String("HorizontalAlignment")) {
            const auto a = parseHAlign(value);
            if (!a) return bool(fail(QStringLiteral("bad HorizontalAlignment")));
            element.hAlign = *a;
            return true;
        }
        if (name == QLatin1String("VerticalAlignment")) {
            const auto a = parseVAlign(value);
            if (!a) return bool(fail(QStringLiteral("bad VerticalAlignment")));
            element.vAlign = *a;
            return true;
        }
        if (name == QLatin1String("IsEnabled")) {
            bool ok = false;
            element.m_enabled = parseBool(value, &ok);
            return ok || bool(fail(QStringLiteral("bad IsEnabled")));
        }
        if (name == QLatin1String("Visibility")) {
            // Any value other than exactly "Visible" collapses the element: it takes no space and
            // is not painted.
            element.collapsed = value.trimmed() != QLatin1String("Visible");
            return true;
        }
        if (name == QLatin1String("Style")) {
            // Only a StaticResource or DynamicResource reference to a style read before this
            // element is accepted.
            static const QRegularExpression ref(QStringLiteral("^\\{\\s*(?:StaticResource|DynamicResource)\\s+([^}\\s]+)\\s*\\}$"));
            const auto match = ref.match(value.trimmed());
            if (!match.hasMatch() || !m_styles.contains(match.captured(1)))
                return bool(fail(QStringLiteral("unknown style \"%1\"").arg(value)));
            element.m_style = m_styles.value(match.captured(1));
            return true;
        }
        // Everything else is kept for the element type to read.
        element.m_attributes.insert(name, value);
        return true;
    }

    // Properties whose meaning depends on the element type.
    bool applyTypedProperties(CMarkupElement& element)
    {
        // An attribute wins over a property element of the same name; with neither, the target
        // keeps its default.
        auto brush = [&](const char* property, CMarkupBrush& target) {
            const QString v = element.m_attributes.value(QLatin1String(property));
            if (!v.isEmpty()) {
                const auto b = parseBrushValue(v);
                if (!b) { fail(QStringLiteral("bad %1").arg(QLatin1String(property))); return false; }
                target = *b;
            } else if (element.m_brushes.contains(QLatin1String(property))) {
                target = element.m_brushes.value(QLatin1String(property));
            }
            return true;
        };
        auto thickness = [&](const char* property, QMarginsF& target) {
            const QString v = element.m_attributes.value(QLatin1String(property));
            if (v.isEmpty()) return true;
            const auto t = parseThickness(v);
            if (!t) { fail(QStringLiteral("bad %1").arg(QLatin1String(property))); return false; }
            target = *t;
            return true;
        };
        auto number = [&](const char* property, double& target) {
            const QString v = element.m_attributes.value(QLatin1String(property));
            if (v.isEmpty()) return true;
            const auto n = parseNumber(v);
            if (!n) { fail(QStringLiteral("bad %1").arg(QLatin1String(property))); return false; }
            target = *n;
            return true;
        };
        // Brushes written as attributes become brush properties too.
        for (const char* p : {"Fill", "Stroke", "Foreground", "Background", "BorderBrush"}) {
            const QString v = element.m_attributes.value(QLatin1String(p));
            if (v.isEmpty()) continue;
            const auto b = parseBrushValue(v);
            if (!b) return bool(fail(QStringLiteral("bad %1 \"%2\"").arg(QLatin1String(p), v)));
            element.m_brushes.insert(QLatin1String(p), *b);
        }
        if (auto* page = dynamic_cast<CPageElement*>(&element)) {
            CMarkupBrush b;
            if (!brush("Background", b)) return false;
            // A page's background is resolved once here with a default context, so a system colour
            // reference is dropped instead of being resolved.
            page->hasBackground = b.isSet() && b.kind != CMarkupBrush::Kind::System;
            if (page->hasBackground) page->background = b.ToBrush(CMarkupContext());
        } else if (auto* panel = dynamic_cast<CStackPanelElement*>(&element)) {
            panel->horizontal = element.m_attributes.value(QStringLiteral("Orientation")).trimmed() == QLatin1String("Horizontal");
            return brush("Background", panel->background);
        } else if (auto* grid = dynamic_cast<CGridElement*>(&element)) {
            return brush("Background", grid->background);
        } else if (auto* canvas = dynamic_cast<CCanvasElement*>(&element)) {
            return brush("Background", canvas->background);
        } else if (auto* border = dynamic_cast<CBorderElement*>(&element)) {
            double radius = 0;
            // Only the first radius is used; a missing or unreadable value gives 0.
            const auto radii = parseNumberList(element.m_attributes.value(QStringLiteral("CornerRadius")));
            if (radii && !radii->empty()) radius = radii->front();
            border->cornerRadius = radius;
            return brush("Background", border->background) && brush("BorderBrush", border->borderBrush)
                   && thickness("Padding", border->padding) && thickness("BorderThickness", border->borderThickness);
        } else if (auto* rect = dynamic_cast<CRectangleElement*>(&element)) {
            return number("RadiusX", rect->radiusX) && number("RadiusY", rect->radiusY)
                   && number("StrokeThickness", rect->strokeThickness);
        } else if (auto* text = dynamic_cast<CTextBlockElement*>(&element)) {
            const QString wrap = element.m_attributes.value(QStringLiteral("TextWrapping")).trimmed();
            // Both wrapping values wrap the same way.
            text->wrap = wrap == QLatin1String("Wrap") || wrap == QLatin1String("WrapWithOverflow");
            const QString trim = element.m_attributes.value(QStringLiteral("TextTrimming")).trimmed();
            text->trimming = trim == QLatin1String("CharacterEllipsis") ? CTextBlockElement::Trimming::Character
                           : trim == QLatin1String("WordEllipsis")      ? CTextBlockElement::Trimming::Word
                                                                        : CTextBlockElement::Trimming::None;
            const QString align = element.m_attributes.value(QStringLiteral("TextAlignment")).trimmed();
            text->textAlignment = align == QLatin1String("Center") ? Qt::AlignHCenter
                                : align == QLatin1String("Right")  ? Qt::AlignRight
                                                                   : Qt::AlignLeft;
            return brush("Background", text->background) && thickness("Padding", text->padding);
        }
        return true;
    }

    // Each inline element passes its format on to its content. Text nodes become runs, LineBreak
    // adds a "\n" run, and a Text attribute adds a run before the element's children.
    bool readRuns(const XNode& node, const TextRun& format, std::vector<TextRun>& runs)
    {
        for (const XNode& c : node.children) {
            if (c.isText()) {
                TextRun run = format;
                run.text = c.text;
                runs.push_back(run);
                continue;
            }
            const QString tag = localName(c.name);
            if (tag.contains(QLatin1Char('.')))
                continue;   // property elements were read before
            TextRun inner = format;
            if (tag == QLatin1String("Bold")) inner.bold = true;
            else if (tag == QLatin1String("Italic")) inner.italic = true;
            else if (tag == QLatin1String("Underline")) inner.underline = true;
            else if (tag == QLatin1String("LineBreak")) {
                TextRun br = format;
                br.text = QStringLiteral("\n");
                runs.push_back(br);
                continue;
            } else if (tag != QLatin1String("Run") && tag != QLatin1String("Span")) {
                return bool(fail(QStringLiteral("unknown inline <%1>").arg(tag)));
            }
            for (const auto& [q, v] : c.attributes) {
                const QString n = localName(q);
                // Any FontWeight other than "Normal" counts as bold.
                if (n == QLatin1String("FontWeight")) inner.bold = v.trimmed() != QLatin1String("Normal");
                else if (n == QLatin1String("FontStyle")) inner.italic = v.trimmed() == QLatin1String("Italic");
                else if (n == QLatin1String("FontSize")) {
                    const auto s = parseNumber(v);
                    if (!s) return bool(fail(QStringLiteral("bad FontSize")));
                    inner.size = *s;
                } else if (n == QLatin1String("FontFamily")) inner.family = v;
                else if (n == QLatin1String("Foreground")) {
                    const auto b = parseBrushValue(v);
                    if (!b) return bool(fail(QStringLiteral("bad Foreground")));
                    inner.foreground = *b;
                } else if (n == QLatin1String("Text")) {
                    TextRun run = inner;
                    run.text = v;
                    runs.push_back(run);
                }
            }
            if (!readRuns(c, inner, runs))
                return false;
        }
        return true;
    }

    // Collapse white space across runs and trim both ends of the block; a
    // line break also swallows the blanks next to it.
    static void normalizeRuns(std::vector<TextRun>& runs)
    {
        // Starting as if after a blank makes the block's leading blanks disappear; a line break
        // does the same for the start of the next line. Runs " Hello  ", "\n", "  world " become
        // "Hello", "\n" and "world".
        bool previousSpace = true;   // the start of the block behaves like a blank
        for (auto& run : runs) {
            if (run.text == QLatin1String("\n")) {
                previousSpace = true;
                continue;
            }
            QString t = collapseSpaces(run.text);
            if (previousSpace && t.startsWith(QLatin1Char(' ')))
                t.remove(0, 1);
            // An empty run does not change the blank state, so blanks stay collapsed across it.
            if (!t.isEmpty())
                previousSpace = t.endsWith(QLatin1Char(' '));
            run.text = t;
        }
        // Trailing blanks before a line break or the end.
        bool atEnd = true;
        // Going backwards, blanks are chopped from each run until one keeps text, both at the end
        // of the block and before each line break.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            if (it->text == QLatin1String("\n")) {
                atEnd = true;
                continue;
            }
            if (atEnd) {
                while (it->text.endsWith(QLatin1Char(' ')))
                    it->text.chop(1);
                if (!it->text.isEmpty())
                    atEnd = false;
            }
        }
        // Runs left empty are removed, so layout and trimming never see zero-length pieces.
        runs.erase(std::remove_if(runs.begin(), runs.end(), [](const TextRun& r) { return r.text.isEmpty(); }),
                   runs.end());
    }
};

// ---------------------------------------------------------------------------

CMarkupContext::CMarkupContext()
    : defaultFont(QApplication::font()),
      defaultForeground(QApplication::palette().color(QPalette::Active, QPalette::WindowText))
{
}

// Maps system colour names to palette roles; any other name gives the default foreground.
QColor CMarkupContext::SystemColor(const QString& name) const
{
    const QPalette palette = QApplication::palette();
    if (name == QLatin1String("ControlText") || name == QLatin1String("WindowText"))
        return palette.color(QPalette::Active, QPalette::WindowText);
    if (name == QLatin1String("GrayText"))
        return palette.color(QPalette::Disabled, QPalette::WindowText);
    if (name == QLatin1String("Window"))
        return palette.color(QPalette::Active, QPalette::Base);
    if (name == QLatin1String("Control"))
        return palette.color(QPalette::Active, QPalette::Button);
    if (name == QLatin1String("Highlight"))
        return palette.color(QPalette::Active, QPalette::Highlight);
    if (name == QLatin1String("HighlightText"))
        return palette.color(QPalette::Active, QPalette::HighlightedText);
    return defaultForeground;
}

QBrush CMarkupBrush::ToBrush(const CMarkupContext& context) const
{
    switch (kind) {
    case Kind::None:
        return QBrush();
    case Kind::Solid:
        return QBrush(color);
    case Kind::System:
        return QBrush(context.SystemColor(systemName));
    case Kind::Linear: {
        QLinearGradient gradient(start, end);
        // Object mode makes start and end relative to the shape's bounding box: from (0,0) to
        // (0,1) runs top to bottom across whatever is filled.
        gradient.setCoordinateMode(QGradient::ObjectMode);
        // A gradient without stops paints nothing visible.
        gradient.setStops(stops.isEmpty() ? QGradientStops{{0, Qt::transparent}, {1, Qt::transparent}} : stops);
        return QBrush(gradient);
    }
    }
    return QBrush();
}

// Depth-first, the element before its children; the first match wins.
CMarkupElement* CMarkupElement::FindName(const QString& name)
{
    if (m_name == name)
        return this;
    for (const auto& child : m_children)
        if (CMarkupElement* found = child->FindName(name))
            return found;
    return nullptr;
}

// An element's own value wins; then the last style trigger that matches the
// element's enabled state; then the style's plain setter.
template <typename Value>
Value CMarkupElement::StyledValue(const QHash<QString, Value>& own,
                                  QHash<QString, Value> CMarkupStyle::Trigger::*triggerSetters,
                                  QHash<QString, Value> CMarkupStyle::*styleSetters,
                                  const QString& property) const
{
    const auto found = own.constFind(property);
    if (found != own.constEnd())
        return *found;
    if (!m_style)
        return {};
    // Triggers are scanned from the last, so a later matching trigger wins.
    for (auto it = m_style->triggers.rbegin(); it != m_style->triggers.rend(); ++it) {
        if (it->property == QLatin1String("IsEnabled")) {
            bool ok = false;
            const bool wanted = parseBool(it->value, &ok);
            const QHash<QString, Value>& setters = (*it).*triggerSetters;
            if (ok && wanted == m_enabled && setters.contains(property))
                return setters.value(property);
        }
    }
    // With nothing found a default value comes back, an empty string or an unset brush, which
    // callers read as "not set".
    return ((*m_style).*styleSetters).value(property);
}

QString CMarkupElement::Property(const QString& property) const
{
    return StyledValue(m_attributes, &CMarkupStyle::Trigger::setters, &CMarkupStyle::setters, property);
}

CMarkupBrush CMarkupElement::BrushProperty(const QString& property) const
{
    return StyledValue(m_brushes, &CMarkupStyle::Trigger::brushSetters, &CMarkupStyle::brushSetters, property);
}

void CMarkupElement::Measure(const QSizeF& available, const CMarkupContext& context)
{
    // A collapsed element wants no space and its children are not measured.
    if (collapsed) {
        m_desired = QSizeF(0, 0);
        return;
    }
    const double mw = margin.left() + margin.right();
    const double mh = margin.top() + margin.bottom();
    // The room offered to the content is the available size less the margin. An explicit size
    // replaces it, and min and max clamp it.
    double aw = std::max(0.0, available.width() - mw);
    double ah = std::max(0.0, available.height() - mh);
    if (!std::isnan(width)) aw = width;
    if (!std::isnan(height)) ah = height;
    aw = clampSize(aw, minWidth, maxWidth);
    ah = clampSize(ah, minHeight, maxHeight);
    // Measured with 100 × ∞, a margin of 5 on each side and no Width: the content gets 90 × ∞; a
    // desired width of 120 becomes 130 with the margin, then is cut to 100.
    QSizeF d = MeasureOverride(QSizeF(aw, ah), context);
    if (!std::isnan(width)) d.setWidth(width);
    if (!std::isnan(height)) d.setHeight(height);
    d.setWidth(clampSize(d.width(), minWidth, maxWidth));
    d.setHeight(clampSize(d.height(), minHeight, maxHeight));
    d = QSizeF(d.width() + mw, d.height() + mh);
    // The desired size never exceeds what was offered.
    if (isFinite(available.width())) d.setWidth(std::min(d.width(), std::max(available.width(), 0.0)));
    if (isFinite(available.height())) d.setHeight(std::min(d.height(), std::max(available.height(), 0.0)));
    m_desired = d;
}

void CMarkupElement::Arrange(const QRectF& finalRect, const CMarkupContext& context)
{
    // A collapsed element gets an empty rect at the slot's corner and its children are not
    // arranged.
    if (collapsed) {
        m_bounds = QRectF(finalRect.topLeft(), QSizeF(0, 0));
        return;
    }
    const QRectF slot = finalRect.marginsRemoved(margin);
    const double dw = std::max(0.0, m_desired.width() - margin.left() - margin.right());
    const double dh = std::max(0.0, m_desired.height() - margin.top() - margin.bottom());
    // Stretch takes the whole slot but never less than the desired size; other alignments keep the
    // desired size; explicit sizes win over both.
    double w = !std::isnan(width) ? width : hAlign == HAlign::Stretch ? std::max(slot.width(), dw) : dw;
    double h = !std::isnan(height) ? height : vAlign == VAlign::Stretch ? std::max(slot.height(), dh) : dh;
    w = clampSize(w, minWidth, maxWidth);
    h = clampSize(h, minHeight, maxHeight);
    // Elements never get more than their slot, except explicitly sized ones.
    if (std::isnan(width)) w = std::min(w, std::max(slot.width(), 0.0));
    if (std::isnan(height)) h = std::min(h, std::max(slot.height(), 0.0));
    double x = slot.left(), y = slot.top();
    switch (hAlign) {
    case HAlign::Left: break;
    case HAlign::Right: x = slot.right() - w; break;
    case HAlign::Center:
    // Stretch centres too, which matters only when max or the explicit size made the element
    // narrower than its slot.
    case HAlign::Stretch: x = slot.left() + (slot.width() - w) / 2; break;
    }
    switch (vAlign) {
    case VAlign::Top: break;
    case VAlign::Bottom: y = slot.bottom() - h; break;
    case VAlign::Center:
    case VAlign::Stretch: y = slot.top() + (slot.height() - h) / 2; break;
    }
    m_bounds = QRectF(x, y, w, h);
    // Children are arranged inside the bounds just set, so a parent always places its own rect
    // first.
    ArrangeOverride(m_bounds, context);
}

void CMarkupElement::Render(QPainter& painter, const CMarkupContext& context) const
{
    if (collapsed)
        return;
    // Opacity multiplies with the painter's current value, so nested opacities compound; the state
    // is saved only when it changes.
    if (opacity < 1.0) {
        painter.save();
        painter.setOpacity(painter.opacity() * opacity);
    }
    // The element paints before its children, and children paint in order, so later children cover
    // earlier ones.
    RenderSelf(painter, context);
    for (const auto& child : m_children)
        child->Render(painter, context);
    if (opacity < 1.0)
        painter.restore();
}

// The default layout stacks children on top of each other: each gets all the room and the largest
// one sets the size.
QSizeF CMarkupElement::MeasureOverride(const QSizeF& available, const CMarkupContext& context)
{
    QSizeF d(0, 0);
    for (const auto& child : m_children) {
        child->Measure(available, context);
        d = d.expandedTo(child->desiredSize());
    }
    return d;
}

void CMarkupElement::ArrangeOverride(const QRectF& rect, const CMarkupContext& context)
{
    for (const auto& child : m_children)
        child->Arrange(rect, context);
}

void CMarkupElement::RenderSelf(QPainter&, const CMarkupContext&) const {}

QString CMarkupElement::ShownText(const CMarkupContext&) const { return {}; }

std::unique_ptr<CMarkupElement> ParseMarkup(const QString& text, QString* error)
{
    QXmlStreamReader reader(text);
    // With namespace processing off, prefixes stay in element and attribute names, and localName
    // strips them.
    reader.setNamespaceProcessing(false);
    XNode root;
    bool haveRoot = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // A second top-level element, like any reader error, stops the parse.
            if (haveRoot || !readNode(reader, root)) {
                if (error)
                    *error = haveRoot ? QStringLiteral("more than one root element") : reader.errorString();
                return nullptr;
            }
            haveRoot = true;
        }
    }
    if (reader.hasError() || !haveRoot) {
        if (error)
            *error = haveRoot ? reader.errorString() : QStringLiteral("no element");
        return nullptr;
    }
    CMarkupBuilder builder;
    // Building starts only after the whole document has been read without error.
    auto element = builder.Build(root, nullptr);
    if (!element && error)
        *error = builder.error;
    return element;
}

void RenderMarkup(CMarkupElement& root, QPainter& painter, const QRectF& rect, const CMarkupContext& context)
{
    // Measure must come before Arrange: Arrange places each element from the desired size Measure
    // stored.
    root.Measure(rect.size(), context);
    root.Arrange(rect, context);
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    root.Render(painter, context);
    painter.restore();
}

// Common Windows interface font names map to DejaVu Sans; any other name is passed on trimmed.
QString MapFontFamily(const QString& family)
{
    static const QStringList windowsSans = {QStringLiteral("Verdana"), QStringLiteral("Tahoma"),
                                           QStringLiteral("MS Shell Dlg"), QStringLiteral("MS Shell Dlg 2"),
                                           QStringLiteral("Segoe UI"), QStringLiteral("Arial")};
    const QString trimmed = family.trimmed();
    for (const QString& name : windowsSans)
        if (trimmed.compare(name, Qt::CaseInsensitive) == 0)
            return QStringLiteral("DejaVu Sans");
    return trimmed;
}

} // namespace dlm::ui::kit
