/*
 * Paints a picture over a background. The widget's own brush is used if one is set; otherwise the
 * provider's static colour is used, over a button-face fill. On top goes either the picture placed
 * by PictureRect or, when there is none, the skin image at the top-left or top-right corner. A
 * left press followed by a release inside emits Clicked.
 */
#include "ui/kit/StaticPng.h"

#include "ui/kit/ControlColor.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace dlm::ui::kit {

CStaticPng::CStaticPng(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CStaticPng::SetPicture(const QImage& picture)
{
    m_picture = picture;
    update();
}

bool CStaticPng::SetImageFile(const QString& path)
{
    QImage image;
    const bool loaded = image.load(path);
    // A failed load clears the previous skin image rather than keeping it.
    m_skinImage = loaded ? image : QImage();
    update();
    return loaded;
}

void CStaticPng::SetFitMode(int mode)
{
    m_fitMode = mode;
    update();
}

void CStaticPng::SetRightAligned(bool right)
{
    m_rightAligned = right;
    update();
}

void CStaticPng::SetOwnBrush(const std::optional<QBrush>& brush)
{
    m_ownBrush = brush;
    update();
}

QRectF CStaticPng::PictureRect(const QSize& picture, const QSize& client, int fitMode)
{
    if (picture.isEmpty())
        return {};
    // Any mode but FitScaled draws the picture at natural size from the top-left corner.
    if (fitMode != FitScaled)
        return QRectF(QPointF(0, 0), QSizeF(picture));
    // Single precision on purpose: which row or column the centring drops
    // follows float rounding, and the page layouts are measured with it.
    const float scale = std::min(float(client.width()) / float(picture.width()),
                                 float(client.height()) / float(picture.height()));
    // Example: a 200 x 100 picture in a 100 x 100 client gives scale 0.5, so a 100 x 50 rectangle
    // at (0, 25).
    const double w = double(float(picture.width()) * scale);
    const double h = double(float(picture.height()) * scale);
    return QRectF((client.width() - w) / 2.0, (client.height() - h) / 2.0, w, h);
}

void CStaticPng::paintEvent(QPaintEvent*)
{
    // Off-screen buffer: the backing store of the widget already is one.
    QPainter painter(this);
    // The face fill comes first so every pixel gets painted, as the opaque-paint attribute
    // requires.
    painter.fillRect(rect(), ButtonFaceColor());
    if (m_ownBrush) {
        painter.fillRect(rect(), *m_ownBrush);
    } else if (const auto background = RequestControlColor(this, ControlKind::Static)) {
        FillBackground(painter, rect(), *background);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A set picture takes precedence over the skin image.
    if (!m_picture.isNull()) {
        painter.drawImage(PictureRect(m_picture.size(), size(), m_fitMode), m_picture);
    } else if (!m_skinImage.isNull()) {
        // An image wider than the widget gives a negative x, and its left part is cut off.
        const int x = m_rightAligned ? width() - m_skinImage.width() : 0;
        painter.drawImage(QPoint(x, 0), m_skinImage);
    }
}

void CStaticPng::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;   // the widget holds the mouse until release
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void CStaticPng::mouseReleaseEvent(QMouseEvent* event)
{
    // A release with no press seen here goes to QWidget; a release outside the widget ends the
    // press without a click.
    if (event->button() == Qt::LeftButton && m_pressed) {
        m_pressed = false;
        if (rect().contains(event->position().toPoint()))
            emit Clicked(m_commandId);
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace dlm::ui::kit
