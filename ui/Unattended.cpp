#include "ui/Unattended.h"

#include "core/FormatSize.h"
#include "core/PathHelpers.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "protocol/Product.h"
#include "run/DownloadRun.h"
#include "run/DownloadTargets.h"
#include "run/OrderFlow.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/pages/InstallerSequence.h"

#include <QDir>

#include <cstdio>

namespace dlm::ui {

namespace {
using Kind = run::SQuestion::Kind;
} // namespace

CUnattendedRun::CUnattendedRun(IApplication& app, run::COrderFlow& flow, UnattendedOptions options, QObject* parent)
    : QObject(parent), m_app(app), m_flow(flow), m_options(std::move(options)), m_model(new CDownloadListModel(this))
{
    m_flow.SetPollInterval(FlowPollMs);
    connect(&m_flow, &run::COrderFlow::Asked, this, &CUnattendedRun::Answer);
    connect(&m_flow, &run::COrderFlow::ListReady, this, &CUnattendedRun::OnListReady);
    connect(&m_flow, &run::COrderFlow::TargetChosen, this, &CUnattendedRun::StartDownload);
    connect(&m_flow, &run::COrderFlow::PassShown, this, &CUnattendedRun::OnPassShown);
    connect(&m_flow, &run::COrderFlow::InstallersWanted, this, [this](const QList<run::SInstallerStart>& installers) {
        StartInstallers(m_flow, installers, this);
    });
    connect(&m_flow, &run::COrderFlow::Ended, this, &CUnattendedRun::End);
    m_printTimer.setInterval(1000);
    connect(&m_printTimer, &QTimer::timeout, this, &CUnattendedRun::PrintProgress);
    m_printTimer.start();
}

CUnattendedRun::~CUnattendedRun() = default;

int CUnattendedRun::ExitCodeOf(const run::SQuestion& question, const UnattendedOptions& options)
{
    switch (question.kind) {
    case Kind::NoOrder:
    case Kind::StartFailed:
    case Kind::ListFailed:
    case Kind::ListUnusable: return ExitServerError;
    case Kind::DiskFull:
    case Kind::WriteFailed:
    case Kind::UnpackFailed:
    case Kind::FilesFailed: return ExitFileFailed;
    case Kind::TargetUnusable: return ExitTargetUnusable;
    case Kind::FoundInstallation: return options.overwrite ? -1 : ExitTargetHoldsFiles;
    default: return -1;
    }
}

run::Answer CUnattendedRun::AnswerFor(const run::SQuestion& question, const UnattendedOptions& options)
{
    switch (question.kind) {
    // Nobody is there to say whether the customer's files may go: only
    // whoever started the run can, with --overwrite.
    case Kind::FoundInstallation: return options.overwrite ? run::Answer::Yes : run::Answer::No;
    // Whoever runs it unattended chose the folder: the download goes on, and
    // the question's text on standard error says that space may run out.
    case Kind::NotEnoughSpace: return run::Answer::Yes;
    case Kind::RunInstallation: return options.runInstaller ? run::Answer::Yes : run::Answer::No;
    // Nobody is there to fix what failed: a run never retries on its own.
    default: return question.SafeAnswer();
    }
}

void CUnattendedRun::Answer(const run::SQuestion& question)
{
    std::fprintf(stderr, "message: %s\n", qPrintable(question.Text().replace(QLatin1Char('\n'), QLatin1Char(' '))));
    const int exitCode = ExitCodeOf(question, m_options);
    if (exitCode == ExitTargetHoldsFiles)
        std::fprintf(stderr, "target: it holds files this program did not write; --overwrite lets the run replace them\n");
    std::fflush(stderr);
    // The code is set now: the answer may end the flow before Finish runs.
    if (exitCode >= 0)
        m_app.SetExitCode(exitCode);
    // The files are complete and the run ends as completed, but what was
    // asked for did not happen.
    if (question.kind == Kind::InstallerFailed)
        m_app.SetExitCode(ExitInstallerFailed);
    // Answered from the event loop, as a person would: never inside the step that asked.
    const run::Answer answer = AnswerFor(question, m_options);
    const int id = question.id;
    QTimer::singleShot(0, this, [this, id, answer, exitCode] {
        m_flow.Reply(id, answer);
        if (exitCode >= 0)
            Finish(exitCode);
    });
}

void CUnattendedRun::OnListReady(bool resume)
{
    if (resume) {
        NoteStoredTarget();
        StartDownload(m_app.Settings().GetTargetPath());
        return;
    }
    // The folder goes in as a person would type it.
    std::printf("next: %s\n", qPrintable(m_options.target));
    std::fflush(stdout);
    m_flow.ChooseTarget(run::TypedFolder(m_options.target));
}

void CUnattendedRun::StartDownload(const QString& target)
{
    run::CDownloadRun& run = m_flow.DownloadRun();
    run.SetTickInterval(RunTickMs);
    m_flow.StartDownload(target);
    m_model->AddRows(run.Files());
    // Nobody watches the list fill: the files start now, not a tick later.
    run.Tick();
}

void CUnattendedRun::NoteStoredTarget()
{
    // An earlier run of this order resumes in its own folder; whoever gave
    // another one learns that it is not used.
    const QString stored = m_app.Settings().GetTargetPath();
    const auto& product = m_app.DownloaderInfo().Product;
    const QString wanted = run::ProductFolder(m_options.target, product ? product->Name : QString());
    if (stored != wanted && stored != core::WithTrailingSeparator(m_options.target)) {
        std::fprintf(stderr, "target: resuming the earlier download in \"%s\"; --target \"%s\" is not used\n",
                     qPrintable(QDir::toNativeSeparators(stored)), qPrintable(QDir::toNativeSeparators(m_options.target)));
        std::fflush(stderr);
    }
}

void CUnattendedRun::OnPassShown()
{
    // A run that cannot go on by itself: a file failed for good.
    const run::CDownloadRun& run = m_flow.DownloadRun();
    if (m_finishing || !run.IsRunning() || run.IsCompleted() || run.IsActive() || m_flow.IsAsking())
        return;
    int failed = 0, heldBack = 0;
    for (const protocol::CDownloadFile* file : run.Files()) {
        switch (file->ProcessingStep) {
        case protocol::StepDownloadError:
        case protocol::StepUnzipError:
            ++failed;
            if (run.IsHeldBack(*file))
                ++heldBack;
            break;
        case protocol::StepDownloadFinished: break;
        default: return;   // still something to do
        }
    }
    if (failed == 0)
        return;
    // Files held back by another file's failure, once that one went
    // through: a person would press play, and so does the policy.
    if (failed == heldBack && m_playPresses < MaxPlayPresses) {
        ++m_playPresses;
        std::printf("play: %d held-back file(s)\n", heldBack);
        std::fflush(stdout);
        m_flow.Play();
        return;
    }
    Finish(ExitFileFailed);
}

QString CUnattendedRun::ProgressLine() const
{
    const protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    if (m_model->files().empty())
        return QStringLiteral("state %1").arg(info.DialogState.load());
    std::int64_t done = 0, total = 0;
    QStringList parts;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const protocol::CDownloadFile* file = m_model->files()[std::size_t(row)];
        done += file->BytesDone;
        total += file->FileSize;
        QString status = m_model->index(row, CDownloadListModel::ColumnStatus).data().toString();
        if (file->ProcessingStep == protocol::StepDownloading || file->ProcessingStep == protocol::StepUnzipping)
            status += QString::asprintf(" %.0f%%", file->Percent);
        parts << file->Name + QStringLiteral(": ") + status;
    }
    return QString::asprintf("%3.0f%% ", info.OverallPercent) + core::FormatSize("%.1f", double(done))
           + QStringLiteral(" / ") + core::FormatSize("%.1f", double(total)) + QStringLiteral(" | ")
           + parts.join(QStringLiteral(" | "));
}

void CUnattendedRun::PrintProgress()
{
    // The list must show the files as they are now, also when the pass's
    // refresh is still to come.
    m_model->RefreshStatus();
    std::printf("%s\n", qPrintable(ProgressLine()));
    std::fflush(stdout);
}

void CUnattendedRun::OnTerminationSignal()
{
    std::fprintf(stderr, "interrupted: stopping the downloads\n");
    Finish(ExitInterrupted);
}

void CUnattendedRun::OnSuspend()
{
    if (!m_model->files().empty())
        m_flow.DownloadRun().StopAll();
}

void CUnattendedRun::OnResume()
{
    if (!m_model->files().empty())
        m_flow.DownloadRun().PrepareRestart();
}

void CUnattendedRun::Finish(int exitCode)
{
    if (m_finishing || m_ended)
        return;
    m_finishing = true;
    PrintProgress();
    m_app.SetExitCode(exitCode);
    // Nothing may be running when the run ends.
    if (!m_model->files().empty())
        m_flow.DownloadRun().StopAll();
    End();
}

void CUnattendedRun::End()
{
    if (m_ended)
        return;
    m_ended = true;
    if (!m_finishing)
        PrintProgress();
    m_printTimer.stop();
    m_flow.Stop();
    // As a closing window does: the settings stay for the next start.
    if (m_flow.SaveSettings())
        m_app.AddFileToDeleteList(m_app.Settings().SettingsPath);
    emit Finished();
}

} // namespace dlm::ui
