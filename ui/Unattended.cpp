#include "ui/Unattended.h"

#include "protocol/DownloaderStorage.h"
#include "core/LanguageTable.h"
#include "core/PathHelpers.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/FormatSize.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "run/DownloadTargets.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/PageProductinfo.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace dlm::ui {

namespace {

const QLatin1String FoundInstallationKey("T_PageProductInfo_MsgBox_QuestionFoundInstallation");

// A question or notice is open (the main window itself is modal too).
bool BoxOpen()
{
    QWidget* modal = QApplication::activeModalWidget();
    return modal && qobject_cast<QMessageBox*>(modal);
}

} // namespace

CUnattendedRun::CUnattendedRun(IApplication& app, CKZWDlg& dialog, UnattendedOptions options, QObject* parent)
    : QObject(parent), m_app(app), m_dialog(dialog), m_options(std::move(options))
{
    qApp->installEventFilter(this);
    m_dialog.SetStepInterval(WindowStepMs);
    m_stepTimer.setInterval(RobotStepMs);
    connect(&m_stepTimer, &QTimer::timeout, this, &CUnattendedRun::Step);
    m_stepTimer.start();
    m_printTimer.setInterval(1000);
    connect(&m_printTimer, &QTimer::timeout, this, &CUnattendedRun::PrintProgress);
    m_printTimer.start();
}

CUnattendedRun::~CUnattendedRun()
{
    qApp->removeEventFilter(this);
    if (!m_finishing)
        PrintProgress();
}

int CUnattendedRun::ExitCodeOfBox(const QString& key, const UnattendedOptions& options)
{
    static const QStringList serverErrors = {"T_MsgBox_ErrorInitialization", "T_MsgBox_ErrorNoOrderId",
                                             "T_MsgBox_ErrorFileList"};
    static const QStringList fileErrors = {"T_PageDownload_MsgBox_ErrorDiskFull", "T_PageDownload_MsgBox_ErrorWriteFile",
                                           "T_PageDownload_MsgBox_ErrorUnpack", "T_PageDownload_MsgBox_FilesFailed"};
    static const QStringList targetErrors = {"T_PageProductInfo_MsgBox_ErrorCreatingTargetDirectory",
                                             "T_PageProductInfo_MsgBox_ErrorTargetRefused"};
    if (serverErrors.contains(key))
        return ExitServerError;
    if (fileErrors.contains(key))
        return ExitFileFailed;
    if (targetErrors.contains(key))
        return ExitTargetUnusable;
    if (key == FoundInstallationKey && !options.overwrite)
        return ExitTargetHoldsFiles;
    return -1;
}

int CUnattendedRun::AnswerFor(const QString& key, const QMessageBox& box, const UnattendedOptions& options)
{
    // Nobody is there to say whether the customer's files may go: only
    // whoever started the run can, with --overwrite.
    if (key == FoundInstallationKey)
        return options.overwrite ? QMessageBox::Yes : QMessageBox::No;
    // Whoever runs it unattended chose the folder: the download goes on, and
    // the box's text on standard error says that space may run out.
    if (key == QLatin1String("T_PageProductInfo_MsgBox_NotEnoughSpace"))
        return QMessageBox::Yes;
    if (key == QLatin1String("T_PageDownload_MsgBox_RunInstallation"))
        return options.runInstaller ? QMessageBox::Yes : QMessageBox::No;
    if (key == QLatin1String("T_PageDownload_MsgBox_DownloadAbortQuestion"))
        return QMessageBox::No;
    // Nobody is there to fix what failed: a run never retries on its own.
    if ((box.standardButtons() & QMessageBox::Retry) && (box.standardButtons() & QMessageBox::Close))
        return QMessageBox::Close;
    if (box.defaultButton())
        return box.standardButton(box.defaultButton());
    if (box.standardButtons() & QMessageBox::Ok)
        return QMessageBox::Ok;
    return QMessageBox::No;
}

bool CUnattendedRun::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show) {
        if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            const QString key = box->objectName();
            const int answer = AnswerFor(key, *box, m_options);
            std::fprintf(stderr, "message: %s\n", qPrintable(box->text().replace(QLatin1Char('\n'), QLatin1Char(' '))));
            const int exitCode = ExitCodeOfBox(key, m_options);
            if (exitCode == ExitTargetHoldsFiles)
                std::fprintf(stderr, "target: it holds files this program did not write; --overwrite lets the run replace them\n");
            std::fflush(stderr);
            // The code is set now: the answer may close the window before Finish runs.
            if (exitCode >= 0)
                m_app.SetExitCode(exitCode);
            QTimer::singleShot(0, box, [box, answer] { box->done(answer); });
            if (exitCode >= 0)
                QTimer::singleShot(0, this, [this, exitCode] { Finish(exitCode); });
            // The files are complete and the run ends as completed, but what
            // was asked for did not happen.
            if (key == QLatin1String("T_PageDownload_MsgBox_ErrorRunFile"))
                m_app.SetExitCode(ExitInstallerFailed);
        }
    }
    return QObject::eventFilter(watched, event);
}

void CUnattendedRun::Step()
{
    if (m_finishing)
        return;
    // The product page: the folder goes in as a person would type it.
    CPageProductinfo* product = m_dialog.productPage();
    if (!m_nextPressed && product && product->nextButton()->isVisible() && product->nextButton()->isEnabled()
        && !BoxOpen()) {
        m_nextPressed = true;
        std::printf("next: %s\n", qPrintable(m_options.target));
        std::fflush(stdout);
        product->pathEdit()->setText(m_options.target);
        product->nextButton()->click();
        // Nobody watches the list fill: the files start now, not a tick later.
        if (CPageDownload* page = m_dialog.downloadPage(); page && page->IsRunning())
            page->TimerTick();
    }
    CPageDownload* page = m_dialog.downloadPage();
    if (page && !m_nextPressed && !m_targetNoted && page->IsRunning())
        NoteStoredTarget();
    if (page && !m_pagePaced) {
        m_pagePaced = true;
        page->SetTickInterval(PageTickMs);
    }
    // A run that cannot go on by itself: a file failed for good.
    // Decided only on a pass the page has shown: its boxes come first.
    if (!page || !page->IsRunning() || page->IsCompleted() || page->IsActive() || !page->IsPassShown() || BoxOpen())
        return;
    int failed = 0, heldBack = 0;
    for (const auto& file : page->listModel().files()) {
        switch (file->ProcessingStep) {
        case protocol::StepDownloadError:
        case protocol::StepUnzipError:
            ++failed;
            if (page->IsHeldBack(*file))
                ++heldBack;
            break;
        case protocol::StepDownloadFinished: break;
        default: return;   // still something to do
        }
    }
    if (failed == 0)
        return;
    // Files held back by another file's failure, once that one went
    // through: a person would press play, and so does the robot.
    if (failed == heldBack && m_playPresses < MaxPlayPresses) {
        ++m_playPresses;
        std::printf("play: %d held-back file(s)\n", heldBack);
        std::fflush(stdout);
        page->Play();
        return;
    }
    Finish(ExitFileFailed);
}

void CUnattendedRun::NoteStoredTarget()
{
    // An earlier run of this order resumes in its own folder; whoever gave
    // another one learns that it is not used.
    m_targetNoted = true;
    const QString stored = m_app.Settings().GetTargetPath();
    const auto& product = m_app.DownloaderInfo().Product;
    const QString wanted = run::ProductFolder(m_options.target, product ? product->Name : QString());
    if (stored != wanted && stored != core::WithTrailingSeparator(m_options.target)) {
        std::fprintf(stderr, "target: resuming the earlier download in \"%s\"; --target \"%s\" is not used\n",
                     qPrintable(QDir::toNativeSeparators(stored)), qPrintable(QDir::toNativeSeparators(m_options.target)));
        std::fflush(stderr);
    }
}

QString CUnattendedRun::ProgressLine() const
{
    const protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    CPageDownload* page = m_dialog.downloadPage();
    if (!page || page->listModel().files().empty())
        return QStringLiteral("state %1").arg(info.DialogState.load());
    std::int64_t done = 0, total = 0;
    QStringList parts;
    const CDownloadListModel& model = page->listModel();
    for (int row = 0; row < model.rowCount(); ++row) {
        const protocol::CDownloadFile* file = model.files()[std::size_t(row)];
        done += file->BytesDone;
        total += file->FileSize;
        QString status = model.index(row, CDownloadListModel::ColumnStatus).data().toString();
        if (file->ProcessingStep == protocol::StepDownloading || file->ProcessingStep == protocol::StepUnzipping)
            status += QString::asprintf(" %.0f%%", file->Percent);
        parts << file->Name + QStringLiteral(": ") + status;
    }
    return QString::asprintf("%3.0f%% ", info.OverallPercent) + FormatSize("%.1f", double(done)) + QStringLiteral(" / ")
           + FormatSize("%.1f", double(total)) + QStringLiteral(" | ") + parts.join(QStringLiteral(" | "));
}

void CUnattendedRun::PrintProgress()
{
    // The list follows the run after each pass; the line must show the files
    // as they are now, also when the pass's refresh is still to come.
    if (CPageDownload* page = m_dialog.downloadPage())
        page->RefreshStatus();
    std::printf("%s\n", qPrintable(ProgressLine()));
    std::fflush(stdout);
}

void CUnattendedRun::OnTerminationSignal()
{
    std::fprintf(stderr, "interrupted: stopping the downloads\n");
    Finish(ExitInterrupted);
}

void CUnattendedRun::Finish(int exitCode)
{
    if (m_finishing)
        return;
    m_finishing = true;
    PrintProgress();
    m_app.SetExitCode(exitCode);
    // Nothing may be running when the window closes: the close would ask.
    if (CPageDownload* page = m_dialog.downloadPage())
        page->StopAll();
    m_dialog.reject();
}

} // namespace dlm::ui
