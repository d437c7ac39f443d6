/*
 * Converts dialog units to pixels from two base values measured on a font. The horizontal base is
 * the font's rounded average letter width and the vertical base its line height; one horizontal
 * unit is a quarter of the first and one vertical unit an eighth of the second. All conversions go
 * through MulDiv, which rounds halves away from zero, so both the size and the sign of the result
 * stay stable.
 */
#include "ui/kit/DialogUnits.h"

#include <QFontMetrics>

#include <cstdlib>

namespace dlm::ui::kit {

int MulDiv(int a, int b, int c)
{
    // A zero divisor gives -1 instead of dividing by zero.
    if (c == 0)
        return -1;
    // 64-bit product, so a * b never overflows for any two ints.
    const long long product = static_cast<long long>(a) * b;
    const long long half = std::llabs(static_cast<long long>(c)) / 2;
    const bool negative = (product < 0) != (c < 0);
    // Rounds the magnitude by adding half the divisor, then sets the sign. MulDiv(5, 7, 4) = (35 +
    // 2) / 4 = 9 for 8.75, and MulDiv(-5, 7, 4) = -9.
    const long long magnitude = (std::llabs(product) + half) / std::llabs(static_cast<long long>(c));
    return static_cast<int>(negative ? -magnitude : magnitude);
}

CDialogUnits::CDialogUnits(const QFont& dialogFont)
{
    const QFontMetrics metrics(dialogFont);
    // The average width of the 52 letters, rounded, as the dialog manager does.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters / 26 is twice the average width, truncated; adding 1 and halving rounds it. A total
    // of 338 px gives 13, then 7 for an average of 6.5; 325 px gives 12, then 6 for 6.25.
    m_baseX = (letters / 26 + 1) / 2;
    m_baseY = metrics.height();
    // At least 1 each, so no unit ever maps every size to zero.
    if (m_baseX < 1) m_baseX = 1;
    if (m_baseY < 1) m_baseY = 1;
}

QFont CDialogUnits::TemplateFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(8);
    return font;
}

// Quarter of the base width: 10 units at a base of 6 are 60 / 4 = 15 px.
int CDialogUnits::ToPixelsX(int units) const { return MulDiv(units, m_baseX, 4); }
int CDialogUnits::ToPixelsY(int units) const { return MulDiv(units, m_baseY, 8); }

QRect CDialogUnits::ToPixels(const QRect& units) const
{
    // Both corners convert on their own, as the dialog manager maps rectangles.
    const int left = ToPixelsX(units.x());
    const int top = ToPixelsY(units.y());
    // Right and bottom are converted from the unit corners, not from the size. With a base of 6, x
    // = 3 and width 3 give left 5 and right 9, so width 4, where ToPixelsX(3) alone would give 5.
    // Adjacent rects therefore meet without gaps.
    const int right = ToPixelsX(units.x() + units.width());
    const int bottom = ToPixelsY(units.y() + units.height());
    return QRect(left, top, right - left, bottom - top);
}

QSize CDialogUnits::ToPixels(const QSize& units) const
{
    return QSize(ToPixelsX(units.width()), ToPixelsY(units.height()));
}

QPoint CDialogUnits::ToPixels(const QPoint& units) const
{
    return QPoint(ToPixelsX(units.x()), ToPixelsY(units.y()));
}

} // namespace dlm::ui::kit
