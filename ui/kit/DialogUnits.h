// Dialog units: positions and sizes of the page templates are given in units
// of the dialog font, a quarter of its average character width horizontally
// and an eighth of its height vertically, so layouts keep their proportions
// whatever the font.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace dlm::ui::kit {

class CDialogUnits {
public:
    // Base units measured from `dialogFont`.
    explicit CDialogUnits(const QFont& dialogFont);
    // Base units given directly (tests, fixed layouts).
    CDialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}

    // The dialog font of the page templates ("MS Shell Dlg" 8 point) as it
    // exists here.
    static QFont TemplateFont();
    static CDialogUnits ForTemplates() { return CDialogUnits(TemplateFont()); }

    int baseX() const { return m_baseX; }
    int baseY() const { return m_baseY; }

    int ToPixelsX(int units) const;
    int ToPixelsY(int units) const;
    QRect ToPixels(const QRect& units) const;
    QSize ToPixels(const QSize& units) const;
    QPoint ToPixels(const QPoint& units) const;

private:
    int m_baseX;
    int m_baseY;
};

// Rounded a * b / c, halves away from zero.
int MulDiv(int a, int b, int c);

} // namespace dlm::ui::kit
