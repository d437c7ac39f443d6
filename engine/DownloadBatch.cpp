#include "engine/DownloadBatch.h"

#include "engine/FailureText.h"
#include "engine/InetDownloadHttp.h"
#include "engine/MetaFile.h"
#include "engine/ZipExtraction.h"
#include "platform/LocalFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace dlm::engine {
namespace {

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool isEndedState(std::int32_t state)
{
    return state == OperationClosed || state == OperationStopped || state == OperationFinished;
}

// The transfer of an item is over: its operation left the active states and
// its task has returned, so the hand-over (made just before) is complete.
bool transferEnded(const SDownloadItem& item)
{
    const IINetDownloadOperation* operation = item.operation;
    if (!isEndedState(operation->GetState()))
        return false;
    if (operation->GetErrorCode() != OperationNoError || item.cancelled.load())
        return true;
    return !item.taskFinished || item.taskFinished->isSet();
}

std::int32_t downloadStateForError(std::int32_t error)
{
    switch (error) {
    case OperationRequestFailed: return DownloadRequestFailed;
    case OperationTransferBroken: return DownloadBroken;
    case OperationWriteFailed: return DownloadWriteFailed;
    case OperationIncomplete: return DownloadBroken;
    default: return 0;
    }
}

// True when `folder` is the directory itself or lies below it.
bool isInsideDirectory(const QString& folder, const QString& directory)
{
    const QString base = QDir::cleanPath(directory);
    const QString path = QDir::cleanPath(folder);
    if (!QDir::isAbsolutePath(path))
        return false;
    return path == base || path.startsWith(base + QLatin1Char('/'));
}

QString fileNameOf(const SDownloadItem& item)
{
    return QFileInfo(item.finalPath).fileName();
}

// Words for a failed status whose place of failure left none.
core::SFailure failureOfStatus(int status, int systemError)
{
    using core::FailureKind;
    switch (status) {
    case DownloadRequestFailed:
        return {FailureKind::Connection, QStringLiteral("the request failed")};
    case DownloadBroken:
        return {FailureKind::Connection, QStringLiteral("the transfer broke off")};
    case DownloadRejected:
        return {FailureKind::Digest, QStringLiteral("the data was rejected")};
    case ProcessingIncomplete:
        return {FailureKind::Unpack, QStringLiteral("the archive is incomplete and was not unpacked")};
    case ProcessingFailed:
        return {FailureKind::Unpack, QStringLiteral("unpacking failed")};
    case DownloadWriteFailed:
        return systemError != 0 ? WriteFailure(systemError, QStringLiteral("the file"))
                                : core::SFailure{FailureKind::Write, QStringLiteral("writing the file failed")};
    case DownloadHeldBack:
        return {FailureKind::HeldBack, QStringLiteral("held back: another file of the batch failed")};
    default:
        return {FailureKind::Connection, QStringLiteral("failed with status %1").arg(status)};
    }
}

// 0, or the system error that kept the file from being moved.
int moveReplacing(const QString& from, const QString& to)
{
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(QFile::encodeName(from).toStdString()),
                            std::filesystem::path(QFile::encodeName(to).toStdString()), error);
    return error.value();
}

} // namespace


CDownloadBatch::CDownloadBatch(IBatchOwner& owner, const QString& directory, int index)
    : m_owner(owner)
    , m_directory(directory)
    , m_index(index)
{
}

CDownloadBatch::~CDownloadBatch()
{
    Stop();
}

void CDownloadBatch::StartThread()
{
    if (!m_thread.joinable())
        m_thread = std::thread([this] { ThreadMain(); });
}

void CDownloadBatch::Stop()
{
    // Once: afterwards the engine frees the transfers the items point at.
    if (m_stopped)
        return;
    m_stopped = true;
    m_cancel = true;
    Raise(m_quit);
    const auto items = Snapshot();
    // Abort every running transfer at once, then wait for each in turn.
    for (const ItemPointer& item : items) {
        if (item->operation && !isEndedState(item->operation->GetState()))
            item->operation->Abort();
    }
    for (const ItemPointer& item : items) {
        if (item->operation && !transferEnded(*item))
            m_owner.CancelTransfer(item->operation);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CDownloadBatch::AddItem(ItemPointer item)
{
    if (item->operation)
        item->downloadState = DownloadActive;
    {
        std::lock_guard lock(m_lock);
        m_items.push_back(std::move(item));
        m_lastAddMs = nowMs();
    }
    Raise(m_newItems);
}

void CDownloadBatch::StoreTail(int fileId, const std::uint8_t* bytes, std::int64_t size,
                               const QString& digest, const Md5State* finalState)
{
    std::lock_guard lock(m_lock);
    for (const ItemPointer& item : m_items) {
        if (item->fileId != fileId)
            continue;
        item->tail = size > 0 ? QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size))
                              : QByteArray();
        item->computedDigest = digest;
        item->finalState = finalState ? std::optional<Md5State>(*finalState) : std::nullopt;
        item->handedOver = true;
    }
    // The pass need not wait for its next poll to see the end of a transfer.
    Raise(m_kick);
}

void CDownloadBatch::RemoveItem(int fileId)
{
    std::lock_guard lock(m_lock);
    const auto found = std::find_if(m_items.begin(), m_items.end(),
                                    [fileId](const ItemPointer& item) { return item->fileId == fileId; });
    if (found != m_items.end())
        m_items.erase(found);
}

ItemPointer CDownloadBatch::ItemByHandle(int handle) const
{
    std::lock_guard lock(m_lock);
    for (const ItemPointer& item : m_items) {
        if (item->handle == handle)
            return item;
    }
    return nullptr;
}

ItemPointer CDownloadBatch::ItemByFileId(int fileId) const
{
    std::lock_guard lock(m_lock);
    for (const ItemPointer& item : m_items) {
        if (item->fileId == fileId)
            return item;
    }
    return nullptr;
}

bool CDownloadBatch::ExtractedFilesOf(const SDownloadItem& item, QStringList& files) const
{
    std::lock_guard lock(m_lock);
    if (!item.extractedFiles)
        return false;
    files = *item.extractedFiles;
    return true;
}

int CDownloadBatch::StatusOf(const SDownloadItem& item, double& percent, std::int64_t& bytes)
{
    bytes = item.transferredBytes.load();
    const std::int32_t download = item.downloadState.load();
    if (download == 0 || download == DownloadActive || download == DownloadConnecting || download >= 30) {
        percent = item.downloadPercent.load();
        return download;
    }
    const std::int32_t processing = item.processingState.load();
    if (processing == ProcessingExtracting || processing >= 30 || processing == ProcessingWaiting) {
        percent = item.extractionPercent.load();
        return processing;
    }
    return DownloadDone;
}

core::SFailure CDownloadBatch::FailureOf(const SDownloadItem& item) const
{
    double percent = 0;
    std::int64_t bytes = 0;
    const int status = StatusOf(item, percent, bytes);
    if (status < DownloadRequestFailed)
        return {};
    {
        std::lock_guard lock(m_lock);
        if (item.failure.IsFailure())
            return item.failure;
    }
    return failureOfStatus(status, item.systemError.load());
}

bool CDownloadBatch::WaitsForPass(const SDownloadItem& item)
{
    return item.operation && item.downloadState.load() == DownloadActive && transferEnded(item)
           && item.operation->GetErrorCode() == OperationNoError && !item.cancelled.load();
}

void CDownloadBatch::SetFailure(SDownloadItem& item, core::SFailure failure, bool keepEarlier)
{
    std::lock_guard lock(m_lock);
    if (!keepEarlier || !item.failure.IsFailure())
        item.failure = std::move(failure);
}

std::vector<ItemPointer> CDownloadBatch::Snapshot() const
{
    std::lock_guard lock(m_lock);
    return m_items;
}

void CDownloadBatch::Raise(std::atomic<bool>& flag)
{
    {
        // Set under the mutex the sleeper checks it under, so the wake-up
        // cannot fall between its check and its wait.
        std::lock_guard lock(m_wakeLock);
        flag = true;
    }
    m_wake.notify_all();
}

bool CDownloadBatch::SleepUnlessQuit(int milliseconds)
{
    std::unique_lock lock(m_wakeLock);
    m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                    [this] { return m_quit.load() || m_kick.load(); });
    m_kick = false;
    return !m_quit.load();
}

void CDownloadBatch::ThreadMain()
{
    while (!m_quit) {
        m_cancel = false;
        RunPass();
        std::unique_lock lock(m_wakeLock);
        m_wake.wait(lock, [this] { return m_quit.load() || m_newItems.load(); });
    }
}

bool CDownloadBatch::WaitForItems()
{
    // A pass covers the files started together. It begins once the starts
    // have settled and at least as many files are started as the directory
    // has live resume records, or, when records of files nobody starts are
    // left over, after a bounded wait, so a pass never waits forever.
    for (;;) {
        if (m_quit)
            return false;
        std::size_t count = 0;
        std::int64_t sinceAdd = 0;
        {
            std::lock_guard lock(m_lock);
            count = m_items.size();
            sinceAdd = nowMs() - m_lastAddMs;
        }
        if (count > 0 && sinceAdd >= StartSettleMs
            && (sinceAdd >= LeftoverRecordWaitMs || int(count) >= m_owner.CountLiveRecords(m_directory)))
            return true;
        SleepUnlessQuit(FillPollMs);
    }
}

std::vector<ItemPointer> CDownloadBatch::FollowTransfers()
{
    std::vector<ItemPointer> pass;
    for (;;) {
        bool active = false;
        bool endingSoon = false;
        for (const ItemPointer& item : Snapshot()) {
            if (std::find(pass.begin(), pass.end(), item) == pass.end()) {
                // Items of earlier passes keep their final states.
                const std::int32_t download = item->downloadState.load();
                if (download != DownloadActive && download != DownloadConnecting)
                    continue;
                pass.push_back(item);
            }
            const IINetDownloadOperation* operation = item->operation;
            const std::int32_t state = operation->GetState();
            switch (state) {
            case OperationConnecting:
                item->downloadState = DownloadConnecting;
                item->downloadPercent = 0.0;
                active = true;
                break;
            case OperationOpened:
            case OperationDownloading:
            case OperationPaused:
            case 5:
            case OperationClosing:
                item->downloadState = DownloadActive;
                item->downloadPercent = double(operation->GetPercent());
                item->transferredBytes = operation->GetTransferred();
                active = true;
                break;
            case OperationClosed:
            case OperationStopped:
            case OperationFinished: {
                item->transferredBytes = operation->GetTransferred();
                item->downloadPercent = std::min(99.0, double(operation->GetPercent()));
                // The reason goes first: the failed state makes it visible.
                const std::int32_t failed = downloadStateForError(operation->GetErrorCode());
                if (failed) {
                    if (core::SFailure reason = operation->GetFailure(); reason.IsFailure())
                        SetFailure(*item, std::move(reason));
                    if (operation->GetErrorCode() == OperationWriteFailed)
                        item->systemError = operation->GetSystemError();
                    item->retryAfterSeconds = operation->GetRetryAfterSeconds();
                }
                // Stored once, so a poll never sees a failed transfer active.
                item->downloadState = failed ? failed : std::int32_t(DownloadActive);
                if (!transferEnded(*item))
                    active = true;
                break;
            }
            default:
                break;
            }
            if (!endingSoon && !transferEnded(*item)) {
                std::lock_guard lock(m_lock);
                endingSoon = item->handedOver;
            }
        }
        // A transfer that handed its data over ends within moments.
        if (!active || !SleepUnlessQuit(endingSoon ? EndingPollMs : FollowPollMs))
            break;
    }
    // A file restarted during the pass has left the batch: its old item has
    // no say in the pass's verdict (its new one has joined the pass).
    const std::vector<ItemPointer> current = Snapshot();
    std::erase_if(pass, [&current](const ItemPointer& item) {
        return std::find(current.begin(), current.end(), item) == current.end();
    });
    return pass;
}

void CDownloadBatch::RunPass()
{
    // Cleared before the pass, so a file started while it runs gets a pass
    // of its own afterwards.
    {
        std::lock_guard lock(m_wakeLock);
        m_newItems = false;
    }
    if (!WaitForItems())
        return;
    const std::vector<ItemPointer> pass = FollowTransfers();
    if (pass.empty())
        return;
    // A file cancelled just before the pass began (while the flag was being
    // cleared for it) still cancels the pass.
    for (const ItemPointer& item : pass) {
        if (item->cancelled)
            m_cancel = true;
    }
    SPassVerdict verdict = FirstTransferError(pass);
    const SHandOvers handOvers = CollectHandOvers(pass);
    FailShortTransfers(pass);
    if (handOvers.any)
        VerifyDigests(pass, verdict);
    if (verdict.error != 0 && !m_cancel)
        HoldBack(pass, verdict.culprit);
    // The decision is taken once: a cancel arriving later changes nothing
    // of what this pass completes.
    if (m_cancel) {
        CancelPass(pass);
        verdict.error = DownloadRejected;
    }
    if (verdict.error == 0)
        CompletePass(pass, handOvers.anyReceived);
    SettleStates(pass, verdict.error != 0);
}

CDownloadBatch::SPassVerdict CDownloadBatch::FirstTransferError(const std::vector<ItemPointer>& pass)
{
    for (const ItemPointer& item : pass) {
        const std::int32_t error = item->operation->GetErrorCode();
        if (error >= OperationRequestFailed && error <= OperationIncomplete)
            return {error, item.get()};
    }
    return {};
}

CDownloadBatch::SHandOvers CDownloadBatch::CollectHandOvers(const std::vector<ItemPointer>& pass)
{
    // A file whose record was already complete when it was started delivers
    // nothing; its digest is the one its record holds for all of its bytes.
    SHandOvers found;
    for (const ItemPointer& item : pass) {
        const IINetDownloadOperation* operation = item->operation;
        if (operation->GetErrorCode() != OperationNoError)
            continue;
        bool handedOver = false;
        {
            std::lock_guard lock(m_lock);
            handedOver = item->handedOver;
        }
        found.anyReceived = found.anyReceived || handedOver;
        if (handedOver && operation->GetTransferred() == operation->GetTotalSize()) {
            item->downloadPercent = 100.0;
        } else if (!handedOver && operation->GetState() == OperationFinished) {
            QString digest;
            bool complete = false;
            m_owner.WithRecord(m_directory, item->fileId, [&](SMetaRecord& record) {
                complete = record.IsComplete();
                if (complete)
                    digest = Md5DigestOfState(record.StoredMd5State(), record.TotalSize());
            });
            if (complete) {
                std::lock_guard lock(m_lock);
                item->computedDigest = digest;
                item->tail.clear();
                item->handedOver = handedOver = true;
                item->downloadPercent = 100.0;
                item->transferredBytes = operation->GetTransferred();
            }
        }
        found.any = found.any || handedOver;
    }
    return found;
}

void CDownloadBatch::FailShortTransfers(const std::vector<ItemPointer>& pass)
{
    // A transfer that ended without error but short of its data fails that
    // file alone; the rest of the pass is judged by its own transfers.
    for (const ItemPointer& item : pass) {
        const IINetDownloadOperation* operation = item->operation;
        if (operation->GetErrorCode() == OperationNoError && item->downloadPercent.load() < 99.99999 && !m_cancel) {
            SetFailure(*item, {core::FailureKind::Connection,
                               QStringLiteral("the transfer ended after %1 of %2 bytes%3")
                                   .arg(operation->GetTransferred())
                                   .arg(operation->GetTotalSize())
                                   .arg(FromHost(operation->GetUrl()))});
            item->downloadState = DownloadBroken;
        }
    }
}

void CDownloadBatch::VerifyDigests(const std::vector<ItemPointer>& pass, SPassVerdict& verdict)
{
    // A digest mismatch throws the file's data away.
    for (const ItemPointer& item : pass) {
        if (item->cancelled)
            continue;
        if (item->operation->GetErrorCode() != OperationNoError) {
            verdict.error = DownloadBroken;
            continue;
        }
        if (item->downloadState.load() != DownloadActive || item->expectedDigest.isEmpty())
            continue;
        QString computed;
        {
            std::lock_guard lock(m_lock);
            computed = item->computedDigest;
        }
        if (Md5TextEquals(item->expectedDigest, computed))
            continue;
        SetFailure(*item, {core::FailureKind::Digest,
                           QStringLiteral("digest mismatch: expected %1, got %2")
                               .arg(OneLine(item->expectedDigest.toUtf8(), 64).toLower(),
                                    computed.isEmpty() ? QStringLiteral("none") : computed.toLower())});
        item->downloadState = DownloadRejected;
        verdict.error = DownloadRejected;
        if (!verdict.culprit)
            verdict.culprit = item.get();
        m_owner.WithRecord(m_directory, item->fileId, [](SMetaRecord& record) { record.Reset(); });
        std::lock_guard lock(m_lock);
        item->tail.clear();
        item->handedOver = false;
    }
}

void CDownloadBatch::HoldBack(const std::vector<ItemPointer>& pass, const SDownloadItem* culprit)
{
    const QString reason = culprit ? QStringLiteral("held back: %1 failed").arg(fileNameOf(*culprit))
                                   : QStringLiteral("held back: another file of the batch failed");
    for (const ItemPointer& item : pass) {
        if (item->downloadState.load() == DownloadActive) {
            SetFailure(*item, {core::FailureKind::HeldBack, reason});
            item->downloadState = DownloadHeldBack;
        }
    }
}

void CDownloadBatch::CancelPass(const std::vector<ItemPointer>& pass)
{
    const auto first =
        std::find_if(pass.begin(), pass.end(), [](const ItemPointer& item) { return item->cancelled.load(); });
    const QString reason = first != pass.end() ? QStringLiteral("cancelled: %1 was cancelled").arg(fileNameOf(**first))
                                               : QStringLiteral("cancelled: the downloads were stopped");
    for (const ItemPointer& item : pass) {
        if (item->cancelled) {
            item->downloadState = DownloadDone;
            item->processingState = ProcessingDone;
        } else {
            // A file that failed on its own keeps saying why.
            SetFailure(*item, {core::FailureKind::Cancelled, reason}, true);
            item->downloadState = DownloadRejected;
        }
    }
}

void CDownloadBatch::CompletePass(const std::vector<ItemPointer>& pass, bool anyReceived)
{
    bool stopping = false;
    {
        std::lock_guard lock(m_wakeLock);
        stopping = m_quit.load();
    }
    // A batch that is being stopped reports nothing: whoever stops it (the
    // exit routine) may already be taking the hook's world apart. And the
    // hook reports downloads: a pass of files whose records were already
    // complete has nothing to report.
    std::vector<char> delivered(pass.size(), 0);
    for (std::size_t i = 0; i < pass.size(); ++i)
        delivered[i] = Delivered(*pass[i]) ? 1 : 0;
    if (anyReceived && !stopping)
        m_owner.CallBatchHook(m_directory, Snapshot());
    std::vector<char> dataComplete(pass.size(), 0);
    for (std::size_t i = 0; i < pass.size(); ++i) {
        SDownloadItem& item = *pass[i];
        // A cancel that came after the pass was decided (while the log was
        // sent, or the program ends) still gets the verified data under its
        // final name: left in its temporary file it would be fetched again.
        // Only its unpacking waits for the next start.
        bool complete = false;
        CompleteItem(item, delivered[i] != 0, complete);
        if (item.cancelled && item.downloadState.load() == DownloadActive)
            item.downloadState = DownloadDone;
        dataComplete[i] = complete ? 1 : 0;
    }
    std::vector<ItemPointer> completed;
    for (std::size_t i = 0; i < pass.size(); ++i) {
        if (dataComplete[i])
            completed.push_back(pass[i]);
    }
    RepairFinalFiles(completed);
    UnpackArchives(pass, dataComplete);
}

void CDownloadBatch::SettleStates(const std::vector<ItemPointer>& pass, bool failed)
{
    for (const ItemPointer& item : pass) {
        if (item->downloadState.load() == DownloadActive)
            item->downloadState = DownloadDone;
        if (item->processingState.load() == ProcessingExtracting)
            item->processingState = ProcessingDone;
        if (failed) {
            if (item->downloadState.load() == 0)
                item->downloadState = DownloadDone;
            if (item->processingState.load() == ProcessingWaiting)
                item->processingState = ProcessingDone;
        }
    }
}

bool CDownloadBatch::Delivered(const SDownloadItem& item)
{
    bool handedOver = false;
    {
        std::lock_guard lock(m_lock);
        handedOver = item.handedOver;
    }
    const IINetDownloadOperation* operation = item.operation;
    return handedOver && operation->GetErrorCode() == OperationNoError
        && operation->GetTransferred() == operation->GetTotalSize() && item.downloadState.load() == DownloadActive;
}

void CDownloadBatch::CompleteItem(SDownloadItem& item, bool delivered, bool& dataComplete)
{
    QByteArray tail;
    {
        std::lock_guard lock(m_lock);
        tail = item.tail;
        // The tail is written once; a later pass must not append it again.
        item.tail.clear();
    }
    const std::int64_t total = item.operation->GetTotalSize();

    bool recordComplete = false;
    QString temporaryPath;
    m_owner.WithRecord(m_directory, item.fileId, [&](SMetaRecord& record) {
        recordComplete = record.IsComplete();
        temporaryPath = record.TemporaryPath();
    });
    // A complete file whose data already lives under its final name has none.
    if (temporaryPath.isEmpty())
        temporaryPath = item.finalPath;
    if (delivered && !recordComplete) {
        // The held-back tail ends the file: write it exactly there.
        auto file = platform::CLocalFile::Open(temporaryPath, platform::CLocalFile::Mode::OpenExisting);
        const int openError = file ? 0 : errno;
        const std::int64_t at = total - tail.size();
        const bool written = file && at >= 0
            && file->WriteAt(at, tail.constData(), tail.size()) == tail.size()
            && file->Truncate(total) && file->DataSync();
        const int writeError = file ? file->LastError() : openError;
        file.reset();
        if (!written) {
            SetFailure(item, WriteFailure(writeError, item.finalPath));
            item.systemError = writeError;
            item.downloadState = DownloadWriteFailed;
            dataComplete = false;
            return;
        }
        std::optional<Md5State> state;
        {
            std::lock_guard lock(m_lock);
            state = item.finalState;
        }
        // Keep the digest state after every byte, so that the record
        // describes the finished file and a later start can verify it.
        m_owner.WithRecord(m_directory, item.fileId, [&](SMetaRecord& record) {
            if (record.TotalSize() == 0 && total > 0)
                record.SetTotal(total);
            record.SetProgress(total, state ? &*state : nullptr, MetaStatusProgress);
            recordComplete = record.IsComplete();
        });
    }
    // A file of zero bytes is complete once it was delivered.
    dataComplete = recordComplete || (delivered && total == 0);

    if (dataComplete && temporaryPath != item.finalPath) {
        // rename() replaces whatever has the final name, a link included,
        // and never writes through it.
        if (const int error = moveReplacing(temporaryPath, item.finalPath)) {
            SetFailure(item, MoveFailure(error, item.finalPath));
            item.systemError = error;
            item.downloadState = DownloadWriteFailed;
            dataComplete = false;
            return;
        }
    }
    if (dataComplete) {
        // The data now lives under its final name only.
        m_owner.WithRecord(m_directory, item.fileId, [](SMetaRecord& record) {
            record.SetTemporaryPath(QString());
            record.Save();
        });
        item.downloadPercent = 100.0;
    }
}

void CDownloadBatch::RepairFinalFiles(const std::vector<ItemPointer>& items)
{
    for (const ItemPointer& item : items) {
        if (item->expectedFinalDigest.isEmpty())
            continue;
        QString digest;
        if (Md5OfFile(item->finalPath, digest) == 1 && !Md5TextEquals(digest, item->expectedFinalDigest))
            Md5RepairTrailingZeros(item->finalPath, item->expectedFinalDigest);
    }
}

void CDownloadBatch::UnpackArchives(const std::vector<ItemPointer>& items,
                                    const std::vector<char>& dataComplete)
{
    CZipExtractionJob job;
    SDownloadItem* unpacking = nullptr;  // the one archive being unpacked
    for (;;) {
        if (unpacking) {
            double percent = 0;
            const int state = job.GetState(percent);
            unpacking->extractionPercent = percent;
            if (state == CZipExtractionJob::Running && (unpacking->cancelled || m_quit)) {
                // A cancelled file is not unpacked any further, and a
                // stopping batch does not wait for the rest of the archive.
                job.Stop();
                if (!unpacking->cancelled)
                    SetFailure(*unpacking, {core::FailureKind::Cancelled,
                                            QStringLiteral("unpacking %1 was stopped").arg(fileNameOf(*unpacking))});
                unpacking->processingState = unpacking->cancelled ? ProcessingDone : ProcessingFailed;
                unpacking = nullptr;
            } else if (state == CZipExtractionJob::Succeeded) {
                {
                    std::lock_guard lock(m_lock);
                    unpacking->extractedFiles = job.ExtractedFiles();
                }
                // The archive goes before the file reports finished: a caller
                // that ends the engine once every file is finished must not
                // leave it behind. A cancel in the batch keeps it for the restart.
                if (!m_cancel)
                    DeleteUnpackedArchive(*unpacking);
                unpacking->processingState = ProcessingDone;
                unpacking->extractionPercent = 100.0;
                unpacking = nullptr;
            } else if (state != CZipExtractionJob::Running) {
                const QString error = job.ErrorText();
                SetFailure(*unpacking, {core::FailureKind::Unpack,
                                        QStringLiteral("cannot unpack %1%2")
                                            .arg(fileNameOf(*unpacking),
                                                 error.isEmpty() ? QString() : QStringLiteral(": ") + error)});
                unpacking->processingState = ProcessingFailed;
                unpacking = nullptr;
            }
        }
        if (m_quit)
            return;
        for (std::size_t i = 0; i < items.size(); ++i) {
            SDownloadItem& item = *items[i];
            if (item.cancelled || !item.unpack) {
                item.processingState = ProcessingDone;
                continue;
            }
            if (!dataComplete[i]) {
                // Whatever kept its data from completing was said first.
                SetFailure(item, {core::FailureKind::Unpack,
                                  QStringLiteral("%1 is incomplete and was not unpacked").arg(fileNameOf(item))},
                           true);
                item.processingState = ProcessingIncomplete;
                continue;
            }
            if (unpacking || item.downloadState.load() != DownloadActive
                || item.processingState.load() != ProcessingWaiting)
                continue;
            item.downloadState = DownloadDone;
            SExtractionRequest request;
            request.archivePath = item.finalPath;
            request.folder = m_directory;
            if (!item.extractionFolder.isEmpty()) {
                // The folder comes from the server: it must stay inside the
                // batch's directory. The job makes it, never through a link.
                if (!isInsideDirectory(item.extractionFolder, m_directory)) {
                    SetFailure(item, {core::FailureKind::Refused,
                                      QStringLiteral("the folder %1 to unpack %2 into lies outside %3")
                                          .arg(item.extractionFolder, fileNameOf(item), m_directory)});
                    item.processingState = ProcessingFailed;
                    continue;
                }
                const QString below = QDir(m_directory).relativeFilePath(QDir::cleanPath(item.extractionFolder));
                if (below != QLatin1String("."))
                    request.subfolder = below;
            }
            // Nothing unpacked may replace a file of the batch or the
            // engine's own files beside them.
            for (const ItemPointer& other : Snapshot())
                request.protectedNames.append(QFileInfo(other->finalPath).fileName());
            job.SetRequest(request);
            item.extractionPercent = 0.0;
            item.processingState = ProcessingExtracting;
            if (job.Start()) {
                unpacking = &item;
            } else {
                SetFailure(item, {core::FailureKind::Unpack,
                                  QStringLiteral("unpacking %1 could not start").arg(fileNameOf(item))});
                item.processingState = ProcessingFailed;
            }
        }
        if (!unpacking)
            return;
        SleepUnlessQuit(FollowPollMs);
    }
}

void CDownloadBatch::DeleteUnpackedArchive(const SDownloadItem& item)
{
    // The record says so first: a restart then reports the file finished
    // instead of downloading the archive again and unpacking it over
    // whatever was changed since. Without that on disk the archive stays,
    // and a restart unpacks it again from the verified copy.
    bool marked = false;
    QString recordPath;
    m_owner.WithRecord(m_directory, item.fileId, [&](SMetaRecord& record) {
        marked = record.SetUnpacked();
        recordPath = record.MetaPath();
    });
    // On disk before the archive goes, even across a power loss; flushed
    // outside the engine lock, which the controlling thread polls under.
    const auto written = marked ? platform::CLocalFile::Open(recordPath, platform::CLocalFile::Mode::ReadExisting)
                                : nullptr;
    if (written && written->DataSync())
        QFile::remove(item.finalPath);
}

} // namespace dlm::engine
