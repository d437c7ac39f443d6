#include "run/DownloadRun.h"

#include "BuildSettings.h"
#include "core/WorkerPool.h"
#include "platform/OwnFolder.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "run/DownloadTargets.h"
#include "run/Installer.h"

#include <algorithm>
#include <cerrno>

namespace dlm::run {

using protocol::CDownloadFile;

namespace {

bool IsRunningStep(int step)
{
    return step == protocol::StepDownloading || step == protocol::StepDownloadPaused || step == protocol::StepUnzipping;
}

// What the list shows of a file.
struct SShown {
    std::int32_t step;
    std::int32_t detail;
    double percent;
    std::int64_t bytes;
    QString failure;
    bool operator==(const SShown&) const = default;
};

SShown ShownOf(const CDownloadFile& file)
{
    return {file.ProcessingStep, file.StepDetail, file.Percent, file.BytesDone, file.FailureReason};
}

// Write errors that more space would mend (a file-size limit among them); an
// unknown one counts as such.
bool MoreSpaceWouldMend(int error)
{
    return error == 0 || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace

CDownloadRun::CDownloadRun(IDownloadEngine& engine, protocol::CDownloaderInfo* info, core::WorkerPool* taskPool,
                           QObject* parent)
    : QObject(parent), m_engine(engine), m_info(info)
{
    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, &CDownloadRun::Tick);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &CDownloadRun::OnRetryTimer);
    if (m_info && taskPool) {
        m_logSender = std::make_shared<CBatchLogSender>(*m_info, taskPool->Ref());
        // The hook holds the sender, not the run: a pass that completes while
        // the run goes away still finds what it reads.
        m_engine.SetBatchHook(
            [sender = m_logSender](const engine::SBatchReport& report) { sender->OnBatchComplete(report); });
    }
}

CDownloadRun::~CDownloadRun()
{
    m_timer.stop();
    m_retryTimer.stop();
    if (m_logSender)
        m_engine.SetBatchHook({});
}

template <typename Change>
void CDownloadRun::Announcing(Change change)
{
    std::vector<SShown> before;
    before.reserve(m_fileList.size());
    for (const CDownloadFile* file : m_fileList)
        before.push_back(ShownOf(*file));
    change();
    for (std::size_t i = 0; i < before.size() && i < m_fileList.size(); ++i) {
        if (ShownOf(*m_fileList[i]) != before[i])
            emit FileChanged(*m_fileList[i]);
    }
}

bool CDownloadRun::IsSettled() const
{
    return !IsActive() && std::all_of(m_fileList.begin(), m_fileList.end(), [](const CDownloadFile* file) {
        return file->ProcessingStep == protocol::StepDownloadFinished
               || file->ProcessingStep == protocol::StepDownloadError || file->ProcessingStep == protocol::StepUnzipError;
    });
}

int CDownloadRun::AddFiles(const protocol::CDownloadInstructions& list)
{
    int added = 0;
    for (const CDownloadFile* file : list.Files) {
        const QString key = protocol::FileKey(*file);
        // A key given twice still makes one file of the run.
        if (m_keys.contains(key))
            continue;
        m_keys.insert(key);
        auto copy = protocol::CopyDownloadFile(*file);
        copy->ProcessingStep = protocol::StepNone;
        copy->LocalPath.clear();
        // Every record exists from here on, so a reference to one stays valid.
        m_records[copy->Id];
        m_fileList.push_back(copy.get());
        m_files.push_back(std::move(copy));
        ++added;
    }
    if (added > 0)
        m_runCount = added;
    return added;
}

void CDownloadRun::Start()
{
    m_running = true;
    m_stopping = false;
    if (!m_completed)
        m_timer.start();
}

bool CDownloadRun::AllFinished() const
{
    if (m_fileList.empty())
        return false;
    bool anyFinished = false;
    for (const CDownloadFile* file : m_fileList) {
        switch (file->ProcessingStep) {
        case protocol::StepDownloadFinished: anyFinished = true; break;
        // A file that could not be unpacked is not installable: the run is
        // not complete until it is (play retries it).
        case protocol::StepUnzipError:
        case protocol::StepNone:
        case protocol::StepDownloading:
        case protocol::StepUnzipping:
        case protocol::StepDownloadPaused:
        case protocol::StepDownloadCanceled:
        case protocol::StepDownloadError: return false;
        default: break;
        }
    }
    return anyFinished;
}

void CDownloadRun::Tick()
{
    if (!m_running || m_completed || m_inTick)
        return;
    m_inTick = true;
    SPass pass;
    Announcing([&] {
        for (CDownloadFile* file : m_fileList) {
            if (file->ProcessingStep == protocol::StepNone)
                ++pass.notStarted;
            ProcessFile(*file);
            switch (file->ProcessingStep) {
            case protocol::StepDownloadFinished: ++pass.finished; break;
            case protocol::StepDownloading:
            case protocol::StepUnzipping: ++pass.active; break;
            case protocol::StepDownloadPaused: ++pass.paused; break;
            case protocol::StepDownloadError:
                if (file->StepDetail == protocol::DetailDiskFull)
                    ++pass.diskFull;
                if (file->StepDetail == protocol::DetailWriteFailed && !pass.writeFailed)
                    pass.writeFailed = file;
                break;
            default: break;
            }
        }
    });
    // An unpacked archive's record may start over once the archive is
    // deleted, which would pull the figure back below 100 at the very end.
    if (m_info && !m_fileList.empty())
        m_info->OverallPercent = pass.finished == int(m_fileList.size()) ? 100.0
                                                                         : m_engine.GetDirectoryProgress(m_target);
    m_anyActive = pass.active > 0;
    m_anyPaused = pass.paused > 0;
    m_pass = pass;
    PublishSnapshot();
    const bool complete = AllFinished() && m_runCount >= 1 && pass.notStarted == 0;
    if (complete) {
        m_completed = true;
        m_timer.stop();
    }
    m_inTick = false;
    emit Passed();
    if (complete)
        emit Completed();
}

void CDownloadRun::PublishSnapshot()
{
    if (!m_logSender)
        return;
    std::vector<SLogFile> files;
    files.reserve(m_fileList.size());
    for (const CDownloadFile* file : m_fileList)
        files.push_back({file->Id, file->Name, file->Handle, file->LocalPath});
    m_logSender->Publish(std::move(files));
}

// ---------------------------------------------------------------------------
// One file

void CDownloadRun::FailFile(CDownloadFile& file, int detail, core::SFailure failure)
{
    file.Handle = 0;
    file.Percent = 0;
    file.ProcessingStep = protocol::StepDownloadError;
    file.StepDetail = detail;
    file.CancelRequested = 0;
    file.FailureReason = failure.message;
    RecordOf(file).failure = std::move(failure);
}

void CDownloadRun::StartFile(CDownloadFile& file)
{
    const QString target = m_target;
    // Server values that would write outside the target are refused here,
    // for this file only; the rest of the run goes on.
    if (!IsAcceptableFile(file, target)) {
        FailFile(file, protocol::DetailNone, {core::FailureKind::Refused, QStringLiteral("the file's name or folder is refused")});
        return;
    }
    // The folders files go into are checked at every start: a link or a
    // folder of another user put there meanwhile must not receive them.
    if (platform::CheckOwnFolder(target) != platform::FolderCheck::Own) {
        FailFile(file, protocol::DetailNone, {core::FailureKind::Refused, QStringLiteral("the folder is refused: ") + target});
        return;
    }
    protocol::CDownloadFileUrl* source = ChooseSource(file);
    if (!source) {
        FailFile(file, protocol::DetailNone, {core::FailureKind::Refused, QStringLiteral("no usable download source")});
        return;
    }
    engine::SFileRequest request;
    request.fileId = file.Id;
    request.url = source->Url;
    request.directory = target;
    request.fileName = file.Name;
    if (file.Decrypt) {
        request.keyBase64 = QString::fromLatin1(settings::CodecPassword);
        request.ivBase64 = QString::fromLatin1(settings::CodecIv);
        request.digest = file.Md5Crypted;
    } else {
        request.digest = file.Md5;
    }
    if (file.Unpack) {
        request.unpack = true;
        if (!file.SubFolder.isEmpty()) {
            const QString folder = ExtractionFolder(target, file.SubFolder);
            if (const QString reason = PrepareOwnFolder(folder); !reason.isEmpty()) {
                FailFile(file, protocol::DetailNone, {core::FailureKind::Refused, folder + QStringLiteral(": ") + reason});
                return;
            }
            request.unpackFolder = folder;
        }
    }
    request.offsetPattern = source->OffsetParam;
    // The other sources serve ranges of a split download. After a copy with
    // a wrong digest each attempt keeps to one source, so a damaged one is
    // told apart from the others.
    // A source that kept the file waiting too long serves no ranges either.
    if (!RecordOf(file).hadBadCopy) {
        const QSet<QString>& waitedOut = RecordOf(file).waitedOut;
        for (const protocol::CDownloadFileUrl* other : file.Urls)
            if (other != source && other->IsUsable() && other->OffsetParam.isEmpty() && !waitedOut.contains(other->Url))
                request.mirrors << other->Url;
    }

    file.LocalPath = target + file.Name;
    SRunFile& record = RecordOf(file);
    record.source = source->Url;
    record.splitOverSources = !request.mirrors.isEmpty();
    record.lastStatus = 0;
    record.heldBack = false;
    record.unpackedHere = false;
    record.extracted.clear();
    record.writeError = 0;
    record.failure = {};
    file.FailureReason.clear();
    int handle = 0;
    const bool started = m_engine.StartDownload(request, handle);
    if (!started || handle <= 0) {
        FailFile(file, protocol::DetailNone, engine::StartRefusalFailure(handle));
        return;
    }
    ++m_activeSessions;
    file.Percent = 0;
    file.ProcessingStep = protocol::StepDownloading;
    file.Handle = handle;
    file.StepDetail = protocol::DetailConnecting;
    file.CancelRequested = 0;
}

void CDownloadRun::PollFile(CDownloadFile& file)
{
    double percent = file.Percent;
    std::int64_t bytes = file.BytesDone;
    const auto status = static_cast<engine::DownloadStatus>(m_engine.GetDownloadStatus(file.Handle, percent, bytes));
    file.Percent = percent;
    file.BytesDone = bytes;
    SRunFile& record = RecordOf(file);
    record.lastStatus = status;
    const auto endSession = [this] {
        if (m_activeSessions > 0)
            --m_activeSessions;
    };
    // The engine's words for a failure; the kind alone where it has none.
    const auto engineFailure = [&](core::FailureKind kind) {
        core::SFailure failure;
        if (!m_engine.GetDownloadFailure(file.Handle, failure) || !failure.IsFailure())
            failure.kind = kind;
        return failure;
    };
    const auto failDownload = [&](int detail, core::SFailure failure) {
        endSession();
        FailFile(file, detail, std::move(failure));
    };
    switch (status) {
    case engine::StatusActive:
    case engine::StatusConnecting:
        if (file.ProcessingStep != protocol::StepDownloadPaused)
            file.ProcessingStep = protocol::StepDownloading;
        if (status == engine::StatusConnecting)
            file.StepDetail = protocol::DetailConnecting;
        else
            file.StepDetail = m_engine.IsWaitingForPass(file.Handle) ? protocol::DetailWaitingForPass : protocol::DetailNone;
        break;
    case engine::StatusExtracting: file.ProcessingStep = protocol::StepUnzipping; break;
    case engine::StatusFinished:
        if (file.CancelRequested) {
            endSession();
            file.ProcessingStep = protocol::StepDownloadCanceled;
            file.Handle = 0;
            file.Percent = 0;
            // Cancelled before a restart that came while it still ran: it
            // takes part in that restart now.
            if (m_restartAfterCancel) {
                file.ProcessingStep = protocol::StepNone;
                file.CancelRequested = 0;
            }
        } else if (file.ProcessingStep == protocol::StepDownloading && file.Unpack) {
            file.ProcessingStep = protocol::StepUnzipping;
            file.Percent = 0;
        } else {
            endSession();
            // What the archive wrote is known only while its handle lives; the
            // installer is chosen among these files, never among what the
            // folder holds.
            if (QStringList written; file.Unpack && m_engine.GetExtractedFiles(file.Handle, written)) {
                record.extracted = written;
                record.unpackedHere = true;
                if (file.RunFile)
                    emit InstallerUnpacked(file.Id, InstallerProgram(file, m_target, written));
            }
            file.Handle = 0;
            file.ProcessingStep = protocol::StepDownloadFinished;
            file.Percent = 100;
        }
        file.StepDetail = protocol::DetailNone;
        break;
    case engine::StatusRequestFailed:
    case engine::StatusTransferBroken:
    case engine::StatusDataRejected: {
        core::SFailure failure = engineFailure(core::FailureKind::Connection);
        if (failure.kind == core::FailureKind::Digest) {
            FailDamagedCopy(file, std::move(failure));
            endSession();
            break;
        }
        // Asked before the handle goes with the failure.
        const int retryAfter = m_engine.GetRetryAfterSeconds(file.Handle);
        const bool waitAccepted = retryAfter <= 0 || AcceptRetryWait(file, retryAfter);
        if (!waitAccepted)
            failure.message = QStringLiteral("gave up waiting after the server asked to come back later for more than %1 s "
                                             "in all: ")
                                  .arg(m_retryWaitBudget.count())
                              + failure.message;
        const bool otherSource = !waitAccepted && std::any_of(file.Urls.begin(), file.Urls.end(), [&](const auto* url) {
            return url->IsUsable() && !record.waitedOut.contains(url->Url);
        });
        failDownload(protocol::DetailNone, std::move(failure));
        if (!waitAccepted) {
            // Its other sources go on at once; without one the file is given up.
            if (otherSource && file.RetryCount < MaxRetries) {
                ++file.RetryCount;
                file.ProcessingStep = protocol::StepNone;
            } else {
                file.RetryCount = 0;
            }
        } else if (file.RetryCount < MaxRetries) {
            // Transient: started again at a later pass, from the next source.
            ++file.RetryCount;
            // An overloaded server said when to come back; sooner would only be refused again.
            if (retryAfter > 0) {
                record.retryNotBefore = QDeadlineTimer(std::chrono::seconds(retryAfter));
                OnRetryTimer();
            }
            file.ProcessingStep = protocol::StepNone;
        } else {
            file.RetryCount = 0;
        }
        // Held-back files go again with its restart, or without it once it
        // is given up: their data is whole and must not wait on a file that
        // will not come.
        RestartHeldBack();
        break;
    }
    case engine::StatusWriteFailed: {
        const int error = m_engine.GetDownloadSystemError(file.Handle);
        const bool full = MoreSpaceWouldMend(error);
        failDownload(full ? protocol::DetailDiskFull : protocol::DetailWriteFailed,
                     engineFailure(full ? core::FailureKind::DiskFull : core::FailureKind::Write));
        if (!full)
            record.writeError = error;
        break;
    }
    case engine::StatusHeldBack: {
        failDownload(protocol::DetailHeldBack, engineFailure(core::FailureKind::HeldBack));
        record.heldBack = true;
        // The file that failed is already waiting for its automatic restart,
        // or was given up for good: this one goes again. Only a full disk or
        // a failed write keeps it waiting for the customer.
        const bool goesAgain = std::any_of(m_fileList.begin(), m_fileList.end(), [&](const CDownloadFile* other) {
            if (other == &file)
                return false;
            if (other->ProcessingStep == protocol::StepNone)
                return true;
            return other->ProcessingStep == protocol::StepDownloadError && !IsHeldBack(*other)
                   && other->StepDetail != protocol::DetailDiskFull && other->StepDetail != protocol::DetailWriteFailed;
        });
        if (goesAgain)
            RestartHeldBack();
        break;
    }
    case engine::StatusArchiveIncomplete:
    case engine::StatusExtractionFailed:
        endSession();
        record.failure = engineFailure(core::FailureKind::Unpack);
        file.FailureReason = record.failure.message;
        file.ProcessingStep = protocol::StepUnzipError;
        file.Handle = 0;
        file.Percent = 0;
        file.StepDetail = protocol::DetailNone;
        break;
    case engine::StatusUnknownHandle:
    case engine::StatusWaitingForExtraction: break;
    }
}

const SRunFile& CDownloadRun::RecordOf(const CDownloadFile& file) const
{
    static const SRunFile none;
    const auto found = m_records.constFind(file.Id);
    return found != m_records.constEnd() ? *found : none;
}

void CDownloadRun::OnRetryTimer()
{
    // Waits that are over end now; the next one still running sets the timer.
    std::optional<std::chrono::milliseconds> next;
    bool anyOver = false;
    for (SRunFile& record : m_records) {
        if (!record.retryNotBefore)
            continue;
        const auto left = record.retryNotBefore->remainingTimeAsDuration();
        if (left.count() <= 0) {
            record.retryNotBefore.reset();
            anyOver = true;
        } else if (!next || left < *next) {
            next = std::chrono::duration_cast<std::chrono::milliseconds>(left);
        }
    }
    if (next)
        m_retryTimer.start(std::max(*next, std::chrono::milliseconds(1)));
    if (anyOver && !m_inTick)
        Tick();
}

protocol::CDownloadFileUrl* CDownloadRun::ChooseSource(CDownloadFile& file)
{
    if (RecordOf(file).hadBadCopy)
        return SourceOnTrial(file);
    const QSet<QString> waitedOut = RecordOf(file).waitedOut;
    // The sources are handed out in turn: one round finds any that is left.
    for (int i = 0; i <= file.Urls.GetSize(); ++i) {
        protocol::CDownloadFileUrl* source = file.ChooseUrl();
        if (!source || !waitedOut.contains(source->Url))
            return source;
    }
    return nullptr;
}

bool CDownloadRun::AcceptRetryWait(const CDownloadFile& file, int seconds)
{
    SRunFile& record = m_records[file.Id];
    qint64& waited = record.retryWaited[record.source];
    if (waited + seconds > m_retryWaitBudget.count()) {
        record.waitedOut.insert(record.source);
        return false;
    }
    waited += seconds;
    return true;
}

void CDownloadRun::RestartHeldBack()
{
    for (CDownloadFile* file : m_fileList) {
        if (file->ProcessingStep == protocol::StepDownloadError && file->StepDetail == protocol::DetailHeldBack) {
            file->ProcessingStep = protocol::StepNone;
            file->StepDetail = protocol::DetailNone;
            file->Handle = 0;
        }
    }
}

void CDownloadRun::FailDamagedCopy(CDownloadFile& file, core::SFailure failure)
{
    // Fetching a bad copy again from where it came gives the same bytes: each
    // source gets one attempt of its own, and when every one gave a bad copy
    // the file on the server is damaged; no more automatic attempts. A copy
    // made of several sources' bytes blames none of them.
    SRunFile& record = RecordOf(file);
    record.hadBadCopy = true;
    QSet<QString>& bad = record.badSources;
    if (!record.splitOverSources)
        bad.insert(record.source);
    const bool untried = std::any_of(file.Urls.begin(), file.Urls.end(), [&](const protocol::CDownloadFileUrl* url) {
        return url->IsUsable() && !bad.contains(url->Url);
    });
    if (!untried) {
        QStringList served;
        for (const protocol::CDownloadFileUrl* url : file.Urls)
            if (bad.contains(url->Url) && !served.contains(url->Url))
                served << url->Url;
        failure.message = QStringLiteral("the file on the server is damaged (served by %1): ").arg(served.join(QStringLiteral(", ")))
            + failure.message;
    }
    FailFile(file, protocol::DetailNone, std::move(failure));
    if (untried)
        file.ProcessingStep = protocol::StepNone;
    RestartHeldBack();
}

protocol::CDownloadFileUrl* CDownloadRun::SourceOnTrial(CDownloadFile& file)
{
    const SRunFile& record = RecordOf(file);
    const QSet<QString> bad = record.badSources;
    const QSet<QString>& waitedOut = record.waitedOut;
    const QString& current = record.source;
    const auto untried = [&](const protocol::CDownloadFileUrl* url) {
        return url && url->IsUsable() && !bad.contains(url->Url) && !waitedOut.contains(url->Url);
    };
    for (protocol::CDownloadFileUrl* url : file.Urls)
        if (url->Url == current && untried(url))
            return url;
    // In the list's own order of choice: two rounds reach every source.
    for (int k = 0; k < 2 * file.Urls.GetSize(); ++k)
        if (protocol::CDownloadFileUrl* url = file.ChooseUrl(); untried(url))
            return url;
    return nullptr;
}

void CDownloadRun::ProcessFile(CDownloadFile& file)
{
    const int step = file.ProcessingStep;
    if (!m_stopping && (step == protocol::StepNone || step == protocol::StepDownloadCanceled)) {
        // The retry timer starts it once its wait is over.
        if (RecordOf(file).retryNotBefore)
            return;
        StartFile(file);
        return;
    }
    if (!m_stopping && step == protocol::StepDownloadPaused) {
        m_engine.ResumeDownload(file.Handle);
        file.ProcessingStep = protocol::StepDownloading;
        file.StepDetail = protocol::DetailNone;
        return;
    }
    if (IsRunningStep(step))
        PollFile(file);
}

// ---------------------------------------------------------------------------
// The whole list

void CDownloadRun::ResumeAll()
{
    m_cancelling = false;
    Start();
}

void CDownloadRun::PrepareRestart()
{
    m_runCount = 0;
    m_cancelling = false;
    m_restartAfterCancel = false;
    // Play starts at once, also what a server asked to come back to later,
    // and every source may keep it waiting again.
    m_retryTimer.stop();
    for (SRunFile& record : m_records) {
        record.retryNotBefore.reset();
        record.retryWaited.clear();
        record.waitedOut.clear();
    }
    Announcing([&] {
        for (CDownloadFile* file : m_fileList)
            PrepareFileRestart(*file);
    });
    Start();
}

void CDownloadRun::PrepareFileRestart(CDownloadFile& file)
{
    const int step = file.ProcessingStep;
    if (file.CancelRequested && IsRunningStep(step)) {
        // Still letting go of its cancel: it starts again once it has.
        m_restartAfterCancel = true;
        ++m_runCount;
    } else if ((file.CancelRequested && step == protocol::StepDownloadCanceled) || step == protocol::StepDownloadError
               || step == protocol::StepUnzipError) {
        file.Handle = 0;
        file.Percent = 0;
        file.ProcessingStep = protocol::StepNone;
        file.StepDetail = protocol::DetailNone;
        file.CancelRequested = 0;
        // Play tries every source again: the server's copy may have been mended.
        RecordOf(file).hadBadCopy = false;
        RecordOf(file).badSources.clear();
        ++m_runCount;
    } else if (step == protocol::StepNone) {
        ++m_runCount;
    }
}

void CDownloadRun::PauseAll()
{
    m_stopping = true;
    Announcing([&] {
        for (CDownloadFile* file : m_fileList) {
            if (file->ProcessingStep == protocol::StepDownloading) {
                file->ProcessingStep = protocol::StepDownloadPaused;
                m_engine.PauseDownload(file->Handle);
            }
        }
    });
}

void CDownloadRun::StopAll()
{
    m_stopping = true;
    m_cancelling = true;
    m_restartAfterCancel = false;
    Announcing([&] {
        for (CDownloadFile* file : m_fileList) {
            if (file->CancelRequested)
                continue;
            if (IsRunningStep(file->ProcessingStep)) {
                file->CancelRequested = 1;
                m_engine.CancelDownload(file->Handle);
            } else if (file->ProcessingStep == protocol::StepNone) {
                file->CancelRequested = 1;
                file->Percent = 0;
                file->ProcessingStep = protocol::StepDownloadCanceled;
                file->StepDetail = protocol::DetailNone;
                file->Handle = 0;
            }
            // Nobody waits here: a file the engine still lets go of reaches
            // its cancelled step at a later pass.
            ProcessFile(*file);
        }
    });
    m_anyActive = std::any_of(m_fileList.begin(), m_fileList.end(),
                              [](const CDownloadFile* file) { return IsRunningStep(file->ProcessingStep); });
    m_anyPaused = false;
    PublishSnapshot();
}

QString CDownloadRun::InstallerFor(const CDownloadFile& file) const
{
    if (file.ProcessingStep != protocol::StepDownloadFinished)
        return {};
    const SRunFile& record = RecordOf(file);
    if (record.unpackedHere || !file.Unpack)
        return InstallerProgram(file, m_target, record.extracted);
    // Unpacked before a restart: the program that unpacking wrote, checked again.
    const QString remembered = m_remembered.value(file.Id);
    return remembered.isEmpty() ? QString() : InstallerProgram(file, m_target, {remembered});
}

} // namespace dlm::run
