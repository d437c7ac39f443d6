// The download page against the reference server's plain mirror: pause and
// play, the cancel question answered No and Yes, the heading, a file that
// cannot start, and the log sent when a batch completes.
#include "protocol/DownloaderStorage.h"
#include "core/LanguageTable.h"
#include "engine/DownloadMetaInfo.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "core/WorkerPool.h"
#include "run/OrderFlow.h"
#include "tests/run/FakeOrderHost.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/MessageBoxAnswerer.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/TransferRate.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <utility>

using namespace dlm;
using namespace dlm::ui;
using dlm::test::waitUntil;

namespace {

// Fixture for the download page tests. Each test gets a temporary root whose "files" folder is
// what the demo server mirrors and whose "target" folder receives the downloads. It also gets a
// fake order host carrying a product and the file list, and a message box answerer that records
// and answers every box the page opens.
class PageDownloadTest : public ::testing::Test {
protected:
    // English is loaded so status texts compare as "Paused" or "Error downloading". The product
    // name holds '&' and '<' so the heading test can check that it shows literally and not as
    // markup. The target path ends in a slash and is where the downloaded copies are compared.
    void SetUp() override
    {
        ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
        ASSERT_TRUE(engine::CreateEngine());
        QDir(m_root.path()).mkpath("files");
        QDir(m_root.path()).mkpath("target");
        m_app.info.DialogState = StatePagesInCharge;
        m_app.info.Product = std::make_unique<protocol::CProduct>();
        m_app.info.Product->Name = QStringLiteral("Tools & <Utilities>");
        m_app.settings.SetTargetPath(m_root.path() + "/target/");
    }

    // Close runs before DestroyEngine, so the window and the flow are gone before the engine they
    // were created under.
    void TearDown() override
    {
        Close();
        engine::DestroyEngine();
    }

    // The window, then the flow with its run.
    void Close()
    {
        // The dialog goes first because it was given the raw m_flow pointer in Open; resetting the
        // flow first would leave the dialog pointing at a destroyed flow.
        m_dialog.reset();
        m_flow.reset();
    }

    // A file served by the plain mirror, in the download list.
    void AddFile(int id, const QString& name, qsizetype size, const QString& server)
    {
        // The same bytes go to the mirror folder and into the MD5, so the file's Md5 matches
        // exactly what the server serves unless a test overwrites it.
        const QByteArray bytes = test::randomBytes(size, quint32(id));
        ASSERT_TRUE(test::writeFile(m_root.path() + "/files/" + name, bytes));
        auto file = std::make_unique<protocol::CDownloadFile>();
        file->Id = id;
        file->Name = name;
        file->FileSize = size;
        file->Md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        auto url = std::make_unique<protocol::CDownloadFileUrl>();
        url->Url = server + "files/" + name;
        file->Urls.Add(std::move(url));
        // The list is created on the first file only. TotalSize grows with each file, so two
        // 1000-byte files give 2000, which the heading shows as "2.0 KB".
        if (!m_app.info.FileList)
            m_app.info.FileList = std::make_unique<protocol::CDownloadInstructions>();
        m_app.info.FileList->TotalSize += std::uint64_t(size);
        m_app.info.FileList->Files.Add(std::move(file));
    }

    // The window shows a flow that has reached the download: its questions
    // come up as the window's boxes.
    CPageDownload& Open()
    {
        // Any earlier window and flow are dropped first, so a loop can call Open once per case.
        // The page is allocated with new and handed to AddDownloadPage; the returned reference is
        // only good until the next Close.
        Close();
        m_flow = std::make_unique<run::COrderFlow>(m_app);
        m_dialog = std::make_unique<CKZWDlg>(m_app, m_flow.get());
        auto* page = new CPageDownload(m_app, *m_flow);
        m_dialog->AddDownloadPage(page);
        m_dialog->show();
        m_dialog->sheet()->SetActivePage(page);
        return *page;
    }

    // Checks every row of the page's list model against one step; an empty list counts as true.
    static bool AllIn(const CPageDownload& page, int step)
    {
        for (const auto& file : page.listModel().files())
            if (file->ProcessingStep != step)
                return false;
        return true;
    }

    // Declared first, so it is destroyed last and the temporary folders outlive the host, the
    // flow, the window and the answerer.
    QTemporaryDir m_root;
    test::FakeOrderHost m_app{QStringLiteral("TEST")};
    std::unique_ptr<run::COrderFlow> m_flow;
    std::unique_ptr<CKZWDlg> m_dialog;
    // Records each message box by key, answers it as set by answer(), and can keep one open with
    // hold() or call back on opening with onOpen().
    test::MessageBoxAnswerer m_boxes;
};

} // namespace

// The rate fault slows the mirror enough that the 1.2 MB and 1 MB files are still transferring
// when pause is pressed.
TEST_F(PageDownloadTest, PauseHoldsTheFilesAndPlayFinishesThem)
{
    test::DemoServer server({"--quiet", "--files", m_root.path() + "/files", "--fault", "rate:400000"});
    ASSERT_TRUE(server.isRunning());
    AddFile(1, "one.bin", 1200000, server.baseUrl());
    AddFile(2, "two.bin", 1000000, server.baseUrl());
    CPageDownload& page = Open();
    // Pause is only pressed once both files have received bytes, so both are paused mid-transfer
    // rather than before starting.
    ASSERT_TRUE(waitUntil([&] {
        const auto& files = page.listModel().files();
        return files.size() == 2 && files[0]->BytesDone > 0 && files[1]->BytesDone > 0;
    }));
    EXPECT_TRUE(page.pauseButton()->isEnabled());
    page.pauseButton()->click();
    // Right after the click every file is already in the paused step; the status column shows it
    // as "Paused".
    EXPECT_TRUE(AllIn(page, protocol::StepDownloadPaused));
    EXPECT_EQ(page.listModel().index(0, CDownloadListModel::ColumnStatus).data().toString(), "Paused");
    // Paused files stay paused, tick after tick, and keep their bytes.
    // Reads already under way may still land; after that nothing more comes.
    const auto bytes = [&] {
        return std::pair(page.listModel().files()[0]->BytesDone, page.listModel().files()[1]->BytesDone);
    };
    // The first 1.5 s lets reads already under way land while the steps must stay paused. The
    // second 1.5 s then requires that neither the byte counts nor the steps change at all.
    // EXPECT_FALSE on waitUntil means the condition never became true before the timeout.
    const auto before = bytes();
    EXPECT_FALSE(waitUntil([&] { return !AllIn(page, protocol::StepDownloadPaused); }, std::chrono::milliseconds(1500)));
    const auto settled = bytes();
    EXPECT_FALSE(waitUntil([&] { return bytes() != settled || !AllIn(page, protocol::StepDownloadPaused); },
                           std::chrono::milliseconds(1500)))
        << bytes().first << ' ' << bytes().second;
    EXPECT_GT(before.first, 0);
    EXPECT_GT(before.second, 0);
    // Greater-or-equal and not equal, because reads in flight at pause time may still add bytes.
    EXPECT_GE(settled.first, before.first);
    EXPECT_GE(settled.second, before.second);
    EXPECT_TRUE(page.playButton()->isEnabled());
    EXPECT_FALSE(page.pauseButton()->isEnabled());

    // Play resumes both files. The window closes only on completion, which is checked through the
    // state, the success box, and a byte-for-byte comparison of each target copy with its source.
    page.playButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !m_dialog->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(m_app.info.DialogState.load(), StateCompleted);
    EXPECT_TRUE(m_boxes.keys().contains("T_PageDownload_MsgBox_Success"));
    for (const QString name : {"one.bin", "two.bin"})
        EXPECT_EQ(test::readFile(m_root.path() + "/target/" + name), test::readFile(m_root.path() + "/files/" + name));
}

TEST_F(PageDownloadTest, CancelAnsweredNoChangesNothingAndYesStopsEverything)
{
    // The slower rate fault and a 2 MB file keep the download running long enough for the cancel
    // question to be asked twice.
    test::DemoServer server({"--quiet", "--files", m_root.path() + "/files", "--fault", "rate:200000"});
    ASSERT_TRUE(server.isRunning());
    AddFile(1, "one.bin", 2000000, server.baseUrl());
    CPageDownload& page = Open();
    ASSERT_TRUE(waitUntil([&] { return page.listModel().files()[0]->BytesDone > 0; }));

    // The answer is set before the click; the answerer replies No when the question box opens.
    m_boxes.answer("T_PageDownload_MsgBox_DownloadAbortQuestion", QMessageBox::No);
    page.cancelButton()->click();
    // The question is a box of its own; the window stays until it is answered.
    ASSERT_TRUE(waitUntil([&] { return m_boxes.keys().size() == 1 && !m_boxes.isOpen(); }));
    EXPECT_EQ(m_boxes.keys(), QStringList{"T_PageDownload_MsgBox_DownloadAbortQuestion"});
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_EQ(page.listModel().files()[0]->ProcessingStep, protocol::StepDownloading);

    // This time Yes: the window hides, the file is marked cancelled, the state is not completed,
    // and only the two questions were shown, with no success box.
    m_boxes.answer("T_PageDownload_MsgBox_DownloadAbortQuestion", QMessageBox::Yes);
    page.cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !m_dialog->isVisible(); }));
    EXPECT_EQ(page.listModel().files()[0]->CancelRequested, 1);
    EXPECT_NE(m_app.info.DialogState.load(), StateCompleted);
    EXPECT_EQ(m_boxes.keys().size(), 2);   // no completion message
    // The resume record stays for the next start.
    EXPECT_FALSE(QDir(m_root.path() + "/target").entryList({"meta*.dat"}).isEmpty());
}

// The heading must show the product name with '&' and '<>' as plain text, followed by the total of
// 2000 bytes as "2.0 KB" with a no-break space. The second file, stripped of its URLs, must end in
// the error step.
TEST_F(PageDownloadTest, HeadingShowsTheNameLiterallyAndAFileWithoutSourceFails)
{
    test::DemoServer server({"--quiet", "--files", m_root.path() + "/files"});
    ASSERT_TRUE(server.isRunning());
    AddFile(1, "one.bin", 1000, server.baseUrl());
    AddFile(2, "two.bin", 1000, server.baseUrl());
    // A file without any source cannot start.
    m_app.info.FileList->Files[1]->Urls.RemoveAllAndDelete();
    m_boxes.hold(true);   // the closing message stays open: this test presses play itself
    CPageDownload& page = Open();
    // element() may be null, so the ternary lets the ASSERT below report a missing line instead of
    // dereferencing null.
    auto* line = page.heading()->element() ? page.heading()->element()->FindName("TextLine") : nullptr;
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->ShownText(page.heading()->context()), QString::fromUtf8("Tools & <Utilities> (2.0\u00a0KB)"));
    // The first file finishing marks the point where the second one's failure has had its chance
    // to show.
    ASSERT_TRUE(waitUntil([&] { return page.listModel().files()[0]->ProcessingStep == protocol::StepDownloadFinished; }));
    const auto& second = *page.listModel().files()[1];
    EXPECT_EQ(second.ProcessingStep, protocol::StepDownloadError);
    EXPECT_EQ(page.listModel().index(1, CDownloadListModel::ColumnStatus).data().toString(), "Error downloading");
    // Not complete while a file failed; play puts it back to the start.
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_TRUE(page.playButton()->isEnabled());
    // Play resets the failed file synchronously, so its step is StepNone right after the click.
    // Close runs while the box is still held; the hold is released afterwards.
    page.playButton()->click();
    EXPECT_EQ(second.ProcessingStep, protocol::StepNone);
    Close();
    m_boxes.hold(false);
}

// Each case makes gone.bin fail in its own way: either the server answers 404, or the expected Md5
// is overwritten so the check reports a digest mismatch. The case then checks the words in the
// status tooltip once the file has failed for good.
TEST_F(PageDownloadTest, AFailedFilesStatusTooltipSaysWhy)
{
    struct Case {
        QStringList faults;
        bool wrongDigest;
        QStringList words;   // in the tooltip once the file failed for good
    };
    const Case cases[] = {
        {{"--fault", "http404:gone.bin"}, false, {"HTTP 404 Not Found from 127.0.0.1:"}},
        {{}, true, {"digest mismatch: expected 00000000000000000000000000000000, got "}},
    };
    for (const Case& c : cases) {
        // The server lives only for one loop pass, so each case starts with a fresh server and
        // only its own faults.
        test::DemoServer server(QStringList{"--quiet", "--files", m_root.path() + "/files"} + c.faults);
        ASSERT_TRUE(server.isRunning());
        // The list is reset so each case holds only the one file added below.
        m_app.info.FileList.reset();
        AddFile(1, "gone.bin", 1000, server.baseUrl());
        if (c.wrongDigest)
            m_app.info.FileList->Files[0]->Md5 = QString(32, '0');
        m_boxes.hold(true);   // the closing message waits while the tooltip is read
        CPageDownload& page = Open();
        // A 10 ms tick makes the automatic restarts run out quickly. The wait requires the error
        // step with RetryCount back at 0, which the Case comment calls failed for good.
        page.SetTickInterval(10);   // the automatic restarts come quickly
        const auto& file = *page.listModel().files()[0];
        ASSERT_TRUE(waitUntil([&] { return file.ProcessingStep == protocol::StepDownloadError && file.RetryCount == 0; }))
            << file.ProcessingStep << " " << file.RetryCount;
        // RefreshStatus updates the tooltip before it is read. QTextDocument turns the HTML
        // tooltip into plain text for the comparisons.
        page.RefreshStatus();
        QTextDocument tip;
        tip.setHtml(page.listModel().index(0, CDownloadListModel::ColumnStatus).data(Qt::ToolTipRole).toString());
        EXPECT_TRUE(tip.toPlainText().startsWith("Error downloading")) << qPrintable(tip.toPlainText());
        for (const QString& word : c.words)
            EXPECT_TRUE(tip.toPlainText().contains(word)) << qPrintable(tip.toPlainText());
        Close();
        m_boxes.hold(false);
    }
}

// gone.bin always gets a 404 while kept.bin downloads. The first FilesFailed box is answered
// Retry. The onOpen callback switches the answer to Close when that box opens a second time, so
// the run ends after exactly one retry.
TEST_F(PageDownloadTest, ARunThatStopsWithFailuresSaysWhichAndWhyAndRetryGoesAgain)
{
    test::DemoServer server({"--quiet", "--files", m_root.path() + "/files", "--fault", "http404:gone.bin"});
    ASSERT_TRUE(server.isRunning());
    AddFile(1, "gone.bin", 1000, server.baseUrl());
    AddFile(2, "kept.bin", 3000, server.baseUrl());
    const QString key = QStringLiteral("T_PageDownload_MsgBox_FilesFailed");
    m_boxes.answer(key, QMessageBox::Retry);
    int opened = 0;
    // Because of short-circuit evaluation, opened only counts boxes with the FilesFailed key.
    m_boxes.onOpen([&](QMessageBox& box) {
        if (box.objectName() == key && ++opened == 2)
            m_boxes.answer(key, QMessageBox::Close);
    });
    CPageDownload& page = Open();
    page.SetTickInterval(10);
    ASSERT_TRUE(waitUntil([&] { return !m_dialog->isVisible(); }, std::chrono::seconds(60)))
        << qPrintable(m_boxes.keys().join(' '));
    // The callback captures locals by reference, so it is cleared before the test returns and
    // TearDown could open more boxes.
    m_boxes.onOpen({});
    // Retry ran the failed file again, which failed again; Close closed.
    EXPECT_EQ(m_boxes.keys(), QStringList({key, key}));
    // The first failure message names the failed file and its reason, says the download resumes,
    // and leaves out the file that succeeded.
    const QString text = m_boxes.seen().first().text;
    EXPECT_TRUE(text.contains("gone.bin: HTTP 404 Not Found from 127.0.0.1:")) << qPrintable(text);
    EXPECT_TRUE(text.contains("resumes where it stopped")) << qPrintable(text);
    EXPECT_FALSE(text.contains("kept.bin")) << qPrintable(text);
    EXPECT_EQ(page.listModel().files()[0]->ProcessingStep, protocol::StepDownloadError);
    EXPECT_NE(m_app.info.DialogState.load(), StateCompleted);
}

// broken.zip holds random bytes with a matching Md5, so the download verifies but unpacking fails.
// That failure must keep the batch from completing, while one.bin still finishes.
TEST_F(PageDownloadTest, AFileThatCannotBeUnpackedBlocksTheCompletion)
{
    test::DemoServer server({"--quiet", "--files", m_root.path() + "/files"});
    ASSERT_TRUE(server.isRunning());
    AddFile(1, "one.bin", 1000, server.baseUrl());
    AddFile(2, "broken.zip", 5000, server.baseUrl());   // verified bytes, but no archive
    m_app.info.FileList->Files[1]->Unpack = true;
    m_app.info.FileList->Files[1]->SubFolder = "Setup";
    CPageDownload& page = Open();
    ASSERT_TRUE(waitUntil([&] { return m_boxes.keys().contains("T_PageDownload_MsgBox_ErrorUnpack"); }))
        << qPrintable(m_boxes.keys().join(' '));
    EXPECT_TRUE(m_boxes.seen().last().text.contains("broken.zip"));
    EXPECT_EQ(page.listModel().files()[1]->ProcessingStep, protocol::StepUnzipError);
    EXPECT_EQ(page.listModel().files()[0]->ProcessingStep, protocol::StepDownloadFinished);
    // Not completed: nothing is removed, the window stays, play retries.
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_NE(m_app.info.DialogState.load(), StateCompleted);
    EXPECT_FALSE(m_boxes.keys().contains("T_PageDownload_MsgBox_Success"));
    EXPECT_TRUE(page.playButton()->isEnabled());
}

// Samples are (time in ms, byte count). Half a second of samples gives no rate. Samples at 2000
// bytes per ms up to 10 s give 2,000,000 B/s. The en-US locale fixes '.' as the decimal point for
// the RateLine texts and is restored at the end.
TEST(TransferRate, SmoothsOverTheWindowAndEstimatesTheRest)
{
    ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    CTransferRate rate;
    rate.AddSample(0, 0);
    rate.AddSample(500, 1000000);
    EXPECT_FALSE(rate.BytesPerSecond());   // under a second seen
    for (int t = 1000; t <= 10000; t += 500)
        rate.AddSample(t, std::int64_t(t) * 2000);   // 2 MB/s
    ASSERT_TRUE(rate.BytesPerSecond());
    EXPECT_NEAR(*rate.BytesPerSecond(), 2000000.0, 1.0);
    // A count going down (a file started over) starts over.
    rate.AddSample(10500, 5);
    EXPECT_FALSE(rate.BytesPerSecond());

    // Worked cases: 20971520 bytes at 2097152 B/s is 10 s, shown as "0:10 left". Nothing remaining
    // gives the rate alone. 7,400,000 bytes at 2000 B/s is 3700 s, shown as "1:01:40 left". 1e9
    // bytes at 1 B/s is past days, so no estimate is shown. No rate gives an empty line.
    struct Case {
        std::optional<double> rate;
        std::int64_t remaining;
        const char* line;
    } cases[] = {
        {std::nullopt, 1000, ""},
        {2097152.0, 20971520, "2.0 MB/s, 0:10 left"},
        {1048576.0 * 1.5, 0, "1.5 MB/s"},
        {0.0, 1000, "0.0 Byte/s"},
        {2000.0, 3700 * 2000LL, "2.0 KB/s, 1:01:40 left"},
        {1.0, 1000000000, "1.0 Byte/s"},   // beyond days: no estimate
    };
    for (const auto& c : cases)
        EXPECT_EQ(RateLine(c.rate, c.remaining), QString::fromLatin1(c.line)) << c.line;
    QLocale::setDefault(QLocale::system());
}

// Only the downloading file (1000 - 400 = 600) and the waiting one (500) count, for 1100 in all.
// Failed, paused, finished and unzipping rows add nothing.
TEST(TransferRate, TheTimeLeftCountsOnlyFilesStillToTransfer)
{
    struct Row {
        int step;
        std::int64_t size, done;
    } rows[] = {
        {protocol::StepDownloading, 1000, 400},      // 600 to come
        {protocol::StepNone, 500, 0},                // 500: waits for its start
        {protocol::StepDownloadError, 9000, 100},    // failed: nothing until play
        {protocol::StepDownloadPaused, 7000, 0},     // paused
        {protocol::StepDownloadFinished, 3000, 3000},
        {protocol::StepUnzipping, 4000, 4000},
    };
    // owned keeps the files alive while BytesStillToCome gets only raw pointers.
    std::vector<std::unique_ptr<protocol::CDownloadFile>> owned;
    std::vector<protocol::CDownloadFile*> files;
    for (const Row& row : rows) {
        owned.push_back(std::make_unique<protocol::CDownloadFile>());
        owned.back()->ProcessingStep = row.step;
        owned.back()->FileSize = row.size;
        owned.back()->BytesDone = row.done;
        files.push_back(owned.back().get());
    }
    EXPECT_EQ(BytesStillToCome(files), 1100);
}
