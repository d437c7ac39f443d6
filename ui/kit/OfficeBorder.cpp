/*
 * Paints office-look frames. PaintOfficeBorder fills a grey one-pixel ring around a widget and,
 * for thicker frames, a window-coloured ring just inside it. CMLResizeBackground fills its
 * contents area, minus visible siblings lying over it, with its own brush, the parent's button
 * colour or the button face, and then draws its QFrame frame.
 */
#include "ui/kit/OfficeBorder.h"

#include <QPaintEvent>

namespace dlm::ui::kit {

namespace {
// A ring one logical pixel wide just inside `outer`, filled rather than
// stroked: at a fractional scale factor a stroked line lands between device
// pixels and lets the frame's own black line show beside it.
void FillRing(QPainter& painter, const QRect& outer, const QColor& color)
{
    if (outer.width() < 1 || outer.height() < 1)
        return;
    // Four one-pixel strips: the top and bottom rows, then the left and right columns. right() and
    // bottom() are the last pixels inside, so the ring stays within `outer`.
    painter.fillRect(QRect(outer.left(), outer.top(), outer.width(), 1), color);
    painter.fillRect(QRect(outer.left(), outer.bottom(), outer.width(), 1), color);
    painter.fillRect(QRect(outer.left(), outer.top(), 1, outer.height()), color);
    painter.fillRect(QRect(outer.right(), outer.top(), 1, outer.height()), color);
}
} // namespace

void PaintOfficeBorder(QWidget& widget, const QColor& border, int frameWidth)
{
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing, false);
    FillRing(painter, widget.rect(), border);
    // With a frame two pixels or wider, the second ring sits one pixel in and covers the frame's
    // inner line with the window colour.
    if (frameWidth > 1)
        FillRing(painter, widget.rect().adjusted(1, 1, -1, -1), WindowColor());
}

CMLResizeBackground::CMLResizeBackground(QWidget* parent) : QFrame(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CMLResizeBackground::SetBrush(const std::optional<QBrush>& brush, const QPoint& origin)
{
    m_brush = brush;
    m_origin = origin;
    update();
}

QRegion CMLResizeBackground::PaintedRegion() const
{
    QRegion region(contentsRect());
    const QWidget* parent = parentWidget();
    if (!parent)
        return region;
    const QRect own = geometry();
    for (QObject* object : parent->children()) {
        auto* sibling = qobject_cast<QWidget*>(object);
        if (!sibling || sibling == this || !sibling->isVisible())
            continue;
        const QRect r = sibling->geometry();
        // Both rectangles are in parent coordinates. A sibling with its top-left or bottom-right
        // corner inside is cut out after being moved into this widget's coordinates; one crossing
        // with both corners outside stays painted over.
        if (own.contains(r.topLeft()) || own.contains(r.bottomRight()))
            region -= r.translated(-own.topLeft());
    }
    return region;
}

void CMLResizeBackground::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setClipRegion(PaintedRegion() & event->region());
    const QRect area = rect();
    if (m_brush) {
        FillBackground(painter, area, ControlBackground{*m_brush, m_origin});
    } else if (const auto background = RequestControlColor(this, ControlKind::Button)) {
        FillBackground(painter, area, *background);
    } else {
        painter.fillRect(area, ButtonFaceColor());
    }
    // Clipping is lifted so drawFrame can paint the border, which lies outside the contents
    // rectangle and so outside the painted region.
    painter.setClipping(false);
    drawFrame(&painter);
}

} // namespace dlm::ui::kit
