// What a customer meets on the way to the download: the folder field that
// shows where the files go, the keyboard, the window on a small screen, the
// free-space question and the first page while the download servers are
// checked. Against the reference server, offscreen.
#include "ShellFixture.h"

#include "run/OrderFlow.h"

#include "../support/TestSupport.h"
#include "../ui/MessageBoxAnswerer.h"
#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "ui/downloadlist/DownloadListView.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/kit/ScreenFit.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/PageInitialization.h"
#include "ui/pages/PageProductinfo.h"
#include "ui/Unattended.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

using namespace dlm;
using dlm::test::MessageBoxAnswerer;
using dlm::test::waitUntil;

namespace {

// The product's name, which the tests expect as the last folder of every target path.
constexpr char Product[] = "Demo Studio 2025";

class CustomerView : public dlm::test::ShellFixture {};

// True once the flow's record reaches the stage where the customer chooses a folder; 30 seconds
// covers start-up and the list request against the server.
bool ReachedDirectoryChoice(app::CKZWApp& application)
{
    return waitUntil([&] { return application.DownloaderInfo().DialogState.load() >= ui::StatePagesInCharge; },
                     std::chrono::seconds(30));
}

// The widgets that take the focus one after another from `start` on, as Tab
// moves it, until it comes back.
QList<QWidget*> TabWalk(QWidget* start)
{
    QList<QWidget*> walk;
    // Key clicks move focus only in the active window; if the window does not become active in
    // time, the empty walk makes the caller's comparison fail.
    QApplication::setActiveWindow(start->window());
    if (!QTest::qWaitForWindowActive(start->window()))
        return walk;
    start->setFocus(Qt::TabFocusReason);
    // At most ten steps, so a chain that never returns to start still ends; the walk also stops
    // when no widget holds the focus.
    for (int i = 0; i < 10 && QApplication::focusWidget(); ++i) {
        walk << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Checked after the Tab, so start is listed once: a chain of field, button and Next gives
        // exactly those three.
        if (QApplication::focusWidget() == start)
            break;
    }
    return walk;
}

// Every visible control of `page` lies inside it.
QStringList ControlsOutside(QWidget& page)
{
    QStringList outside;
    // Only direct children are checked and hidden ones are skipped; each one that sticks out of
    // the page's own rect is named by class and object name for the failure message.
    for (QWidget* control : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!control->isHidden() && !page.rect().contains(control->geometry()))
            outside << control->metaObject()->className() + QStringLiteral(" ") + control->objectName();
    return outside;
}

} // namespace

TEST_F(CustomerView, TheFolderFieldShowsWhereTheFilesGoAndEnterInItIsNext)
{
    // Slow mirrors: the download is still running when the page is walked.
    dlm::test::DemoServer server({"--fault", "rate:20000"});
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    // Closing the window while files download asks the abort question; Yes lets the reject at the
    // end of RunApp finish the run.
    boxes.answer(QStringLiteral("T_PageDownload_MsgBox_DownloadAbortQuestion"), QMessageBox::Yes);
    // An existing folder, which the fake folder chooser below returns.
    const QString apps = path("home") + QStringLiteral("/Apps");
    ASSERT_TRUE(QDir().mkpath(apps));
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(application));
        ui::CPageProductinfo* page = dialog.productPage();
        ui::kit::CBrowseEdit* field = page->pathEdit();
        // The offered folder already ends in the product's folder: nothing to add.
        EXPECT_TRUE(field->text().endsWith(QStringLiteral("/Desktop/Demo Studio 2025/")));
        EXPECT_TRUE(page->destinationLabel()->isHidden());

        // Typed without it, the page says where the files go.
        field->setText(path("home") + QStringLiteral("/Products"));
        EXPECT_FALSE(page->destinationLabel()->isHidden());
        EXPECT_TRUE(page->destinationLabel()->toolTip().contains(
            path("home") + QStringLiteral("/Products/") + QLatin1String(Product) + QLatin1Char('/')));
        // The product's folder in lower case still counts, so the label hides again.
        field->setText(path("home") + QStringLiteral("/Products/demo studio 2025"));
        EXPECT_TRUE(page->destinationLabel()->isHidden()) << "the field says it itself";

        // A folder chosen in the dialog shows with the product's folder; the
        // dialog opened where the field's folder is (or would be made).
        QString startedAt;
        // Stands in for the folder dialog: it records the folder it was asked to start in and
        // picks apps, to which the field then adds the product's folder.
        field->SetFolderChooser([&](QWidget*, const QString&, const QString& start) {
            startedAt = start;
            return apps;
        });
        // The field names apps plus the product's folder; the dialog is expected to open at apps,
        // its parent.
        field->setText(apps + QStringLiteral("/") + QLatin1String(Product) + QStringLiteral("/"));
        field->Browse();
        EXPECT_EQ(startedAt, apps);
        EXPECT_EQ(field->text(), apps + QStringLiteral("/") + QLatin1String(Product) + QStringLiteral("/"));
        EXPECT_TRUE(page->destinationLabel()->isHidden());

        // Field, browse button and Next, round and round.
        const QList<QWidget*> walk = TabWalk(field->lineEdit());
        EXPECT_EQ(walk, (QList<QWidget*>{field->lineEdit(), field->browseButton(), page->nextButton()}));
        EXPECT_FALSE(field->browseButton()->accessibleName().isEmpty());
        EXPECT_EQ(page->pathLabel()->buddy(), field->lineEdit()) << "the field is named by its label";

        // Return in the field acts as Next: the sheet goes to index 2, the download page, and the
        // settings keep the chosen folder with its trailing slash.
        QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
        EXPECT_EQ(application.Settings().GetTargetPath(), apps + QStringLiteral("/") + QLatin1String(Product) + QStringLiteral("/"));

        // The download page: Play, Pause and Cancel are reached by Tab, the list too.
        ui::CPageDownload* downloads = dialog.downloadPage();
        for (QPushButton* button : {static_cast<QPushButton*>(downloads->playButton()),
                                    static_cast<QPushButton*>(downloads->pauseButton())}) {
            EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus) << button->objectName().toStdString();
            EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
        }
        // Follows the focus chain once, from the list round to the list, and keeps the page's
        // visible widgets that accept Tab, in chain order.
        QList<QWidget*> chain;
        for (QWidget* w = downloads->listView()->nextInFocusChain(); w != downloads->listView(); w = w->nextInFocusChain())
            if (downloads->isAncestorOf(w) && !w->isHidden() && (w->focusPolicy() & Qt::TabFocus))
                chain << w;
        EXPECT_EQ(chain, (QList<QWidget*>{downloads->playButton(), downloads->pauseButton(), downloads->cancelButton()}));
        // Waits until the download runs, so the walk below meets its running state: Pause on and
        // Play off.
        ASSERT_TRUE(waitUntil([&] { return downloads->pauseButton()->isEnabled(); }));
        // From Cancel, Tab wraps to the list and then Pause; Play is absent because a disabled
        // widget takes no focus.
        const QList<QWidget*> pageWalk = TabWalk(downloads->cancelButton());
        EXPECT_EQ(pageWalk, (QList<QWidget*>{downloads->cancelButton(), downloads->listView(), downloads->pauseButton()}))
            << "Play is off while the files download";
    });
}

TEST_F(CustomerView, TooLittleFreeSpaceAsksAndTheCustomerChooses)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    const QString key = QStringLiteral("T_PageProductInfo_MsgBox_NotEnoughSpace");
    boxes.answer(QStringLiteral("T_PageDownload_MsgBox_DownloadAbortQuestion"), QMessageBox::Yes);
    QStringList buttonTexts;
    // When the free-space box opens, its Yes, No and default button texts are recorded for the
    // check further down.
    boxes.onOpen([&](QMessageBox& box) {
        if (box.objectName() == key)
            buttonTexts = {box.button(QMessageBox::Yes)->text(), box.button(QMessageBox::No)->text(),
                           box.defaultButton()->text()};
    });
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(ReachedDirectoryChoice(application));
        ui::CPageProductinfo* page = dialog.productPage();
        // One tebibyte until a step sets another value; the lambda reads free at each call, so
        // each assignment below changes what the flow sees.
        std::int64_t free = 1LL << 40;
        // The flow asks this probe for a folder's free space instead of the disk.
        dialog.flow()->SetFreeSpaceProbe([&](const QString&) { return free; });
        int browsed = 0;
        // Counts how often the folder dialog is opened and picks no folder.
        page->pathEdit()->SetFolderChooser([&](QWidget*, const QString&, const QString&) {
            ++browsed;
            return QString();
        });
        page->pathEdit()->setText(path("home") + QStringLiteral("/Roomy"));

        // Room enough: no question.
        free = application.DownloaderInfo().FileList->TotalSize * 2;
        page->nextButton()->click();
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
        EXPECT_TRUE(boxes.keys().isEmpty());
        dialog.sheet()->SetActivePage(1);

        // Too little: the customer picks another folder, the dialog opens.
        free = 500;
        boxes.answer(key, QMessageBox::No);
        page->nextButton()->click();
        ASSERT_TRUE(ChoiceAnswered(*page));
        ASSERT_EQ(boxes.keys(), QStringList{key});
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 1);
        EXPECT_TRUE(waitUntil([&] { return browsed == 1; }));
        EXPECT_TRUE(page->nextButton()->isEnabled());
        EXPECT_EQ(boxes.seen().first().icon, QMessageBox::Warning);
        // The box gives the free space as "500.0 Byte" and the folder with a trailing slash added.
        EXPECT_TRUE(boxes.seen().first().text.contains(QStringLiteral("500.0 Byte"))) << boxes.seen().first().text.toStdString();
        EXPECT_TRUE(boxes.seen().first().text.contains(path("home") + QStringLiteral("/Roomy/")));
        // The third text is the default button's and matches No, so Enter alone does not start the
        // download.
        EXPECT_EQ(buttonTexts, (QStringList{"Download anyway", "Choose another directory", "Choose another directory"}));

        // Or goes on anyway.
        boxes.answer(key, QMessageBox::Yes);
        page->nextButton()->click();
        ASSERT_TRUE(ChoiceAnswered(*page));
        EXPECT_EQ(boxes.keys(), (QStringList{key, key}));
        EXPECT_EQ(dialog.sheet()->ActiveIndex(), 2);
    });
}

TEST_F(CustomerView, TheFirstPageSaysThatItChecksTheDownloadServers)
{
    // The loadcheck-hang fault keeps the server checks from finishing, so the flow waits at
    // StateListRequested long enough to read the second text.
    dlm::test::DemoServer server({"--fault", "loadcheck-hang"});
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    // German interface, so both compared texts are the German ones.
    app::CKZWApp application(OptionsFor(server.baseUrl(), {"de-DE"}));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ui::CPageInitialization* page = dialog.initializationPage();
        // Reads the element named TextLine from the label's markup and its text as shown; empty
        // while the label has no markup or no such element.
        const auto shown = [&] {
            auto* line = page->informationLabel()->element() ? page->informationLabel()->element()->FindName(QStringLiteral("TextLine"))
                                                              : nullptr;
            return line ? line->ShownText(page->informationLabel()->context()) : QString();
        };
        EXPECT_EQ(shown(), QStringLiteral("Der Downloadmanager wird initialisiert..."));
        ASSERT_TRUE(waitUntil([&] { return application.DownloaderInfo().DialogState.load() == ui::StateListRequested; }));
        EXPECT_EQ(dialog.sheet()->ActivePage(), page) << "still the first page while the checks run";
        EXPECT_EQ(shown(), QStringLiteral("Die Downloadserver werden geprüft..."));
    });
}

TEST_F(CustomerView, TheWindowFitsTheAvailableAreaAndOffersNoMaximize)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    MessageBoxAnswerer boxes;
    boxes.answer(QStringLiteral("T_PageDownload_MsgBox_DownloadAbortQuestion"), QMessageBox::Yes);
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        // The window has a fixed size, no maximize button and starts inside the screen's available
        // area.
        EXPECT_TRUE(dialog.windowFlags() & Qt::CustomizeWindowHint);
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);
        EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
        EXPECT_TRUE(dialog.screen()->availableGeometry().contains(dialog.frameGeometry()));
        ASSERT_TRUE(ReachedDirectoryChoice(application));
        dialog.productPage()->pathEdit()->setText(path("home") + QStringLiteral("/Small"));
        dialog.productPage()->nextButton()->click();
        ASSERT_EQ(dialog.sheet()->ActiveIndex(), 2);

        // 1280 x 900 at a scale factor of 2 leaves 640 x 450.
        auto* fit = dialog.findChild<ui::kit::CScreenFit*>();
        ASSERT_NE(fit, nullptr);
        const QRect small(0, 0, 640, 450);
        fit->FitInto(small);
        EXPECT_TRUE(small.contains(dialog.frameGeometry()));
        EXPECT_LT(dialog.width(), fit->wanted().width());
        // Each page is resized to the sheet and checked for visible controls that stick out of it.
        for (int i = 0; i < dialog.sheet()->PageCount(); ++i) {
            QWidget& page = *dialog.sheet()->Page(i);
            page.resize(dialog.sheet()->size());
            EXPECT_TRUE(ControlsOutside(page).isEmpty()) << i << ": " << ControlsOutside(page).join(u',').toStdString();
        }
        // The list took the difference and its columns still add up.
        ui::CDownloadListView* list = dialog.downloadPage()->listView();
        // The list narrowed to absorb the loss but kept a usable width between 250 and 400 pixels.
        EXPECT_LT(list->width(), 400);
        EXPECT_GT(list->width(), 250);
    });
}

TEST(UnattendedAnswers, EachQuestionGetsItsAnswerAndExitCode)
{
    using Kind = run::SQuestion::Kind;
    using run::Answer;
    struct Case {
        Kind kind;
        ui::UnattendedOptions options;
        Answer answer;
        int exitCode;
    };
    // The options are built by position: installer sets the second flag and overwrite the third,
    // and the first member stays default in each.
    const ui::UnattendedOptions plain;
    const ui::UnattendedOptions overwrite{{}, false, true};
    const ui::UnattendedOptions installer{{}, true, false};
    // An exit code of -1 is expected for the kinds whose answer goes on or ends without a failure;
    // the others name the exit constants of the unattended run.
    const Case cases[] = {
        // The box offers the safe choice by default; nobody is there to take it.
        {Kind::NotEnoughSpace, plain, Answer::Yes, -1},
        // Only whoever started the run may let the customer's files go.
        {Kind::FoundInstallation, plain, Answer::No, ui::ExitTargetHoldsFiles},
        {Kind::FoundInstallation, overwrite, Answer::Yes, -1},
        {Kind::RunInstallation, plain, Answer::No, -1},
        {Kind::RunInstallation, installer, Answer::Yes, -1},
        {Kind::CancelDownload, plain, Answer::No, -1},
        // Nobody is there to fix what failed: a run never retries on its own.
        {Kind::StartFailed, plain, Answer::Close, ui::ExitServerError},
        {Kind::ListFailed, plain, Answer::Close, ui::ExitServerError},
        {Kind::NoOrder, plain, Answer::Ok, ui::ExitServerError},
        {Kind::ListUnusable, plain, Answer::Ok, ui::ExitServerError},
        {Kind::FilesFailed, plain, Answer::Close, ui::ExitFileFailed},
        {Kind::DiskFull, plain, Answer::Ok, ui::ExitFileFailed},
        {Kind::WriteFailed, plain, Answer::Ok, ui::ExitFileFailed},
        {Kind::UnpackFailed, plain, Answer::Ok, ui::ExitFileFailed},
        {Kind::TargetUnusable, plain, Answer::Ok, ui::ExitTargetUnusable},
        {Kind::UpdateNotice, plain, Answer::Ok, -1},
        {Kind::Success, plain, Answer::Ok, -1},
        {Kind::InstallerFailed, plain, Answer::Ok, -1},
    };
    for (const Case& c : cases) {
        // Only the kind is set, so neither the answer nor the exit code may depend on the text,
        // arguments or reason.
        run::SQuestion question;
        question.kind = c.kind;
        // The kind's number labels a failing case, since the enum's names are not available at run
        // time.
        SCOPED_TRACE(int(c.kind));
        EXPECT_EQ(ui::CUnattendedRun::AnswerFor(question, c.options), c.answer);
        EXPECT_EQ(ui::CUnattendedRun::ExitCodeOf(question, c.options), c.exitCode);
    }
}
