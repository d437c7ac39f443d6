/*
 * Lets a parent widget choose the backgrounds of its child controls. A control asks through
 * RequestControlColor, which works only when its direct parent implements the provider interface.
 * AlignedBackground and FillBackground use the brush origin so that a pattern drawn in each
 * separate control lines up with the pattern of the page or strip behind it.
 */
#include "ui/kit/ControlColor.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace dlm::ui::kit {

std::optional<ControlBackground> RequestControlColor(QWidget* control, ControlKind kind)
{
    if (!control)
        return std::nullopt;
    // Only the direct parent is asked, through a dynamic cast; grandparents are never asked, and a
    // parent that is not a provider gives none.
    auto* provider = dynamic_cast<IControlColorProvider*>(control->parentWidget());
    if (!provider)
        return std::nullopt;
    return provider->ControlColor(control, kind);
}

ControlBackground AlignedBackground(const QWidget* control, const QWidget* reference, const QBrush& brush)
{
    // Both positions are in the common parent's coordinates, so their difference is the
    // reference's top-left in control coordinates. A strip at (10, 200) and a button at (30, 210)
    // give origin (-20, -10).
    return ControlBackground{brush, reference->pos() - control->pos()};
}

bool LiesInside(const QWidget* control, const QWidget* area)
{
    const QRect r = control->geometry();
    const QRect a = area->geometry();
    // Only the two corners are tested; both rects are in the parent's coordinates, which holds
    // only for siblings.
    return a.contains(r.topLeft()) && a.contains(r.bottomRight());
}

void FillBackground(QPainter& painter, const QRect& rect, const ControlBackground& background)
{
    // The previous origin is put back afterwards, so later fills with this painter are not
    // shifted.
    const QPoint previous = painter.brushOrigin();
    painter.setBrushOrigin(background.origin);
    painter.fillRect(rect, background.brush);
    painter.setBrushOrigin(previous);
}

QColor ButtonFaceColor()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

QColor WindowColor()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}

} // namespace dlm::ui::kit
