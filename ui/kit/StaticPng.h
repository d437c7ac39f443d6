// A static control that shows a picture: scaled to fit and centred (fit mode
// 1), or at natural size at the top-left. Without a picture it shows its
// skin image, and without either only its background.
#pragma once

#include <QBrush>
#include <QImage>
#include <QWidget>

#include <optional>

namespace dlm::ui::kit {

class CStaticPng : public QWidget {
    Q_OBJECT
public:
    static constexpr int FitScaled = 1;

    explicit CStaticPng(QWidget* parent = nullptr);

    // The control keeps its own copy; a null image empties it.
    void SetPicture(const QImage& picture);
    const QImage& picture() const { return m_picture; }
    bool HasPicture() const { return !m_picture.isNull(); }

    // An image file shown when no picture is set; false when it does not load.
    bool SetImageFile(const QString& path);

    void SetFitMode(int mode);
    int fitMode() const { return m_fitMode; }

    // Right-aligns the skin image (the static control's right-aligned style).
    void SetRightAligned(bool right);

    void SetOwnBrush(const std::optional<QBrush>& brush);

    // Command number sent with Clicked() when the mouse is released over the control.
    void SetCommandId(int id) { m_commandId = id; }
    int commandId() const { return m_commandId; }

    // Where the picture lands inside a client area of `client` size.
    static QRectF PictureRect(const QSize& picture, const QSize& client, int fitMode);

signals:
    void Clicked(int commandId);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QImage m_picture;
    QImage m_skinImage;
    int m_fitMode = FitScaled;
    bool m_rightAligned = false;
    std::optional<QBrush> m_ownBrush;
    int m_commandId = 0;
    bool m_pressed = false;
};

} // namespace dlm::ui::kit
