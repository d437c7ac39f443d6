#include "tools/gallery/Gallery.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

using dlm::gallery::WriteGalleryImages;

TEST(Gallery, WritesEveryImage)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const int written = WriteGalleryImages(folder.path());
    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.png")});
    EXPECT_EQ(written, files.size());
    for (const char* name : {"page_initialization.png", "page_productinfo.png", "page_download.png",
                             "template_130.png", "template_131.png", "template_133.png", "template_134_135.png",
                             "buttons_147.png", "buttons_139.png"}) {
        QImage image;
        EXPECT_TRUE(image.load(folder.filePath(QLatin1String(name)))) << name;
    }
}
