// The program's skin: a palette (button face 235, 235, 235; highlight 155,
// 206, 243), DejaVu Sans in place of Verdana and a style sheet for the
// standard controls, applied to the whole process.
#pragma once

#include <QColor>
#include <QString>

class QApplication;

namespace dlm::ui::kit {

struct SkinColors {
    static QColor ButtonFace() { return QColor(235, 235, 235); }
    static QColor Highlight() { return QColor(155, 206, 243); }
    // The frame of the focused or default control (the style sheet's
    // hover and default border).
    static QColor FocusFrame() { return QColor(60, 127, 177); }
};

// Reads the style sheet at `styleSheetPath` (a file or a resource) and
// applies it with the skin's palette and fonts. Without the style sheet the
// process keeps the system look and false is returned.
bool ApplySkin(QApplication& application, const QString& styleSheetPath);

// True once ApplySkin succeeded.
bool IsSkinApplied();

// Lets markup and code ask for Verdana (and the dialog fonts Tahoma,
// MS Shell Dlg and Segoe UI that templates and dialogs name) and get DejaVu
// Sans, the closest font that every Linux desktop has.
void InstallFontSubstitutions();

} // namespace dlm::ui::kit
