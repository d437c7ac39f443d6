// Push buttons painted from a PNG strip of five state images stacked
// vertically (normal, hot, pressed, disabled, default). The sizing margins
// stay unscaled, the middle stretches to the button. A button with the
// keyboard focus shows a frame in the skin's colours.
#pragma once

#include <QColor>
#include <QImage>
#include <QMargins>
#include <QPushButton>

#include <memory>
#include <optional>

class QPainter;

namespace dlm::ui::kit {

class CButtonThemeImage {
public:
    enum State { Normal = 1, Hot = 2, Pressed = 3, Disabled = 4, Default = 5 };
    static constexpr int ImageCount = 5;

    CButtonThemeImage(const QImage& strip, const QMargins& sizingMargins);
    // Loads the strip from a file or resource path; an unreadable strip
    // leaves the theme without an image (buttons then show their face colour).
    static std::shared_ptr<CButtonThemeImage> FromFile(const QString& path, const QMargins& sizingMargins);

    bool HasImage() const { return !m_strip.isNull(); }
    const QImage& strip() const { return m_strip; }
    QMargins sizingMargins() const { return m_margins; }

    // A fixed text colour; none means the palette's button text.
    void SetTextColor(const std::optional<QColor>& color) { m_textColor = color; }
    std::optional<QColor> textColor() const { return m_textColor; }

    // Later rules win: default, then hot, then pressed, then disabled.
    static int StateOf(bool isDefault, bool hot, bool pressed, bool enabled);
    // Band `state` of the strip (1 at the top); states outside 1..5 give band 1.
    QRect BandRect(int state) const;

    // Background from the parent (or the face colour), state image, text, icon.
    void Draw(QPainter& painter, const QPushButton& button) const;
    // The state image alone, stretched into `target`.
    void DrawState(QPainter& painter, const QRect& target, int state) const;
    // The keyboard focus: rings just inside `area` in the skin's colours.
    static void DrawFocusFrame(QPainter& painter, const QRect& area);

private:
    QImage m_strip;
    QMargins m_margins;
    std::optional<QColor> m_textColor;
};

// A push button drawn by a CButtonThemeImage; without a theme it paints as
// a normal push button.
class CThemedButton : public QPushButton {
    Q_OBJECT
public:
    explicit CThemedButton(QWidget* parent = nullptr);
    CThemedButton(const QString& text, QWidget* parent = nullptr);

    void SetTheme(std::shared_ptr<const CButtonThemeImage> theme);
    const CButtonThemeImage* theme() const { return m_theme.get(); }
    // The state the theme draws now.
    int CurrentState() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::shared_ptr<const CButtonThemeImage> m_theme;
};

} // namespace dlm::ui::kit
