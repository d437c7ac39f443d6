/*
 * Tests that CPicture decodes image bytes, or a file, into an image with its width and height, and
 * that each failed load leaves it empty. encodedImage builds the input by saving a red ARGB image
 * through a QBuffer in a named Qt format, so each test controls the size and the codec. The
 * refused inputs are empty bytes, HTML text, a PNG cut in half, zeros and a BMP whose header
 * claims a size its data lacks.
 */
#include "protocol/Picture.h"

#include <QBuffer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using dlm::protocol::CPicture;

namespace {

QByteArray encodedImage(int width, int height, const char* format)
{
    // ARGB32 filled with opaque red, so pixelColor after decoding compares equal to
    // QColor(Qt::red) in both PNG and BMP.
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

} // namespace

TEST(Picture, DecodesPngAndBmpBytesWithTheirSize)
{
    for (const char* format : {"PNG", "BMP"}) {
        const CPicture picture(encodedImage(31, 17, format));
        ASSERT_TRUE(picture.isValid()) << format;
        EXPECT_EQ(picture.width(), 31);
        EXPECT_EQ(picture.height(), 17);
        EXPECT_EQ(picture.image().pixelColor(3, 3), QColor(Qt::red));
    }
}

TEST(Picture, RefusesDataThatIsNoPicture)
{
    const QByteArray png = encodedImage(8, 8, "PNG");
    // Half a valid PNG keeps a correct signature and header, so it tests the decoding of the data
    // and not only sniffing of the format.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("<html><body>404</body></html>"),
                                    png.left(png.size() / 2), QByteArray(4096, '\0')}) {
        CPicture picture(bytes);
        EXPECT_FALSE(picture.isValid());
        EXPECT_EQ(picture.width(), 0);
    }
}

TEST(Picture, AFailedLoadDropsTheEarlierPicture)
{
    CPicture picture(encodedImage(4, 4, "PNG"));
    ASSERT_TRUE(picture.isValid());
    // The earlier 4 x 4 picture is not kept after the failure, so isValid reports the last load
    // only.
    EXPECT_FALSE(picture.LoadFromBytes("garbage"));
    EXPECT_FALSE(picture.isValid());
}

TEST(Picture, RefusesAHeaderClaimingAHugeImage)
{
    // A BMP header announcing 60000 x 60000 pixels with no pixel data.
    QByteArray bmp = encodedImage(2, 2, "BMP");
    // Writes value little-endian, byte 0 lowest, as BMP stores its integers.
    auto put32 = [&bmp](int offset, qint32 value) {
        for (int i = 0; i < 4; ++i)
            bmp[offset + i] = char((value >> (8 * i)) & 0xff);
    };
    // Offsets 18 and 22 are the width and height fields of the BMP info header that follows the
    // 14-byte file header. The file still holds only 2 x 2 pixels of data.
    put32(18, 60000);
    put32(22, 60000);
    EXPECT_FALSE(CPicture(bmp).isValid());
}

TEST(Picture, LoadsFromAFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("logo.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(encodedImage(5, 6, "PNG"));
    file.close();
    CPicture picture;
    EXPECT_TRUE(picture.LoadFromFile(path));
    EXPECT_EQ(picture.height(), 6);
    // A missing file fails like bad bytes and clears the 5 x 6 picture loaded just before.
    EXPECT_FALSE(picture.LoadFromFile(dir.filePath("missing.png")));
    EXPECT_FALSE(picture.isValid());
}
