// A window of fixed size that always fits on its screen: at a large scale
// factor (or on a small screen) the size it was laid out for is more than the
// screen's available area, and the window then takes what there is; the
// pages' anchors share the difference among their controls.
#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>

class QWidget;

namespace dlm::ui::kit {

// `wanted` bounded by `available` less the window frame `frame`.
QSize FittedSize(const QSize& wanted, const QRect& available, const QMargins& frame);

// Keeps `window` (a top-level window) at `wanted` or, where the screen is
// smaller, at what fits; again whenever it is shown or moves to another
// screen. Owned by the window.
class CScreenFit : public QObject {
    Q_OBJECT
public:
    CScreenFit(QWidget& window, const QSize& wanted);

    QSize wanted() const { return m_wanted; }
    // Fits the window into its screen's available area.
    void Fit();
    // Fits the window into `available` (global coordinates) and moves it
    // inside when it is shown.
    void FitInto(const QRect& available);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The frame the window manager puts around the window: the real one once
    // the window is shown, else a typical title bar and border.
    QMargins FrameMargins() const;

    QWidget& m_window;
    QSize m_wanted;
};

} // namespace dlm::ui::kit
