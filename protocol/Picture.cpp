/*
 * Decodes pictures from memory or from a file with QImageReader, which chooses the format from the
 * content. Pictures wider or taller than MaxSide are refused. Each loader empties the previous
 * image first, so a failed load leaves an invalid picture.
 */
#include "protocol/Picture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

namespace dlm::protocol {

namespace {

QImage decode(QIODevice* device)
{
    QImageReader reader(device);
    reader.setDecideFormatFromContent(true);
    // The size is checked from the header before decoding, so an oversized picture is refused
    // before its pixels are allocated. When the size is not known in advance, the check after
    // reading catches it.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > CPicture::MaxSide || size.height() > CPicture::MaxSide))
        return {};
    QImage image;
    if (!reader.read(&image))
        return {};
    if (image.width() > CPicture::MaxSide || image.height() > CPicture::MaxSide)
        return {};
    return image;
}

} // namespace

CPicture::CPicture(const QByteArray& bytes)
{
    LoadFromBytes(bytes);
}

bool CPicture::LoadFromBytes(const QByteArray& bytes)
{
    m_image = QImage();
    if (bytes.isEmpty() || bytes.size() > MaxBytes)
        return false;
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    m_image = decode(&buffer);
    return isValid();
}

bool CPicture::LoadFromFile(const QString& path)
{
    m_image = QImage();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    m_image = decode(&file);
    return isValid();
}

} // namespace dlm::protocol
