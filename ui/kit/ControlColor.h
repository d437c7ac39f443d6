// Backgrounds that a parent hands to its controls: a page gives each control
// its own brush with an origin that lines the pattern up with the page (or,
// for controls on the download page's button strip, with the strip).
#pragma once

#include <QBrush>
#include <QColor>
#include <QPoint>

#include <optional>

class QPainter;
class QRect;
class QWidget;

namespace dlm::ui::kit {

enum class ControlKind { Dialog, Static, Button, Edit, Other };

struct ControlBackground {
    QBrush brush;
    QPoint origin;   // brush origin in the control's own coordinates
};

class IControlColorProvider {
public:
    virtual ~IControlColorProvider() = default;
    // The background for `control` (a child of this provider), or none for
    // the control's normal colours.
    virtual std::optional<ControlBackground> ControlColor(QWidget* control, ControlKind kind) = 0;
};

// Asks the parent of `control`, when it is a provider.
std::optional<ControlBackground> RequestControlColor(QWidget* control, ControlKind kind);

// A background lined up with `reference` (a sibling of `control`), e.g. the
// download page's button strip for the buttons lying on it.
ControlBackground AlignedBackground(const QWidget* control, const QWidget* reference, const QBrush& brush);
// Both corners of `control` lie inside `area` (siblings, parent coordinates).
bool LiesInside(const QWidget* control, const QWidget* area);

// Fills `rect` with `background`, pattern origin taken into account.
void FillBackground(QPainter& painter, const QRect& rect, const ControlBackground& background);

// The skin's button-face colour (235, 235, 235 with the program's skin).
QColor ButtonFaceColor();
// The window colour (the theme's colour index 5).
QColor WindowColor();

} // namespace dlm::ui::kit
