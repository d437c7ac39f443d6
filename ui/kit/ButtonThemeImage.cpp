/*
 * Paints push buttons from a strip image split into five equal horizontal bands, one per state.
 * StateOf picks the band from the button's flags. DrawState stretches that band into the button as
 * a nine-part border image whose edges keep their pixel size. Draw layers the parent's background
 * (or the face colour), the band, the icon, the text and a focus frame. CThemedButton holds a
 * shared theme, hands every paint to it when it has one, and repaints on hover changes so the hot
 * band follows the mouse.
 */
#include "ui/kit/ButtonThemeImage.h"

#include "ui/kit/ControlColor.h"
#include "ui/kit/Skin.h"

#include <QIcon>
#include <QPainter>
#include <QStyleOptionButton>
#include <qdrawutil.h>

namespace dlm::ui::kit {

// The strip is converted to premultiplied ARGB once, here, so every paint copies bands from the
// same format.
CButtonThemeImage::CButtonThemeImage(const QImage& strip, const QMargins& sizingMargins)
    : m_strip(strip.convertToFormat(QImage::Format_ARGB32_Premultiplied)), m_margins(sizingMargins)
{
    // A null input leaves the theme without an image: HasImage is false and DrawState draws
    // nothing. Draw still fills the background and draws icon, text and focus.
    if (strip.isNull())
        m_strip = QImage();
}

std::shared_ptr<CButtonThemeImage> CButtonThemeImage::FromFile(const QString& path, const QMargins& sizingMargins)
{
    QImage strip;
    // A failed load leaves a null image rather than a partly read one; the theme is created either
    // way.
    if (!strip.load(path))
        strip = QImage();
    return std::make_shared<CButtonThemeImage>(strip, sizingMargins);
}

int CButtonThemeImage::StateOf(bool isDefault, bool hot, bool pressed, bool enabled)
{
    // Each later flag overwrites the earlier ones. A default button under the mouse is Hot, a
    // pressed hot one Pressed, and a disabled button is always Disabled whatever else holds.
    int state = Normal;
    if (isDefault) state = Default;
    if (hot) state = Hot;
    if (pressed) state = Pressed;
    if (!enabled) state = Disabled;
    return state;
}

QRect CButtonThemeImage::BandRect(int state) const
{
    if (m_strip.isNull())
        return {};
    if (state < 1 || state > ImageCount)
        state = Normal;
    // Integer division: a 112 px strip gives 22 px bands, state 3 starts at y = 44, and the 2
    // leftover rows at the bottom are never shown.
    const int bandHeight = m_strip.height() / ImageCount;
    return QRect(0, (state - 1) * bandHeight, m_strip.width(), bandHeight);
}

void CButtonThemeImage::DrawState(QPainter& painter, const QRect& target, int state) const
{
    if (m_strip.isNull() || target.isEmpty())
        return;
    const QRect source = BandRect(state);
    // Margins never exceed half the target, so small buttons stay symmetric.
    QMargins margins = m_margins;
    // Each margin is capped at half the target's size along its axis. An 8 px left and right
    // margin on a 10 px wide target becomes 5 and 5, so the two edges meet in the middle instead
    // of overlapping.
    margins.setLeft(std::min(margins.left(), target.width() / 2));
    margins.setRight(std::min(margins.right(), target.width() / 2));
    margins.setTop(std::min(margins.top(), target.height() / 2));
    margins.setBottom(std::min(margins.bottom(), target.height() / 2));
    const QPixmap pixmap = QPixmap::fromImage(m_strip.copy(source));
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The source margins stay the strip's own, unclamped, so only the target edges shrink. Tiles
    // stretch, and smooth transforms soften the scaling.
    qDrawBorderPixmap(&painter, target, margins, pixmap, pixmap.rect(), m_margins, QTileRules(Qt::StretchTile));
    painter.restore();
}

void CButtonThemeImage::Draw(QPainter& painter, const QPushButton& button) const
{
    const QRect area = button.rect();
    // The provider API takes a mutable widget, hence the const_cast; the provider is asked by the
    // button itself, so it sees which control wants a background.
    if (const auto background = RequestControlColor(const_cast<QPushButton*>(&button), ControlKind::Button))
        FillBackground(painter, area, *background);
    else
        painter.fillRect(area, ButtonFaceColor());

    // Either the live hover test or the hover attribute counts, so the hot band shows as soon as
    // an enter event has marked the button.
    const bool hot = button.underMouse() || button.testAttribute(Qt::WA_UnderMouse);
    // A checked toggle button draws as pressed, just like one held down.
    const int state = StateOf(button.isDefault(), hot, button.isDown() || button.isChecked(), button.isEnabled());
    DrawState(painter, area, state);

    // The pressed band moves its content by one pixel right and down, which makes the press
    // visible on icon and text as well.
    const QPoint shift = state == Pressed ? QPoint(1, 1) : QPoint(0, 0);
    // Content keeps 4 px clear left and right and 2 px top and bottom, away from the band's rim.
    QRect content = area.adjusted(4, 2, -4, -2).translated(shift);

    const QIcon icon = button.icon();
    if (!icon.isNull()) {
        // The icon follows the band: its disabled mode for Disabled, its active mode for Hot and
        // Pressed, normal otherwise (also for Default).
        const QIcon::Mode mode = state == Disabled ? QIcon::Disabled
                               : (state == Hot || state == Pressed) ? QIcon::Active
                                                                   : QIcon::Normal;
        const QSize size = button.iconSize();
        QRect iconRect(QPoint(0, 0), size);
        if (button.text().isEmpty()) {
            iconRect.moveCenter(area.center() + shift);
            // Center of an even-sized rect is rounded down; keep the icon centred.
            iconRect.moveTopLeft(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2) + shift);
        } else {
            // With text the icon sits at the left of the content, centred vertically, and the text
            // area starts 4 px to its right.
            iconRect.moveTopLeft(QPoint(content.left(), content.top() + (content.height() - size.height()) / 2));
            content.setLeft(iconRect.right() + 4);
        }
        icon.paint(&painter, iconRect, Qt::AlignCenter, mode, QIcon::Off);
    }

    if (!button.text().isEmpty()) {
        // A fixed colour is kept in every state: the disabled band already
        // shows that the button is off.
        const QPalette::ColorGroup group = state == Disabled ? QPalette::Disabled : QPalette::Active;
        // A theme colour replaces the palette in every state; without one, the palette's disabled
        // or active button text is used.
        const QColor color = m_textColor.value_or(button.palette().color(group, QPalette::ButtonText));
        painter.save();
        painter.setFont(button.font());
        painter.setPen(color);
        // TextShowMnemonic shows "&" shortcuts as underlines, as a normal push button does.
        painter.drawText(content, Qt::AlignCenter | Qt::TextShowMnemonic, button.text());
        painter.restore();
    }
    if (button.hasFocus())
        DrawFocusFrame(painter, area);
}

void CButtonThemeImage::DrawFocusFrame(QPainter& painter, const QRect& area)
{
    // Two rings in the skin's colours, inside the state image's own rim (the
    // default state has a blue one): the dark one shows on the light strip,
    // the light one on the dark buttons of the band.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    // Half-pixel insets put 1 px antialiased pens on whole pixels: the outer ring runs 2.5 px
    // inside the area, the inner one 1 px further in.
    const QRectF outer = QRectF(area).adjusted(2.5, 2.5, -2.5, -2.5);
    painter.setPen(QPen(SkinColors::FocusFrame(), 1));
    painter.drawRoundedRect(outer, 2, 2);
    painter.setPen(QPen(SkinColors::Highlight(), 1));
    painter.drawRoundedRect(outer.adjusted(1, 1, -1, -1), 1.5, 1.5);
    painter.restore();
}

CThemedButton::CThemedButton(QWidget* parent) : QPushButton(parent)
{
    // Hover tracking makes Qt send enter and leave events and set the under-mouse flag that
    // StateOf reads.
    setAttribute(Qt::WA_Hover);
}

CThemedButton::CThemedButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setAttribute(Qt::WA_Hover);
}

void CThemedButton::SetTheme(std::shared_ptr<const CButtonThemeImage> theme)
{
    // The theme is shared; buttons only read it, so one strip can paint many buttons. The update
    // repaints with the new look at once.
    m_theme = std::move(theme);
    update();
}

int CThemedButton::CurrentState() const
{
    // Same inputs as Draw uses, so this reports the band that is on screen now.
    return CButtonThemeImage::StateOf(isDefault(), underMouse() || testAttribute(Qt::WA_UnderMouse),
                                      isDown() || isChecked(), isEnabled());
}

void CThemedButton::paintEvent(QPaintEvent* event)
{
    // Without a theme the platform style paints the button as usual.
    if (!m_theme) {
        QPushButton::paintEvent(event);
        return;
    }
    QPainter painter(this);
    m_theme->Draw(painter, *this);
}

void CThemedButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    // The base handlers alone do not repaint this custom painting; the update swaps between the
    // hot and normal bands when the mouse enters or leaves.
    update();
}

void CThemedButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    update();
}

} // namespace dlm::ui::kit
