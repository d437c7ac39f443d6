// The application shell against the reference server: start-up, the step
// handler's states, the product page's directory choice, the failures the
// server can inject, and the exit routine.
#include "ShellFixture.h"

#include "../support/TestSupport.h"
#include "../ui/MessageBoxAnswerer.h"
#include "protocol/DownloaderStorage.h"
#include "app/SingleInstance.h"
#include "core/LanguageTable.h"
#include "engine/MetaFile.h"
#include "protocol/DownloaderInfo.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/PropertySheetThin.h"
#include "run/OrderFlow.h"
#include "ui/pages/PageProductinfo.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>

using namespace dlm;
using dlm::test::MessageBoxAnswerer;
using dlm::test::waitUntil;

namespace {

// This is the product name in the reference server's default catalog; the window title and the
// target folder below are built from it.
constexpr char DemoProduct[] = "Demo Studio 2025";

// Polls the atomic DialogState for up to 30 seconds until it reaches StatePagesInCharge or a later
// state. The tests use that point as the moment the product page offers its directory choice.
bool ReachedDirectoryChoice(ui::CKZWDlg&, app::CKZWApp& application)
{
    return waitUntil([&] { return application.DownloaderInfo().DialogState.load() >= ui::StatePagesInCharge; },
                     std::chrono::seconds(30));
}

// A resume record for file 1 in `directory`, as an interrupted run leaves it.
void WriteResumeRecord(const QString& directory)
{
    // The record is for file 1, with one session from offset 0, a total of 1000 and a stored
    // offset of 100. Its presence in a folder is what the tests below treat as resumable.
    engine::SMetaRecord record(directory, 1);
    record.AddSession(QStringLiteral("http://127.0.0.1:9/file"), 0);
    record.SetTotal(1000);
    record.SetStoredOffset(100);
    ASSERT_TRUE(record.Save());
}

QStringList FilesBelow(const QString& folder)
{
    // Hidden and system files are included, and the relative paths are sorted, so comparisons do
    // not depend on the order in which the iterator walks the folder.
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

class Shell : public dlm::test::ShellFixture {};

// The texts of a Yes/No box's buttons, as a customer reads them.
QStringList StandardButtonTexts()
{
    // The texts come from a real box, so they follow whichever Qt translation is installed at the
    // time of the call.
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::Yes | QMessageBox::No);
    return {box.button(QMessageBox::Yes)->text(), box.button(QMessageBox::No)->text()};
}

TEST_F(Shell, StartReachesTheProductPageAndNextStoresTheChosenFolder)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    // The chosen folder lacks the product name; Next appends it and creates that folder, as the
    // target below shows.
    const QString chosen = path("home") + QStringLiteral("/Products");
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        const protocol::CDownloaderInfo& info = application.DownloaderInfo();
        EXPECT_EQ(info.FileListStatus.load(), protocol::StatusDone);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Demo Studio 2025 - Download"));
        ASSERT_EQ(dialog.sheet()->PageCount(), 3);
        ASSERT_EQ(dialog.sheet()->ActiveIndex(), 1);
        ui::CPageProductinfo* page = dialog.productPage();
        EXPECT_TRUE(page->nextButton()->isVisible());
        EXPECT_TRUE(page->nextButton()->isEnabled());
        EXPECT_TRUE(page->pathEdit()->isVisible());
        EXPECT_TRUE(page->pathLabel()->isVisible());
        EXPECT_FALSE(page->progressBar()->isVisible());
        // The desktop with the product's folder is offered first.
        EXPECT_EQ(page->pathEdit()->text(), path("home") + QStringLiteral("/Desktop/Demo Studio 2025/"));

        page->pathEdit()->setText(chosen);
        page->nextButton()->click();
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
    });
    // The answerer records the text key of every box that opened, so an empty list means no box
    // appeared during the run.
    EXPECT_TRUE(boxes.keys().isEmpty()) << boxes.keys().join(u',').toStdString();
    const QString target = chosen + QStringLiteral("/Demo Studio 2025/");
    EXPECT_TRUE(QFileInfo(target).isDir());
    EXPECT_EQ(application.Settings().GetTargetPath(), target);
    // A new start finds the folder in the settings file of the order.
    protocol::CDownloaderStorage stored;
    ASSERT_TRUE(stored.Load(application.Settings().SettingsPath));
    EXPECT_EQ(stored.TargetPath, target);
    EXPECT_TRUE(application.Settings().SettingsPath.startsWith(settingsFolder()));
}

TEST_F(Shell, NextAsksAboutAnEarlierInstallationUnlessTheFolderCanBeResumed)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QString target = path("home") + QStringLiteral("/Old/Demo Studio 2025/");
    ASSERT_TRUE(QDir().mkpath(target));
    // A file of the list, in other letters' case.
    ASSERT_TRUE(dlm::test::writeFile(target + QStringLiteral("demostudio-CONTENT.BIN"), "x"));

    MessageBoxAnswerer boxes(QMessageBox::No);
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        ui::CPageProductinfo* page = dialog.productPage();
        page->pathEdit()->setText(path("home") + QStringLiteral("/Old"));

        page->nextButton()->click();   // No: stays
        ASSERT_TRUE(ChoiceAnswered(*page));
        ASSERT_EQ(boxes.keys(), QStringList{"T_PageProductInfo_MsgBox_QuestionFoundInstallation"});
        EXPECT_EQ(boxes.seen().first().icon, QMessageBox::Question);
        EXPECT_TRUE(boxes.seen().first().text.contains(target));
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 1);
        EXPECT_TRUE(application.Settings().GetTargetPath().isEmpty());
        EXPECT_TRUE(page->nextButton()->isEnabled());

        // Changing the answer for this key to Yes lets the second click move on to page 2 and
        // store the target.
        boxes.answer(QStringLiteral("T_PageProductInfo_MsgBox_QuestionFoundInstallation"), QMessageBox::Yes);
        page->nextButton()->click();   // Yes: goes on
        ASSERT_TRUE(ChoiceAnswered(*page));
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
        EXPECT_EQ(application.Settings().GetTargetPath(), target);
    });

    // The same folder holding resume records: no question.
    WriteResumeRecord(target);
    MessageBoxAnswerer quiet(QMessageBox::No);
    app::CKZWApp again(OptionsFor(server.baseUrl()));
    RunApp(again, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, again));
        // The stored folder holds records: the run resumes on the download page.
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
        // The page is switched back and the directory choice revealed by hand, so Next is clicked
        // on the same folder. Because it holds records, no question comes.
        dialog.sheet()->SetActivePage(1);
        dialog.productPage()->RevealDirectoryChoice();
        dialog.productPage()->pathEdit()->setText(target);
        dialog.productPage()->nextButton()->click();
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
    });
    EXPECT_TRUE(quiet.keys().isEmpty()) << quiet.keys().join(u',').toStdString();
}

TEST_F(Shell, AFolderThatCannotBeCreatedShowsItsMessageAndStays)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    ASSERT_TRUE(dlm::test::writeFile(path("home") + QStringLiteral("/plainfile"), "x"));
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        ui::CPageProductinfo* page = dialog.productPage();
        // The three entries are a path below a plain file, a relative path and an empty text. Each
        // must open the same information box and leave the window on page 1.
        for (const QString& typed : {path("home") + QStringLiteral("/plainfile/below"), QStringLiteral("relative/folder"),
                                     QString()}) {
            page->pathEdit()->setText(typed);
            page->nextButton()->click();
            ASSERT_TRUE(ChoiceAnswered(*page));
            EXPECT_EQ(dialog.sheet()->ActiveIndex(), 1) << typed.toStdString();
        }
    });
    EXPECT_EQ(boxes.keys(), QStringList(3, QStringLiteral("T_PageProductInfo_MsgBox_ErrorCreatingTargetDirectory")));
    for (const auto& box : boxes.seen())
        EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_TRUE(application.Settings().GetTargetPath().isEmpty());
}

struct FailureCase {
    const char* name;
    // The faults are passed to DemoServer as its command-line arguments.
    QStringList faults;
    const char* key;
    int activePage;       // where the window was when the message came
    const char* reason;   // the message's second line says what failed
};

// Lets gtest print a case by its name alone instead of dumping its fields.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ShellFailure : public dlm::test::ShellFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ShellFailure, EndsWithItsMessageAndAClose)
{
    const FailureCase& c = GetParam();
    dlm::test::DemoServer server(c.faults);
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    // Answering Close ends the run, so the body only waits for the dialog to be hidden.
    boxes.answer(QLatin1String(c.key), QMessageBox::Close);
    int pageAtMessage = -1;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    // The page is sampled when the box opens. dialog() is checked because a box can open before
    // the dialog exists.
    boxes.onOpen([&](QMessageBox&) {
        if (auto* dialog = application.dialog())
            pageAtMessage = dialog->sheet()->ActiveIndex();
    });
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        EXPECT_TRUE(waitUntil([&] { return !dialog.isVisible(); }, std::chrono::seconds(60)));
    });
    EXPECT_EQ(boxes.keys(), QStringList{QLatin1String(c.key)});
    if (!boxes.seen().isEmpty()) {
        EXPECT_EQ(boxes.seen().first().icon, QMessageBox::Critical);
        // %host% becomes the server's host:port, because the HTTP 500 reason names the host it
        // came from.
        const QString reason = QString::fromLatin1(c.reason).replace(QStringLiteral("%host%"),
                                                                      QUrl(server.baseUrl()).authority());
        EXPECT_TRUE(boxes.seen().first().text.endsWith(reason)) << qPrintable(boxes.seen().first().text);
    }
    EXPECT_EQ(pageAtMessage, c.activePage);
    // However the fault showed, the run must stop short of StateCompleted.
    EXPECT_LT(application.DownloaderInfo().DialogState.load(), ui::StateCompleted);
    // The close saved the settings, so the next start sees them.
    EXPECT_TRUE(QFileInfo::exists(application.Settings().SettingsPath));
}

// Step-1 faults show on page 0 with the initialisation key. Step-2 faults come after the product
// page is reached, on page 1, with the order-id key. The no_reseller_name case only requires the
// text to end with a full stop. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    ServerFaults, ShellFailure,
    ::testing::Values(
        FailureCase{"not_xml", {"--fault", "reply-not-xml:step1"}, "T_MsgBox_ErrorInitialization", 0,
                    "\n\nThe server's answer could not be read."},
        FailureCase{"garbage", {"--fault", "reply-garbage:step1"}, "T_MsgBox_ErrorInitialization", 0,
                    "\n\nThe server's answer could not be read."},
        FailureCase{"status_error", {"--fault", "status-error:step1"}, "T_MsgBox_ErrorInitialization", 0,
                    "\n\nThe server refused this order: The transaction server is out of service (injected fault)."},
        FailureCase{"no_product_name", {"--fault", "no-product-name"}, "T_MsgBox_ErrorInitialization", 0,
                    "\n\nThe order has no product."},
        FailureCase{"no_reseller_name", {"--fault", "no-reseller-name"}, "T_MsgBox_ErrorInitialization", 0, "."},
        FailureCase{"http_500", {"--fault", "http500:dlmgr_step1.php"}, "T_MsgBox_ErrorInitialization", 0,
                    "\n\nThe server could not be reached: HTTP status 500 from %host%."},
        FailureCase{"list_garbage", {"--fault", "reply-garbage:step2"}, "T_MsgBox_ErrorNoOrderId", 1,
                    "\n\nThe server's answer could not be read."},
        FailureCase{"list_not_xml", {"--fault", "reply-not-xml:step2"}, "T_MsgBox_ErrorNoOrderId", 1,
                    "\n\nThe server's answer could not be read."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Shell, AServerThatDoesNotListenSaysSoAndRetryAsksItAgain)
{
    MessageBoxAnswerer boxes;
    const QString key = QStringLiteral("T_MsgBox_ErrorInitialization");
    // The first box is answered Retry, which must make the program ask the server again; the
    // counter turns the second box's answer into Close.
    boxes.answer(key, QMessageBox::Retry);
    // The second box is answered Close.
    int opened = 0;
    boxes.onOpen([&](QMessageBox&) {
        if (++opened == 2)
            boxes.answer(key, QMessageBox::Close);
    });
    app::CKZWApp application(OptionsFor(QStringLiteral("http://127.0.0.1:9/")));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        EXPECT_TRUE(waitUntil([&] { return !dialog.isVisible(); }, std::chrono::seconds(60)));
    });
    // The callback is cleared before the checks, so it cannot run again afterwards.
    boxes.onOpen({});
    ASSERT_EQ(boxes.keys(), QStringList({key, key}));
    // The second line carries the request's own words.
    EXPECT_TRUE(boxes.seen().first().text.contains("\n\nThe server could not be reached: Failed to connect to 127.0.0.1 port 9"))
        << qPrintable(boxes.seen().first().text);
    EXPECT_LT(application.DownloaderInfo().DialogState.load(), ui::StateCompleted);
}

TEST_F(Shell, WithoutAnOrderTokenTheOrderIdMessageClosesTheWindowAndNothingIsWritten)
{
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(QStringLiteral("http://127.0.0.1:9/")));
    // With an empty token no request is made, so InitStatus stays StatusNotStarted and no settings
    // folder is created.
    application.SetOrderTokenSource([] { return QString(); });
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        EXPECT_TRUE(waitUntil([&] { return !dialog.isVisible(); }));
    });
    EXPECT_EQ(boxes.keys(), QStringList{"T_MsgBox_ErrorNoOrderId"});
    EXPECT_EQ(application.DownloaderInfo().InitStatus.load(), protocol::StatusNotStarted);
    EXPECT_FALSE(QFileInfo::exists(settingsFolder()));
}

TEST_F(Shell, TheFlowWaitsForItsOpenQuestionAndTheWindowKeepsPainting)
{
    dlm::test::DemoServer server({"--fault", "status-error:step1"});
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    bool askingWhileOpen = false;
    int stageWhileOpen = -1;
    bool repaintedWhileOpen = false;
    // Counts what is painted in the dialog's window (its children cover it
    // whole) while the box is open: no loop of the box may hold it.
    struct PaintCounter : QObject {
        QWidget* window = nullptr;
        int paints = 0;
        bool eventFilter(QObject* receiver, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && receiver->isWidgetType()
                && static_cast<QWidget*>(receiver)->window() == window)
                ++paints;
            return false;
        }
    } counter;
    boxes.answer(QStringLiteral("T_MsgBox_ErrorInitialization"), QMessageBox::Close);
    // hold(true) keeps the box open until it is released, so the timer below can sample the
    // program while the question stands.
    boxes.hold(true);
    int opened = 0;
    boxes.onOpen([&](QMessageBox&) {
        if (++opened > 1) {   // a second box: the flow went on past its question; let them all go
            boxes.hold(false);
            return;
        }
        ui::CKZWDlg* dialog = application.dialog();
        counter.window = dialog;
        qApp->installEventFilter(&counter);
        dialog->update();
        // The flow's polls keep coming while the box stands; none may move it on.
        QTimer::singleShot(400, &boxes, [&] {
            askingWhileOpen = application.dialog()->flow()->IsAsking();
            stageWhileOpen = application.DownloaderInfo().DialogState.load();
            repaintedWhileOpen = counter.paints > 0;
            qApp->removeEventFilter(&counter);
            boxes.hold(false);
        });
    });
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        EXPECT_TRUE(waitUntil([&] { return !dialog.isVisible(); }, std::chrono::seconds(60)));
    });
    EXPECT_TRUE(askingWhileOpen);
    // The stage must still be StateInitializing, showing that the polls did not move the flow on
    // while the question was open.
    EXPECT_EQ(stageWhileOpen, ui::StateInitializing);
    EXPECT_TRUE(repaintedWhileOpen);
    EXPECT_EQ(boxes.keys(), QStringList{"T_MsgBox_ErrorInitialization"});
}

TEST_F(Shell, TheStoredFolderWithResumeRecordsGoesStraightToTheDownloadPage)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QString target = path("home") + QStringLiteral("/Resume/");
    ASSERT_TRUE(QDir().mkpath(target));
    WriteResumeRecord(target);
    // The settings file an interrupted run left behind.
    protocol::CDownloaderStorage previous;
    previous.SettingsDirectory = settingsFolder();
    // The file is named from the built-in token, which is the name the application loads at start
    // in this build.
    previous.SettingsPath = settingsFolder() + protocol::CDownloaderStorage::SettingsFileName(QStringLiteral(DLM_BUILTIN_TOKEN));
    previous.TargetPath = target;
    ASSERT_TRUE(QDir().mkpath(settingsFolder()));
    ASSERT_TRUE(previous.Save(previous.SettingsPath));

    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
        EXPECT_FALSE(dialog.productPage()->nextButton()->isVisible());
    });
    EXPECT_TRUE(boxes.keys().isEmpty());

    // Without records the same settings lead to the directory choice.
    QFile::remove(engine::MetaFilePath(target, 1));
    app::CKZWApp again(OptionsFor(server.baseUrl()));
    RunApp(again, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, again));
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 1);
        EXPECT_EQ(dialog.productPage()->pathEdit()->text(), target);
    });
}

TEST_F(Shell, AGermanInterfaceGetsGermanTextsAndAsksTheServerInGerman)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    // de-AT counts as German. The second run shows that only the first preference is used: fr-FR
    // followed by de-DE gives EN, not DE.
    app::CKZWApp application(OptionsFor(server.baseUrl(), {"de-AT", "en-US"}));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        EXPECT_EQ(application.ProductLanguage(), QStringLiteral("DE"));
        EXPECT_EQ(core::GetText(QStringLiteral("T_PageInitialization_lblInformation")),
                  QStringLiteral("Der Downloadmanager wird initialisiert..."));
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        EXPECT_EQ(dialog.productPage()->nextButton()->text(), QStringLiteral("Weiter..."));
        EXPECT_EQ(dialog.productPage()->pathLabel()->text(), QStringLiteral("Installationsverzeichnis:"));
        // The server answered in the language it was asked in.
        EXPECT_TRUE(application.DownloaderInfo().IntroText.startsWith(QStringLiteral("Vielen Dank")));
        // Qt's own texts follow, from the catalogue the program carries.
        EXPECT_TRUE(ui::InstalledQtTranslation().startsWith(QStringLiteral(":/qt-translations/")))
            << ui::InstalledQtTranslation().toStdString();
        EXPECT_EQ(StandardButtonTexts(), (QStringList{"&Ja", "&Nein"}));
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Directory:"), QStringLiteral("Verzeichnis:"));
    });
    app::CKZWApp english(OptionsFor(server.baseUrl(), {"fr-FR", "de-DE"}));
    // OnStart and OnExit without a window are enough to load the language table and Qt's
    // translations, and to see English buttons replace the German ones.
    english.OnStart();
    EXPECT_EQ(english.ProductLanguage(), QStringLiteral("EN"));
    EXPECT_EQ(core::GetText(QStringLiteral("T_PageProductInfo_btnNext")), QStringLiteral("Next..."));
    EXPECT_EQ(StandardButtonTexts(), (QStringList{"&Yes", "&No"})) << "an English table gets English buttons";
    english.OnExit();
}

TEST_F(Shell, ServerTextsAreShownAsPlainText)
{
    dlm::test::DemoServer server({"--catalog", "hostile"});
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        // The hostile title also carries a C1 control and a right-to-left override.
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral(u"Hostile %s%n <title>\u0085\u202Egnp.exe"));
        ui::kit::CMarkupStatic* label = dialog.productPage()->informationLabel();
        ASSERT_NE(label->element(), nullptr) << "the introduction must stay well-formed markup";
        auto* line = label->element()->FindName(QStringLiteral("TextLine"));
        ASSERT_NE(line, nullptr);
        // The injected tags appear inside the line's shown text rather than as elements of the
        // markup.
        EXPECT_TRUE(line->ShownText(label->context()).contains(QStringLiteral("</TextBlock><Bold>injected</Bold> %s")));
    });
}

// A catalog of one small product whose server names a newer program version.
QString WriteNewerVersionCatalog(const QString& folder, const QString& version)
{
    // The catalog lists the built-in token as its order, a 1000-byte small.bin as its only file,
    // and the given application version. The folder is returned so it can be passed as --catalog.
    QDir().mkpath(folder);
    dlm::test::writeFile(folder + QStringLiteral("/small.bin"), QByteArray(1000, 'a'));
    const QString product = QStringLiteral(R"({"orders": ["%1"], "name": "Small Tool", "applicationversion": "%2",
        "applicationtitle": "Small Tool", "introtext": "Hello. ", "reseller": {"name": "Shop"},
        "files": [{"source": "small.bin"}]})")
                                .arg(QStringLiteral(DLM_BUILTIN_TOKEN), version);
    dlm::test::writeFile(folder + QStringLiteral("/small.json"), product.toUtf8());
    return folder;
}

TEST_F(Shell, ANewerServerVersionShowsTheUpdateNoticeOnTheProductPageAndTheRunGoesOn)
{
    // The catalog names version 1.4, and the test expects the update notice.
    dlm::test::DemoServer server({"--catalog", WriteNewerVersionCatalog(path("catalog"), QStringLiteral("1.4"))});
    ASSERT_TRUE(server.isRunning()) << server.standardError().toStdString();
    MessageBoxAnswerer boxes;
    int pageAtNotice = -1;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    boxes.onOpen([&](QMessageBox&) { pageAtNotice = application.dialog()->sheet()->ActiveIndex(); });
    RunApp(application, [&](ui::CKZWDlg& dialog) { EXPECT_TRUE(ReachedDirectoryChoice(dialog, application)); });
    EXPECT_EQ(boxes.keys(), QStringList{"T_MsgBox_UpdateNotification"});
    ASSERT_FALSE(boxes.seen().isEmpty());
    EXPECT_EQ(boxes.seen().first().icon, QMessageBox::Information);
    // The notice opens on the product page (index 1), and the run still reaches the directory
    // choice.
    EXPECT_EQ(pageAtNotice, 1);
}

// The folder holds a downloaded file plus a resume record. The delete list names a file outside
// the settings folder both directly and through "..". The completed run must remove only the
// record and the settings folder.
TEST_F(Shell, ACompletedRunRemovesExactlyItsWorkingFiles)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QString target = path("home") + QStringLiteral("/Done/");
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(dlm::test::writeFile(target + QStringLiteral("DemoStudio-Content.bin"), "downloaded"));
    WriteResumeRecord(target);
    // A file outside the settings folder that a forged settings file names.
    const QString victim = path("home") + QStringLiteral("/victim.dlm");
    ASSERT_TRUE(dlm::test::writeFile(victim, "keep me"));

    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    QStringList selfRemovals;
    bool lockFreeAtSelfRemoval = false;
    application.SetSelfRemoval([&](const QString& folder) {
        selfRemovals << folder;
        // A new instance with the same token comes up First, which shows that the running instance
        // had released its lock before the self-removal callback ran.
        app::CSingleInstance next(QStringLiteral(DLM_BUILTIN_TOKEN));
        lockFreeAtSelfRemoval = next.Start({}, 0) == app::CSingleInstance::Outcome::First;
        return true;
    });
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        dialog.productPage()->pathEdit()->setText(target);
        application.Settings().SetTargetPath(target);
        application.Settings().ArrayDeleteFiles << victim;
        application.AddFileToDeleteList(victim);
        application.AddFileToDeleteList(settingsFolder() + QStringLiteral("../home/victim.dlm"));
    }, [&] {
        // The download page marks the run completed before the window closes.
        application.DownloaderInfo().DialogState = ui::StateCompleted;
    });
    EXPECT_EQ(FilesBelow(target), QStringList{"DemoStudio-Content.bin"});
    EXPECT_FALSE(QFileInfo::exists(settingsFolder()));
    EXPECT_TRUE(QFileInfo::exists(victim));
    EXPECT_EQ(dlm::test::readFile(victim), QByteArray("keep me"));
    // Then, with the instance released, the self-removal.
    EXPECT_EQ(selfRemovals, QStringList{settingsFolder()});
    EXPECT_TRUE(lockFreeAtSelfRemoval);
}

TEST_F(Shell, AnEndedButUnfinishedRunKeepsEverythingForTheNextStart)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QString target = path("home") + QStringLiteral("/Half/");
    ASSERT_TRUE(QDir().mkpath(target));
    WriteResumeRecord(target);
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    bool selfRemoval = false;
    // The assignment yields true, and also records that the callback ran.
    application.SetSelfRemoval([&](const QString&) { return selfRemoval = true; });
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        application.Settings().SetTargetPath(target);
    });
    // Without StateCompleted the exit routine keeps the records and the settings file, and it
    // never calls the self-removal.
    EXPECT_FALSE(selfRemoval);
    EXPECT_TRUE(QFileInfo::exists(engine::MetaFilePath(target, 1)));
    EXPECT_TRUE(QFileInfo::exists(application.Settings().SettingsPath));
}

TEST_F(Shell, AForgedSettingsFileNeverSteersWhereTheProgramWrites)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QString victim = path("home") + QStringLiteral("/important.txt");
    ASSERT_TRUE(dlm::test::writeFile(victim, "precious"));
    protocol::CDownloaderStorage forged;
    const QString own = settingsFolder() + protocol::CDownloaderStorage::SettingsFileName(QStringLiteral(DLM_BUILTIN_TOKEN));
    // The forged file names an outside file as its settings path and home as its folder, yet the
    // program still writes and deletes only at its own file's path.
    forged.SettingsPath = victim;
    forged.SettingsDirectory = path("home") + QLatin1Char('/');
    ASSERT_TRUE(QDir().mkpath(settingsFolder()));
    ASSERT_TRUE(forged.Save(own));

    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    application.SetSelfRemoval([](const QString&) { return true; });
    RunApp(application, [&](ui::CKZWDlg& dialog) { ASSERT_TRUE(ReachedDirectoryChoice(dialog, application)); },
           [&] { application.DownloaderInfo().DialogState = ui::StateCompleted; });
    EXPECT_EQ(dlm::test::readFile(victim), QByteArray("precious"));
    EXPECT_FALSE(QFileInfo::exists(own));
}

TEST_F(Shell, ATruncatedOrForeignSettingsFileStartsWithEmptySettings)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QString own = settingsFolder() + protocol::CDownloaderStorage::SettingsFileName(QStringLiteral(DLM_BUILTIN_TOKEN));
    ASSERT_TRUE(QDir().mkpath(settingsFolder()));
    // The three files are raw bytes, a foreign text and an empty file. Each starts on page 1 with
    // no box, and after the run each holds settings that load again.
    for (const QByteArray& content : {QByteArray("\x01\x02\x03", 3), QByteArray("<xml>"), QByteArray()}) {
        ASSERT_TRUE(dlm::test::writeFile(own, content));
        MessageBoxAnswerer boxes;
        app::CKZWApp application(OptionsFor(server.baseUrl()));
        RunApp(application, [&](ui::CKZWDlg& dialog) {
            ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
            EXPECT_EQ(dialog.sheet()->ActiveIndex(), 1);
        });
        EXPECT_TRUE(boxes.keys().isEmpty());
        protocol::CDownloaderStorage rewritten;
        EXPECT_TRUE(rewritten.Load(own));
    }
}

TEST_F(Shell, MinimisingShowsTheCaptionWithItsSuffixAndRestoringShowsItAlone)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(dialog, application));
        const QString title = QStringLiteral("Demo Studio 2025 - Download");
        // The suffix shows while the window is minimised, and RefreshCaption(false) reapplies it.
        // Restoring the window clears both the suffix and the title's tail.
        dialog.CaptionSuffix = QStringLiteral(" - 42 %");
        dialog.showMinimized();
        ASSERT_TRUE(waitUntil([&] { return dialog.isMinimized(); }, std::chrono::seconds(5)));
        EXPECT_EQ(dialog.windowTitle(), title + QStringLiteral(" - 42 %"));
        dialog.CaptionSuffix = QStringLiteral(" - 43 %");
        dialog.RefreshCaption(false);
        EXPECT_EQ(dialog.windowTitle(), title + QStringLiteral(" - 43 %"));
        dialog.showNormal();
        ASSERT_TRUE(waitUntil([&] { return !dialog.isMinimized(); }, std::chrono::seconds(5)));
        EXPECT_EQ(dialog.windowTitle(), title);
        EXPECT_TRUE(dialog.CaptionSuffix.isEmpty());
    });
}

} // namespace

TEST_F(Shell, AnUnattendedRunCompletesWithoutMakingAWidget)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    app::CKZWApp::Options options = OptionsFor(server.baseUrl());
    // The UnattendedOptions give the target's parent folder; the run creates the product folder
    // below it itself.
    options.unattended = ui::UnattendedOptions{path("home") + QStringLiteral("/Unattended"), false, false};
    app::CKZWApp application(options);
    QStringList selfRemovals;
    application.SetSelfRemoval([&](const QString& folder) {
        selfRemovals << folder;
        return true;
    });
    // Whatever other tests of this process left behind is not this run's.
    const QWidgetList before = QApplication::allWidgets();
    QStringList made;
    int looks = 0;
    QTimer watch;
    // Every 5 ms the timer records the class names of widgets absent from the list taken before
    // the run. Run turns the event loop, so these ticks sample the whole run.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        ++looks;
        for (QWidget* widget : QApplication::allWidgets())
            if (!before.contains(widget) && !made.contains(QLatin1String(widget->metaObject()->className())))
                made << QLatin1String(widget->metaObject()->className());
    });
    watch.start(5);
    EXPECT_EQ(application.Run(), ui::ExitCompleted);
    watch.stop();
    // More than 20 looks means the watch sampled the run while it was in progress, not only after
    // it ended.
    EXPECT_GT(looks, 20);   // the watch saw the run, not only its end
    EXPECT_TRUE(made.isEmpty()) << made.join(u',').toStdString();
    EXPECT_EQ(application.DownloaderInfo().DialogState.load(), ui::StateCompleted);
    const QString target = path("home") + QStringLiteral("/Unattended/Demo Studio 2025/");
    EXPECT_FALSE(FilesBelow(target).isEmpty());
    EXPECT_EQ(selfRemovals, QStringList{settingsFolder()});
}
