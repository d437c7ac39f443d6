// The gallery writes every picture, and its pages are the program's own:
// the download page shows the sample list (a row per sample file, every
// status text, bars inside the list), the product page the sample order
// with its folder, the initialization page its running state.
#include "tools/gallery/Gallery.h"

#include "core/LanguageTable.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/DownloadListView.h"
#include "ui/downloadlist/ReportPaintManagerZoom.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/StaticPng.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/PageInitialization.h"
#include "ui/pages/PageProductinfo.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QSet>
#include <QTemporaryDir>

using namespace dlm;
using dlm::gallery::CSampleDownloadPage;
using dlm::gallery::CSampleProductPage;
using dlm::gallery::WriteGalleryImages;

namespace {

// Pixels of `image` inside `area` that `match` accepts.
template <typename Match>
int CountPixels(const QImage& image, const QRect& area, Match match)
{
    int count = 0;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += match(QColor(image.pixel(x, y))) ? 1 : 0;
    return count;
}

bool Bluish(const QColor& c) { return c.blue() > c.red() + 60 && c.blue() > c.green() + 15; }
bool Greenish(const QColor& c) { return c.green() > c.red() + 40 && c.green() > c.blue() + 40; }

// Pixels where the two pictures differ, outside `ignored`.
int DifferentPixels(const QImage& a, const QImage& b, const QRect& ignored = {})
{
    if (a.size() != b.size())
        return a.width() * a.height();
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += !ignored.contains(x, y) && a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return count;
}

// What a markup label shows once painted, its text blocks joined by spaces.
QString ShownText(ui::kit::CMarkupStatic& label)
{
    QStringList texts;
    const auto collect = [&](const ui::kit::CMarkupElement& element, const auto& self) -> void {
        if (const QString text = element.ShownText(label.context()); !text.isEmpty())
            texts << text;
        for (const auto& child : element.children())
            self(*child, self);
    };
    if (label.element())
        collect(*label.element(), collect);
    return texts.join(QLatin1Char(' '));
}

// The page as the program's window would show it, grabbed here without the
// gallery's help: at its template size, shown, its pending events handled.
QImage ShownPage(QWidget& page, QSize size)
{
    page.setFixedSize(size);
    page.show();
    QApplication::processEvents();
    return page.grab().toImage();
}

QImage GalleryImage(const char* name)
{
    QTemporaryDir folder;
    QImage image;
    if (folder.isValid() && WriteGalleryImages(folder.path()) > 0)
        image.load(folder.filePath(QLatin1String(name)));
    return image;
}

} // namespace

TEST(Gallery, WritesEveryImage)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const int written = WriteGalleryImages(folder.path());
    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.png")});
    EXPECT_EQ(written, files.size());
    for (const char* name : {"page_initialization.png", "page_productinfo.png", "page_download.png",
                             "page_download_all_steps.png", "page_download_sorted.png", "template_130.png",
                             "template_131.png", "template_133.png", "template_134_135.png", "buttons_147.png",
                             "buttons_139.png"}) {
        QImage image;
        EXPECT_TRUE(image.load(folder.filePath(QLatin1String(name)))) << name;
    }
}

TEST(Gallery, DownloadPageShowsTheSampleListInEveryStep)
{
    ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
    CSampleDownloadPage sample;
    const ui::CDownloadListModel& model = sample.page().listModel();
    const QStringList names = CSampleDownloadPage::FileNames();
    ASSERT_EQ(model.rowCount(), names.size());
    QSet<QString> statuses;
    for (int row = 0; row < model.rowCount(); ++row) {
        EXPECT_EQ(model.index(row, ui::CDownloadListModel::ColumnName).data().toString(), names[row]);
        statuses.insert(model.index(row, ui::CDownloadListModel::ColumnStatus).data().toString());
    }
    for (const char* status : {"Initialization...", "Connecting...", "Downloading...", "Deflating...", "Paused",
                               "Finished!", "Canceled", "Error downloading", "Error deflating"})
        EXPECT_TRUE(statuses.contains(QLatin1String(status))) << status;
}

TEST(Gallery, DownloadPagePictureShowsTheListWithItsBars)
{
    ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_GT(WriteGalleryImages(folder.path()), 0);
    QImage shot, all;
    ASSERT_TRUE(shot.load(folder.filePath(QStringLiteral("page_download.png"))));
    ASSERT_TRUE(all.load(folder.filePath(QStringLiteral("page_download_all_steps.png"))));

    // Where the list lies on the page the gallery drew.
    CSampleDownloadPage sample;
    ui::CPageDownload& page = sample.page();
    page.setFixedSize(page.templateSizePixels());
    page.show();
    ASSERT_EQ(shot.size(), page.size());
    const QRect list = page.listView()->geometry();
    const QRect rows = page.listView()->viewport()->geometry().translated(list.topLeft());
    const QRect header(list.left(), list.top(), list.width(), rows.top() - list.top());

    EXPECT_GT(CountPixels(shot, rows, Bluish), 200) << "no download bar in the list";
    const QColor odd = ui::CReportPaintManagerZoom::OddRowColor();
    EXPECT_GT(CountPixels(shot, rows, [&](const QColor& c) { return c == odd; }), 1000) << "no alternating rows";
    EXPECT_GT(CountPixels(shot, rows, [](const QColor& c) { return c.lightness() < 100; }), 200) << "no text";
    EXPECT_GT(CountPixels(shot, header, [](const QColor& c) { return c.lightness() < 100; }), 50) << "no header text";
    // Every row shows on the taller picture, the unpacking one with its green bar.
    const QRect allRows = rows.adjusted(0, 0, 0, all.height() - shot.height());
    EXPECT_GT(CountPixels(all, allRows, Greenish), 200) << "no unpacking bar in the list";
}

TEST(Gallery, ProductPageIsTheProgramsPageOverTheSampleOrder)
{
    ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
    const QImage shot = GalleryImage("page_productinfo.png");
    ASSERT_FALSE(shot.isNull());

    CSampleProductPage sample;
    ui::CPageProductinfo& page = sample.page();
    const QImage own = ShownPage(page, page.templateSizePixels());
    // The directory choice as after the list arrived: the sample's folder in
    // the field, the reseller's picture, the introduction with the product.
    EXPECT_EQ(page.pathEdit()->text(), CSampleProductPage::TargetFolder());
    EXPECT_TRUE(page.pathEdit()->text().endsWith(QStringLiteral("/Photo Studio 7 Deluxe/")));
    EXPECT_TRUE(page.pathEdit()->isVisible());
    EXPECT_TRUE(page.pathLabel()->isVisible());
    EXPECT_TRUE(page.nextButton()->isVisible());
    EXPECT_TRUE(page.nextButton()->isEnabled());
    EXPECT_FALSE(page.progressBar()->isVisible());
    EXPECT_TRUE(page.picture()->HasPicture());
    EXPECT_TRUE(ShownText(*page.informationLabel()).contains(QStringLiteral("Thank you for your order.")));
    EXPECT_TRUE(ShownText(*page.informationLabel()).contains(QStringLiteral("Photo Studio 7 Deluxe")));
    // The gallery's picture is that page, folder field included.
    EXPECT_EQ(DifferentPixels(shot, own), 0) << "the gallery drew another product page";
}

TEST(Gallery, InitializationPageIsTheProgramsPageWithItsMarquee)
{
    ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
    const QImage shot = GalleryImage("page_initialization.png");
    ASSERT_FALSE(shot.isNull());

    ui::CPageInitialization page;
    ShownPage(page, page.templateSizePixels());
    const QRect bar = page.progressBar()->geometry();
    // Once its marquee runs, as on the gallery's picture.
    QImage own;
    EXPECT_TRUE(test::waitUntil([&] {
        own = page.grab().toImage();
        return CountPixels(own, bar, Bluish) > 100;
    }, std::chrono::seconds(5)));
    EXPECT_TRUE(ShownText(*page.informationLabel()).contains(
        core::GetText(QStringLiteral("T_PageInitialization_lblInformation"))));
    // The marquee runs, so only its bar may differ; it shows under way.
    EXPECT_EQ(DifferentPixels(shot, own, bar), 0) << "the gallery drew another initialization page";
    EXPECT_GT(CountPixels(shot, bar, Bluish), 100) << "no running marquee";
}
