/*
 * Loads the program's PNG resources and hands them to kit controls: pictures pass a signature
 * check before decoding, button themes read the resource file directly, and icons get a greyed
 * disabled state drawn pixel by pixel.
 */
#include "ui/Images.h"

#include "ui/kit/StaticPng.h"

#include <QFile>

namespace dlm::ui {

// Id 148 gives ":/png/148.png".
QString PngResourcePath(int id) { return QStringLiteral(":/png/%1.png").arg(id); }

QByteArray LoadPngResource(int id)
{
    QFile file(PngResourcePath(id));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool HasPngSignature(const QByteArray& bytes)
{
    // The size test comes first, so short or empty data, as from a missing resource, is rejected
    // without reading past its end.
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 137 && bytes[1] == 'P' && bytes[2] == 'N'
           && bytes[3] == 'G';
}

bool LoadCheckedPng(int id, protocol::CPicture& picture)
{
    const QByteArray bytes = LoadPngResource(id);
    if (!HasPngSignature(bytes))
        return false;
    return picture.LoadFromBytes(bytes);
}

bool LoadLogo(protocol::CPicture& picture) { return LoadCheckedPng(PngLogo, picture); }

void ShowPicture(kit::CStaticPng& control, const protocol::CPicture& picture)
{
    control.SetPicture(picture.isValid() ? picture.image().copy() : QImage());
}

void ShowLogo(kit::CStaticPng& control)
{
    protocol::CPicture logo;
    if (LoadLogo(logo))
        ShowPicture(control, logo);
}

std::shared_ptr<kit::CButtonThemeImage> MakeButtonTheme(int id, const std::optional<QColor>& textColor)
{
    auto theme = kit::CButtonThemeImage::FromFile(PngResourcePath(id), QMargins(3, 3, 3, 3));
    theme->SetTextColor(textColor);
    return theme;
}

QIcon LoadIconResource(int id)
{
    QImage image;
    if (!image.load(PngResourcePath(id)))
        return {};
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(image), QIcon::Active);
    // Disabled: grey, half transparent.
    QImage disabled = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < disabled.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(disabled.scanLine(y));
        for (int x = 0; x < disabled.width(); ++x) {
            const int g = qGray(line[x]);
            // Grey runs from 110 for black to 195 for white, and alpha is halved, so an opaque
            // pixel gets 127.
            const int grey = 110 + g / 3;
            line[x] = qRgba(grey, grey, grey, qAlpha(line[x]) / 2);
        }
    }
    icon.addPixmap(QPixmap::fromImage(disabled), QIcon::Disabled);
    return icon;
}

} // namespace dlm::ui
