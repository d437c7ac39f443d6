#include "ui/kit/ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace dlm::ui::kit {

namespace {
// Device pixels of a usual title bar and border, until the real frame is known.
constexpr int TypicalTitleBar = 32;
constexpr int TypicalBorder = 4;
} // namespace

QSize FittedSize(const QSize& wanted, const QRect& available, const QMargins& frame)
{
    const int width = available.width() - frame.left() - frame.right();
    const int height = available.height() - frame.top() - frame.bottom();
    return QSize(std::max(1, std::min(wanted.width(), width)), std::max(1, std::min(wanted.height(), height)));
}

CScreenFit::CScreenFit(QWidget& window, const QSize& wanted) : QObject(&window), m_window(window), m_wanted(wanted)
{
    m_window.installEventFilter(this);
    Fit();
}

QMargins CScreenFit::FrameMargins() const
{
    if (m_window.isVisible() && m_window.windowHandle()) {
        const QMargins frame = m_window.windowHandle()->frameMargins();
        if (!frame.isNull() || m_window.windowFlags().testFlag(Qt::FramelessWindowHint))
            return frame;
    }
    if (m_window.windowFlags().testFlag(Qt::FramelessWindowHint))
        return {};
    // Decorations are drawn in device pixels, whatever the scale factor.
    const QScreen* screen = m_window.screen();
    const double ratio = screen ? std::max(1.0, screen->devicePixelRatio()) : 1.0;
    const int border = int(std::ceil(TypicalBorder / ratio));
    return QMargins(border, int(std::ceil(TypicalTitleBar / ratio)), border, border);
}

void CScreenFit::Fit()
{
    const QScreen* screen = m_window.screen() ? m_window.screen() : QGuiApplication::primaryScreen();
    if (screen)
        FitInto(screen->availableGeometry());
    else
        m_window.setFixedSize(m_wanted);
}

void CScreenFit::FitInto(const QRect& available)
{
    const QMargins frame = FrameMargins();
    m_window.setFixedSize(FittedSize(m_wanted, available, frame));
    if (!m_window.isVisible())
        return;
    // Where the window manager (or nobody) put it, it may reach past the
    // area: moved inside, the frame included.
    const QRect outer = m_window.frameGeometry();
    QPoint topLeft = outer.topLeft();
    topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())));
    topLeft.setY(std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
    if (topLeft != outer.topLeft())
        m_window.move(topLeft);
}

bool CScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_window) {
        switch (event->type()) {
        case QEvent::Show:
            // The frame is known once the window manager has framed the window.
            QTimer::singleShot(0, this, &CScreenFit::Fit);
            break;
        case QEvent::ScreenChangeInternal:
            Fit();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace dlm::ui::kit
