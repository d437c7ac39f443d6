/*
 * Sets the process-wide skin. Font substitutions are installed first. Only if the style sheet can
 * be read are the palette, an 8 point DejaVu Sans font and the style sheet applied, after which a
 * flag records success. The palette has matching Active and Inactive groups and a grey Disabled
 * text colour.
 */
#include "ui/kit/Skin.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QPalette>

namespace dlm::ui::kit {

namespace {
bool g_skinApplied = false;
}

void InstallFontSubstitutions()
{
    for (const char* family : {"Verdana", "Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "Segoe UI"})
        QFont::insertSubstitution(QLatin1String(family), QStringLiteral("DejaVu Sans"));
}

bool ApplySkin(QApplication& application, const QString& styleSheetPath)
{
    InstallFontSubstitutions();
    QFile file(styleSheetPath);
    // An unreadable file returns before palette, font or style sheet change; the substitutions
    // stay installed and IsSkinApplied stays false.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString styleSheet = QString::fromUtf8(file.readAll());

    QPalette palette = application.palette();
    const QColor face = SkinColors::ButtonFace();
    // Active and Inactive get the same colours, so a window losing focus keeps its look.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, face);
        palette.setColor(group, QPalette::Button, face);
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::AlternateBase, QColor(237, 237, 239));
        palette.setColor(group, QPalette::WindowText, Qt::black);
        palette.setColor(group, QPalette::ButtonText, Qt::black);
        palette.setColor(group, QPalette::Text, Qt::black);
        palette.setColor(group, QPalette::Highlight, SkinColors::Highlight());
        palette.setColor(group, QPalette::HighlightedText, Qt::black);
        palette.setColor(group, QPalette::ToolTipBase, QColor(255, 255, 225));
        palette.setColor(group, QPalette::ToolTipText, Qt::black);
    }
    // Disabled roles not set here keep what the application palette already had.
    palette.setColor(QPalette::Disabled, QPalette::Window, face);
    palette.setColor(QPalette::Disabled, QPalette::Button, face);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(109, 109, 109));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(109, 109, 109));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(109, 109, 109));
    application.setPalette(palette);

    // Menus, status bars and message boxes use 8 point text.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(8);
    application.setFont(font);
    application.setStyleSheet(styleSheet);
    // Set only after every step above has run.
    g_skinApplied = true;
    return true;
}

bool IsSkinApplied() { return g_skinApplied; }

} // namespace dlm::ui::kit
