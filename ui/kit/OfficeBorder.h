// Office-style frames for single controls: CMLOfficeBorder<Base> draws a thin
// grey line around any widget class (the download list, the button strip),
// and CMLResizeBackground paints a brush behind a group of sibling controls.
#pragma once

#include "ui/kit/ControlColor.h"

#include <QBrush>
#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QPalette>

#include <optional>
#include <type_traits>

namespace dlm::ui::kit {

// The grey of the office look's control borders.
inline QColor OfficeBorderColor() { return QColor(134, 134, 134); }

// Draws, after the widget's own frame, a one-pixel ring in BorderColor()
// around the whole widget and, when the frame is thicker than one pixel,
// a ring in the window colour just inside it.
void PaintOfficeBorder(QWidget& widget, const QColor& border, int frameWidth);

template <class Base>
class CMLOfficeBorder : public Base {
public:
    using Base::Base;

    virtual QColor BorderColor() const { return OfficeBorderColor(); }

protected:
    bool event(QEvent* event) override
    {
        // The frame's own line takes the border's grey: at a fractional scale
        // factor it may reach a device pixel beside the ring.
        if (event->type() == QEvent::Polish) {
            QPalette palette = this->palette();
            palette.setColor(QPalette::WindowText, BorderColor());
            this->setPalette(palette);
        }
        const bool handled = Base::event(event);
        // For scroll areas this is the frame's paint; the viewport paints apart.
        if (event->type() == QEvent::Paint)
            PaintOfficeBorder(*this, BorderColor(), frameWidthOf());
        return handled;
    }

private:
    int frameWidthOf() const
    {
        if constexpr (std::is_base_of_v<QFrame, Base>)
            return this->frameWidth();
        else
            return 1;
    }
};

class CMLResizeBackground : public QFrame {
    Q_OBJECT
public:
    explicit CMLResizeBackground(QWidget* parent = nullptr);

    // A brush owned by someone else (the page), lined up at `origin` in this
    // widget's coordinates; none asks the parent for its button colours.
    void SetBrush(const std::optional<QBrush>& brush, const QPoint& origin = QPoint(0, 0));
    std::optional<QBrush> brush() const { return m_brush; }

    // The part of the client area that the paint leaves to visible siblings
    // lying (with a corner) inside this widget.
    QRegion PaintedRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QBrush> m_brush;
    QPoint m_origin;
};

} // namespace dlm::ui::kit
