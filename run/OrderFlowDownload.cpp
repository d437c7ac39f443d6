// The download part of the order's flow: the run, what its passes report,
// and the completion with its installers.
#include "run/OrderFlow.h"

#include "core/LanguageTable.h"
#include "core/WorkerPool.h"
#include "platform/LocalFile.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "protocol/Product.h"
#include "run/DownloadRun.h"
#include "run/OrderHost.h"

#include <QDir>

namespace dlm::run {

using protocol::CDownloadFile;

namespace {
QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }
} // namespace

CDownloadRun& COrderFlow::DownloadRun()
{
    if (!m_run) {
        m_run = std::make_unique<CDownloadRun>(m_engine, &m_host.DownloaderInfo(), &m_host.GetTaskPool());
        m_run->SetRememberedInstallers(m_host.Settings().UnpackedInstallers);
        // Questions come after a pass, never inside it.
        connect(m_run.get(), &CDownloadRun::Passed, this, [this] { m_passShown = false; });
        connect(m_run.get(), &CDownloadRun::Passed, this, &COrderFlow::ReportPass, Qt::QueuedConnection);
        connect(m_run.get(), &CDownloadRun::Completed, this, &COrderFlow::OnRunCompleted, Qt::QueuedConnection);
        connect(m_run.get(), &CDownloadRun::InstallerUnpacked, this, &COrderFlow::RememberInstaller);
    }
    return *m_run;
}

void COrderFlow::StartDownload(const QString& target)
{
    CDownloadRun& run = DownloadRun();
    if (const auto& list = m_host.DownloaderInfo().FileList)
        run.AddFiles(*list);
    m_diskFullShown = false;
    m_writeErrorShown = false;
    run.SetTargetPath(target);
    run.Start();
}

void COrderFlow::Play(bool newTarget)
{
    CDownloadRun& run = DownloadRun();
    m_unpackFailureShown = false;
    m_failuresShown = false;
    m_diskFullShown = false;
    m_writeErrorShown = false;
    if (newTarget) {
        run.SetTargetPath(m_host.Settings().GetTargetPath());
        run.PrepareRestart();
        return;
    }
    bool anyPaused = false;
    for (const CDownloadFile* file : run.Files())
        anyPaused = anyPaused || file->ProcessingStep == protocol::StepDownloadPaused;
    if (anyPaused)
        run.ResumeAll();
    else
        run.PrepareRestart();
}

bool COrderFlow::MayClose()
{
    // Nothing runs, or everything was stopped already and only lets go.
    if (m_stopped || !m_run || m_run->IsCompleted() || !m_run->IsActive() || m_run->IsCancelling())
        return true;
    if (m_pending.contains(m_cancelQuestion))
        return false;
    m_cancelQuestion = Ask({0, SQuestion::Kind::CancelDownload,
                            QStringLiteral("T_PageDownload_MsgBox_DownloadAbortQuestion"), {}, {}},
                           [this](Answer answer) {
                               if (answer != Answer::Yes)
                                   return;
                               m_run->StopAll();
                               End();
                           });
    return false;
}

// ---------------------------------------------------------------------------
// What a pass reports

void COrderFlow::ReportPass()
{
    // One question at a time: a pass that ends while one stands waits for the next.
    if (m_stopped || IsAsking() || !m_run || m_run->IsCompleted())
        return;
    const CDownloadRun::SPass& pass = m_run->LastPass();
    const QString target = m_run->TargetPath();
    const bool stopped = !m_run->IsActive() && !m_run->AnyPaused();
    const auto next = [this](Answer) { ReportPass(); };
    if (stopped && pass.diskFull > 0 && !m_diskFullShown) {
        m_diskFullShown = true;
        Ask({0, SQuestion::Kind::DiskFull, QStringLiteral("T_PageDownload_MsgBox_ErrorDiskFull"), {Shown(target)}, {}}, next);
        return;
    }
    // A write that failed for another reason than space (a folder of the
    // file's name, no permission) says what happened, once per run.
    if (stopped && pass.writeFailed && !m_writeErrorShown) {
        m_writeErrorShown = true;
        Ask({0, SQuestion::Kind::WriteFailed, QStringLiteral("T_PageDownload_MsgBox_ErrorWriteFile"),
             {Shown(pass.writeFailed->LocalPath), platform::SystemErrorText(m_run->WriteErrorOf(*pass.writeFailed))}, {}},
            next);
        return;
    }
    if (ReportUnpackFailures() || ReportFailures())
        return;
    m_passShown = true;
    emit PassShown();
}

bool COrderFlow::ReportUnpackFailures()
{
    if (m_unpackFailureShown || m_run->IsActive() || m_run->AnyPaused())
        return false;
    QStringList failed;
    for (const CDownloadFile* file : m_run->Files()) {
        if (file->ProcessingStep == protocol::StepUnzipError)
            failed << file->Name;
        else if (file->ProcessingStep != protocol::StepDownloadFinished)
            return false;   // something else is still to do
    }
    if (failed.isEmpty())
        return false;
    m_unpackFailureShown = true;
    Ask({0, SQuestion::Kind::UnpackFailed, QStringLiteral("T_PageDownload_MsgBox_ErrorUnpack"),
         {failed.join(QStringLiteral(", "))}, {}},
        [this](Answer) { ReportPass(); });
    return true;
}

bool COrderFlow::ReportFailures()
{
    if (m_failuresShown || !m_run->IsSettled())
        return false;
    // Files held back by another file's failure did not fail, and a full
    // disk or a failed write has its own question.
    QStringList lines;
    for (const CDownloadFile* file : m_run->Files()) {
        if (file->ProcessingStep != protocol::StepDownloadError || m_run->IsHeldBack(*file)
            || file->StepDetail == protocol::DetailDiskFull || file->StepDetail == protocol::DetailWriteFailed)
            continue;
        const QString reason = file->FailureReason.isEmpty()
                                   ? core::GetText(QStringLiteral("T_PageDownload_ProcessingStep_DownloadError"))
                                   : file->FailureReason;
        lines << file->Name + QStringLiteral(": ") + reason;
    }
    if (lines.isEmpty())
        return false;
    m_failuresShown = true;
    Ask({0, SQuestion::Kind::FilesFailed, QStringLiteral("T_PageDownload_MsgBox_FilesFailed"), {lines.join(QLatin1Char('\n'))}, {}},
        [this](Answer answer) {
            // The run may have moved on while the question stood (play
            // pressed meanwhile): only a run that still stands is retried or closed.
            if (!m_run->IsSettled() || m_run->IsCompleted())
                return;
            if (answer == Answer::Retry)
                Play();
            else
                End();
        });
    return true;
}

// ---------------------------------------------------------------------------
// Completion

void COrderFlow::OnRunCompleted()
{
    if (m_stopped)
        return;
    QList<SInstallerStart> installers;
    QString unstartable;
    for (const CDownloadFile* file : m_run->Files()) {
        if (!file->RunFile)
            continue;
        // Only what this run verified is started.
        const QString program = m_run->InstallerFor(*file);
        if (program.isEmpty()) {
            unstartable = file->LocalPath;
            break;
        }
        installers << HowToStart(program, file->RunParameters);
    }
    const auto& product = m_host.DownloaderInfo().Product;
    const QStringList arguments = {product ? product->Name : QString(), Shown(m_run->TargetPath())};
    if (installers.isEmpty() && unstartable.isEmpty()) {
        Ask({0, SQuestion::Kind::Success, QStringLiteral("T_PageDownload_MsgBox_Success"), arguments, {}},
            [this](Answer) { FinishCompletion(); });
        return;
    }
    // The installers before one that has no program still start; then it is reported.
    if (!unstartable.isEmpty())
        installers << SInstallerStart{SInstallerStart::Kind::Execute, {}, {}, unstartable};
    Ask({0, SQuestion::Kind::RunInstallation, QStringLiteral("T_PageDownload_MsgBox_RunInstallation"), arguments, {}},
        [this, installers](Answer answer) {
            if (answer == Answer::Yes)
                emit InstallersWanted(installers);
            else
                FinishCompletion();
        });
}

void COrderFlow::InstallersStarted(const QString& failedPath)
{
    if (failedPath.isEmpty()) {
        FinishCompletion();
        return;
    }
    Ask({0, SQuestion::Kind::InstallerFailed, QStringLiteral("T_PageDownload_MsgBox_ErrorRunFile"), {Shown(failedPath)}, {}},
        [this](Answer) { FinishCompletion(); });
}

void COrderFlow::FinishCompletion()
{
    // Reached only when the installers were started: a window closed while
    // one of them ran (or a termination signal) ends an uncompleted run.
    m_host.DownloaderInfo().DialogState = StateCompleted;
    emit Completed();
    End();
}

void COrderFlow::RememberInstaller(int fileId, const QString& program)
{
    protocol::CDownloaderStorage& settings = m_host.Settings();
    settings.UnpackedInstallers.insert(fileId, program);
    // Saved now: a run killed before its end must still find it.
    SaveSettings();
}

} // namespace dlm::run
