// The program's own images (PNG resources) and the glue between pictures
// and the kit's picture control and button themes.
#pragma once

#include "protocol/Picture.h"
#include "ui/kit/ButtonThemeImage.h"

#include <QByteArray>
#include <QIcon>
#include <QString>

#include <memory>
#include <optional>

namespace dlm::ui {

namespace kit {
class CStaticPng;
}

enum PngResourceId {
    PngStripTexture = 135,     // 22 x 27, the download page's button strip
    PngPauseIcon = 136,        // 16 x 16
    PngPlayIcon = 137,         // 16 x 16
    PngStopIcon = 138,         // 16 x 16
    PngSmallButtonStrip = 139, // 43 x 330, five states of 43 x 66
    PngWideButtonStrip = 147,  // 72 x 135, five states of 72 x 27
    PngLogo = 148,             // 65 x 35
};

QString PngResourcePath(int id);
// The resource's bytes; empty when it is missing.
QByteArray LoadPngResource(int id);
// The first four bytes are 137, 80, 78, 71.
bool HasPngSignature(const QByteArray& bytes);

// Reads the logo into `picture` only when the resource is a PNG; false (and
// the picture untouched) otherwise.
bool LoadLogo(protocol::CPicture& picture);
// The same check for any PNG resource id (tests give a missing one).
bool LoadCheckedPng(int id, protocol::CPicture& picture);

// Gives `control` its own copy of `picture` (an empty picture clears it).
void ShowPicture(kit::CStaticPng& control, const protocol::CPicture& picture);
// Puts the logo into `control`; a missing or damaged logo leaves it empty.
void ShowLogo(kit::CStaticPng& control);

// A button theme over PNG strip `id` with the program's 3-pixel sizing
// margins; `textColor` white for the cancel and "Next" buttons.
std::shared_ptr<kit::CButtonThemeImage> MakeButtonTheme(int id, const std::optional<QColor>& textColor = std::nullopt);
// A 16 x 16 icon resource with its disabled variant drawn greyed.
QIcon LoadIconResource(int id);

} // namespace dlm::ui
