// A decoded picture (product box shot, reseller logo, page images). Decoding
// goes through QImage, so every format the Qt image plug-ins know is accepted;
// nothing here needs a widget or a display.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <chrono>

namespace dlm::protocol {

class CPicture {
public:
    CPicture() = default;
    // Decodes `bytes`; check isValid() afterwards.
    explicit CPicture(const QByteArray& bytes);

    // Replace the picture; false (and an empty picture) when the data does not
    // decode or is longer than MaxBytes.
    bool LoadFromBytes(const QByteArray& bytes);
    // A file path or a Qt resource path (":/images/...").
    bool LoadFromFile(const QString& path);

    bool isValid() const { return !m_image.isNull(); }
    const QImage& image() const { return m_image; }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }

    // Pictures larger than this on either side are refused: a server could
    // otherwise make the decoder allocate gigabytes from a tiny header.
    static constexpr int MaxSide = 8192;
    // A box shot or a logo is far smaller; larger data is not fetched to the
    // end nor decoded, and the picture is dropped.
    static constexpr qsizetype MaxBytes = 8 * 1024 * 1024;
    // How long fetching one picture may take, all its attempts together: a
    // picture that does not come in time is dropped, the run goes on.
    static constexpr std::chrono::milliseconds FetchDeadline{20000};

private:
    QImage m_image;
};

} // namespace dlm::protocol
