// The download list: sizes, status cells, rows and their look.
#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/DownloadListView.h"
#include "ui/downloadlist/FormatSize.h"
#include "ui/downloadlist/ReportPaintManagerZoom.h"
#include "ui/downloadlist/StatusMarkup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QTextDocument>

#include <cmath>
#include <functional>
#include <limits>

using namespace dlm::ui;
using dlm::protocol::CDownloadFile;
using dlm::protocol::CDownloadInstructions;

namespace {

// Each test starts from English texts and a US English default locale, so sizes show "." as the
// decimal separator and statuses read in English. TearDown puts back the system locale because the
// size test leaves the German locale set as its last step.
class DownloadList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dlm::core::CLanguageTable::instance().LoadLanguage(dlm::core::LanguageEnglish));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

// Builds a file with exactly one URL, made from its name. Id and Name later make up the row key,
// so file 1 named "Setup.zip" is found as "1|setup.zip".
std::unique_ptr<CDownloadFile> MakeFile(int id, const QString& name, qint64 size)
{
    auto file = std::make_unique<CDownloadFile>();
    file->Id = id;
    file->Name = name;
    file->FileSize = size;
    auto url = std::make_unique<dlm::protocol::CDownloadFileUrl>();
    url->Url = QStringLiteral("http://127.0.0.1:1/files/") + name;
    file->Urls.Add(std::move(url));
    return file;
}

// Share of pixels in `area` of `image` that `hue` accepts.
double ShareOf(const QImage& image, const QRect& area, const std::function<bool(const QColor&)>& hue)
{
    // The area is not clipped to the image, so callers pass rectangles inside the grabbed
    // viewport. An empty area counts no pixels and yields 0 rather than dividing by zero.
    int hits = 0, total = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            ++total;
            if (hue(image.pixelColor(x, y)))
                ++hits;
        }
    return total ? double(hits) / total : 0;
}

// The bar colours from the status markup pass these tests. Blue #4fa6d5 is r=79, g=166, b=213: 213
// > 79+40 and 213 > 166+10. Green #34c057 is r=52, g=192, b=87: 192 > 52+40 and 192 > 87+40.
bool Blue(const QColor& c) { return c.blue() > c.red() + 40 && c.blue() > c.green() + 10; }
bool Green(const QColor& c) { return c.green() > c.red() + 40 && c.green() > c.blue() + 40; }

} // namespace

// The unit switches at powers of 1000, but the value is divided by powers of 1024. So 1000 becomes
// 0.98 KB, printed "1.0 KB". 999999999 stays in MB as 953.7, and 3e9 / 2^30 = 2.79 gives "2.8 GB".
// NaN gives an empty string.
TEST_F(DownloadList, FormatSizeScalesByDecimalThresholdsAndBinaryDivisors)
{
    struct Case {
        double value;
        const char* english;
        const char* german;
    } cases[] = {
        {0, "0.0 Byte", "0,0 Byte"},
        {999, "999.0 Byte", "999,0 Byte"},
        {1000, "1.0 KB", "1,0 KB"},                // 1000 / 1024 = 0.98
        {1500000, "1.4 MB", "1,4 MB"},
        {999999999, "953.7 MB", "953,7 MB"},
        {3000000000.0, "2.8 GB", "2,8 GB"},
        {5e12, "4656.6 GB", "4656,6 GB"},           // no group separator
        {std::numeric_limits<double>::quiet_NaN(), "", ""},
    };
    for (const auto& c : cases) {
        // The locale is set again for each case, because the German pass of the previous case left
        // German as the default.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        EXPECT_EQ(FormatSize("%.1f", c.value), QLatin1String(c.english)) << c.value;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(FormatSize("%.1f", c.value), QString::fromUtf8(c.german)) << c.value;
    }
}

// FileSize is 10000 in every case, so BytesDone is a share of it. 4096 shows "41 %" and 6000 shows
// "60 %" even though Percent is 0. With Percent 37.4 and 1000 bytes (10 %), the cell shows "37 %".
// 10000 bytes still downloading shows "99 %", never 100.
TEST_F(DownloadList, StatusCellByStep)
{
    const StatusTemplates templates = StatusTemplates::Load();
    ASSERT_FALSE(templates.progress.isEmpty());
    ASSERT_FALSE(templates.text.isEmpty());
    struct Case {
        int step;
        int detail;
        double percent;
        qint64 bytes;
        const char* caption;
        bool bar;
        const char* colour;      // the bar's dark colour
        const char* shown;       // text the markup must hold
    } cases[] = {
        {dlm::protocol::StepNone, 0, 0, 0, "Initialization...", false, nullptr, "Initialization..."},
        // Just started, still connecting: text, not an empty bar.
        {dlm::protocol::StepDownloading, DetailConnecting, 0, 0, "Initialization...", false, nullptr, "Initialization..."},
        // Resuming: the bar starts where the file stands.
        {dlm::protocol::StepDownloading, DetailConnecting, 0, 4096, "Connecting...", true, "#FF4fa6d5", "41 %"},
        {dlm::protocol::StepDownloading, 0, 37.4, 1000, "Downloading...", true, "#FF4fa6d5", "37 %"},
        // Ranges ahead of the start arrived: the bar follows the bytes (of 10,000).
        {dlm::protocol::StepDownloading, 0, 0, 6000, "Downloading...", true, "#FF4fa6d5", "60 %"},
        {dlm::protocol::StepDownloading, 0, 0, 10000, "Downloading...", true, "#FF4fa6d5", "99 %"},
        // The transfer is over; verification waits for the rest of its pass.
        {dlm::protocol::StepDownloading, DetailWaitingForPass, 99, 5000, "Waiting for others", false, nullptr,
         "Waiting for others"},
        {dlm::protocol::StepUnzipping, 0, 37, 1000, "Deflating...", true, "#FF34c057", "37 %"},
        // Unpacking without progress yet: its text in the green bar, not a bare 0 %.
        {dlm::protocol::StepUnzipping, 0, 0, 0, "Deflating...", true, "#FF34c057", ">Deflating...</TextBlock>"},
        {dlm::protocol::StepDownloadPaused, 0, 50, 5000, "Paused", false, nullptr, "Paused"},
        {dlm::protocol::StepDownloadFinished, 0, 100, 5000, "Finished!", false, nullptr, "Finished!"},
        {dlm::protocol::StepDownloadCanceled, 0, 0, 0, "Canceled", false, nullptr, "Canceled"},
        {dlm::protocol::StepDownloadError, DetailDiskFull, 0, 0, "Error downloading", false, nullptr, "Error downloading"},
        {dlm::protocol::StepUnzipError, 0, 0, 0, "Error deflating", false, nullptr, "Error deflating"},
    };
    // A fresh file per case, so no step or detail carries over from the previous case.
    for (const auto& c : cases) {
        CDownloadFile file;
        file.ProcessingStep = c.step;
        file.StepDetail = c.detail;
        file.Percent = c.percent;
        file.BytesDone = c.bytes;
        file.FileSize = 10000;
        const StatusCell cell = BuildStatusCell(file, templates);
        // Failures inside the loop are labelled with the expected caption, which tells the cases
        // apart.
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(cell.caption, QLatin1String(c.caption));
        EXPECT_EQ(cell.bar, c.bar);
        EXPECT_TRUE(cell.markup.contains(QLatin1String(c.shown))) << qPrintable(cell.markup);
        if (c.colour) {
            EXPECT_TRUE(cell.markup.contains(QLatin1String(c.colour)));
        }
        // The bar's caption stays in the comment: the status text is not drawn in the bar.
        if (c.bar && c.step == dlm::protocol::StepDownloading) {
            EXPECT_FALSE(cell.markup.contains(QLatin1String(c.caption)));
        }
        // No "%Caption" placeholder may be left unreplaced in any step's markup.
        EXPECT_FALSE(cell.markup.contains(QLatin1Char('%') + QLatin1String("Caption")));
        // The cell markup is parsed inside a StackPanel, as a list cell holds it; every case must
        // parse to an element.
        EXPECT_NE(dlm::ui::kit::ParseMarkup(QStringLiteral("<StackPanel>") + cell.markup + QStringLiteral("</StackPanel>")),
                  nullptr);
    }
}

// BuildRows returns only the number of rows it added. A file whose id and name match an existing
// row, ignoring letter case, is skipped.
TEST_F(DownloadList, RowsAreAddedOnceAndFollowTheFiles)
{
    CDownloadInstructions document;
    document.Files.Add(MakeFile(1, QStringLiteral("Setup.zip"), 1500000));
    document.Files.Add(MakeFile(2, QStringLiteral("readme.txt"), 999));
    CDownloadListModel model;
    EXPECT_EQ(model.BuildRows(document), 2);
    // Offered again, in another letter case: no new row.
    document.Files.Add(MakeFile(1, QStringLiteral("setup.ZIP"), 1500000));
    EXPECT_EQ(model.BuildRows(document), 0);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.files().size(), 2u);
    EXPECT_EQ(model.index(0, CDownloadListModel::ColumnSize).data().toString(), QStringLiteral("1.4 MB"));
    // Not started: no amount yet, rather than "0.0 Byte".
    EXPECT_EQ(model.index(1, CDownloadListModel::ColumnAmount).data().toString(), QString());
    // Keys are the id and the lower-case name joined by "|". FindFile returns the model's own file
    // pointer and FindRecord returns its record.
    EXPECT_EQ(model.FindFile(QStringLiteral("1|setup.zip")), model.files()[0]);
    ASSERT_NE(model.FindRecord(QStringLiteral("2|readme.txt")), nullptr);

    // The page's copy is its own: the document's file is untouched.
    CDownloadFile* file = model.files()[0];
    // The model keeps its own file object, so changing it below leaves the document's file
    // unchanged.
    EXPECT_NE(file, document.Files[0]);
    file->ProcessingStep = dlm::protocol::StepDownloadPaused;
    file->BytesDone = 3000000000LL;
    int changes = 0;
    // Counts every dataChanged signal. One signal for the whole list is expected, not one per
    // changed cell.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    model.RefreshStatus();
    EXPECT_EQ(changes, 1);   // one repaint for the whole list
    EXPECT_EQ(model.index(0, CDownloadListModel::ColumnStatus).data().toString(), QStringLiteral("Paused"));
    EXPECT_EQ(model.index(0, CDownloadListModel::ColumnAmount).data().toString(), QStringLiteral("2.8 GB"));
    model.RefreshStatus();
    EXPECT_EQ(changes, 1);   // nothing changed, nothing repainted

    // One file's change repaints its row alone.
    QList<std::pair<int, int>> repainted;
    // This second connection records each signal's first and last row. The first counter stays
    // connected but is no longer checked.
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) { repainted.append({from.row(), to.row()}); });
    model.files()[1]->ProcessingStep = dlm::protocol::StepDownloadFinished;
    model.RefreshFile(*model.files()[1]);
    EXPECT_EQ(repainted, (QList<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(model.index(1, CDownloadListModel::ColumnStatus).data().toString(), QStringLiteral("Finished!"));
    // Refreshing an unchanged file, or a file that has no row in the model, must not emit
    // dataChanged.
    model.RefreshFile(*model.files()[1]);
    CDownloadFile stranger;
    model.RefreshFile(stranger);
    EXPECT_EQ(repainted.size(), 1);   // nothing changed, or no row of its own
    // A status cell paints without its spacer line: the same markup.
    CRecordDownloadFile* record = model.record(0);
    // The status record has four markup lines, and the third is the empty spacer. Joining them
    // with nothing between gives exactly the painted markup, because the empty line adds no text.
    ASSERT_EQ(record->MarkupLines().size(), 4);
    EXPECT_TRUE(record->MarkupLines()[2].isEmpty());
    EXPECT_EQ(record->PaintedMarkup(CRecordDownloadFile::ItemStatus), record->MarkupLines().join(QString()));
    EXPECT_NE(record->MarkupElement(CRecordDownloadFile::ItemStatus), nullptr);
}

// The name is put in the tooltip the way Qt decides to show tooltips: as rich text if it might be
// rich text, else as plain text. It must read back unchanged. A layout narrower than 2000 pixels
// shows the img tag was never laid out as an image.
TEST_F(DownloadList, TooltipsShowServerNamesAsTheTextTheyAre)
{
    // Rendered as markup, this name made a tooltip of 20000 x 20000 pixels.
    const QString name = QStringLiteral("<img width=20000 height=20000 src=x> & <b>bold</b>.bin");
    CDownloadInstructions document;
    document.Files.Add(MakeFile(1, name, 10));
    CDownloadListModel model;
    ASSERT_EQ(model.BuildRows(document), 1);
    const QString tooltip = model.index(0, CDownloadListModel::ColumnName).data(Qt::ToolTipRole).toString();
    QTextDocument shown;
    if (Qt::mightBeRichText(tooltip))
        shown.setHtml(tooltip);
    else
        shown.setPlainText(tooltip);
    EXPECT_EQ(shown.toPlainText(), name);
    EXPECT_LT(shown.size().width(), 2000);
}

// c.bin, a.bin and b.zip are added in that order, so sorting by name moves a.bin to the top. Row
// colours must follow the position on screen, not the model row. a.bin, which is model row 1, is
// painted in the even colour at position 0.
TEST_F(DownloadList, RowColoursFollowThePositionAfterSortingAndBarsAreDrawn)
{
    CDownloadInstructions document;
    document.Files.Add(MakeFile(1, QStringLiteral("c.bin"), 1000));
    document.Files.Add(MakeFile(2, QStringLiteral("a.bin"), 1000));
    document.Files.Add(MakeFile(3, QStringLiteral("b.zip"), 1000));
    CDownloadListModel model;
    model.BuildRows(document);
    model.files()[1]->ProcessingStep = dlm::protocol::StepDownloading;   // a.bin
    model.files()[1]->Percent = 80;
    model.files()[1]->BytesDone = 800;
    model.files()[2]->ProcessingStep = dlm::protocol::StepUnzipping;     // b.zip
    model.files()[2]->Percent = 80;
    model.RefreshStatus();

    CDownloadListView view;
    view.SetListModel(&model);
    view.resize(460, 140);
    view.show();
    view.SortByName(Qt::AscendingOrder);
    QApplication::processEvents();
    ASSERT_EQ(view.model()->index(0, 0).data().toString(), QStringLiteral("a.bin"));
    ASSERT_EQ(view.model()->index(1, 0).data().toString(), QStringLiteral("b.zip"));

    const QImage image = view.viewport()->grab().toImage();
    // Setting DLM_TEST_SAVE_IMAGES to a folder saves the grabbed list there so it can be looked
    // at.
    if (qEnvironmentVariableIsSet("DLM_TEST_SAVE_IMAGES"))
        image.save(qEnvironmentVariable("DLM_TEST_SAVE_IMAGES") + "/downloadlist.png");
    const int rowHeight = CReportPaintManagerZoom::RowHeight;
    EXPECT_EQ(view.rowHeight(0), rowHeight);
    // A strip of the Size column right of its centred text.
    const int x = view.columnViewportPosition(1) + view.columnWidth(1) - 6;
    for (int row = 0; row < 3; ++row) {
        // The first row on screen gets the even colour, and every second row after it gets the odd
        // colour.
        const QColor expected = row % 2 ? CReportPaintManagerZoom::OddRowColor() : CReportPaintManagerZoom::EvenRowColor();
        EXPECT_EQ(image.pixelColor(x, row * rowHeight + rowHeight / 2), expected) << "row " << row;
    }
    // Row 0 (a.bin) shows a blue bar, row 1 (b.zip) a green one.
    const int status = view.columnViewportPosition(3);
    // The bar rectangles are 60 by 8 pixels, 6 pixels into the status column of the first two rows
    // on screen. Both rows have Percent 80, so the left part of each bar is filled.
    const QRect bar0(status + 6, 6, 60, 8), bar1(status + 6, rowHeight + 6, 60, 8);
    EXPECT_GT(ShareOf(image, bar0, Blue), 0.3);
    EXPECT_GT(ShareOf(image, bar1, Green), 0.3);
    // No pixels of the other colour are allowed, so each bar's colour belongs to its own file's
    // step and not to its neighbour's.
    EXPECT_EQ(ShareOf(image, bar0, Green), 0.0);
    EXPECT_EQ(ShareOf(image, bar1, Blue), 0.0);
}

// The model stays empty: only the column widths and the status texts are checked. A new view is
// made for each language, so its columns are laid out with that language's texts.
TEST_F(DownloadList, EveryStatusTextFitsItsColumnInBothLanguagesAndTheListIsReachedByTab)
{
    CDownloadListModel model;
    for (const auto language : {dlm::core::LanguageEnglish, dlm::core::LanguageGerman}) {
        ASSERT_TRUE(dlm::core::CLanguageTable::instance().LoadLanguage(language));
        CDownloadListView view;
        view.SetListModel(&model);
        view.resize(420, 200);   // the list on its page
        view.show();
        const int column = view.columnWidth(CDownloadListModel::ColumnStatus);
        QStringList cut;
        // A text is counted as cut when its width plus the padding the view gives status text
        // exceeds the status column.
        for (const QString& text : AllStatusTexts())
            if (view.fontMetrics().horizontalAdvance(text) + CDownloadListView::StatusTextPadding > column)
                cut << text;
        EXPECT_TRUE(cut.isEmpty()) << language << ": " << cut.join(u',').toStdString() << " in " << column;
        EXPECT_LE(column, view.viewport()->width() / 2) << "the names keep room";
        int total = 0;
        for (int c = 0; c < CDownloadListModel::ColumnCount; ++c)
            total += view.columnWidth(c);
        // The columns together fill the viewport exactly, with no gap and no horizontal scrolling.
        EXPECT_EQ(total, view.viewport()->width());
        EXPECT_TRUE(view.focusPolicy() & Qt::TabFocus);
        EXPECT_EQ(view.accessibleName(), dlm::core::GetText(QStringLiteral("T_PageDownload_lstFiles")));
        EXPECT_FALSE(view.accessibleName().isEmpty());
    }
    // The loop loaded German last, so AllStatusTexts now returns the German texts. The German
    // download error appears exactly once. The next test's SetUp loads English again.
    EXPECT_EQ(AllStatusTexts().filter(QStringLiteral("Fehler beim Herunterladen")).size(), 1);
}
