/*
 * Holds one global engine that every public function reaches through WithEngine, which returns a
 * fixed fallback while no engine exists. StartDownload checks the name and folder, takes the
 * folder lock, finds or creates the directory's batch, settles an earlier item of the same file id
 * and its resume record, then creates a transfer, links its completion callback to the batch and
 * queues it outside m_lock. Handles are numbered from 1 and m_handleTable maps each handle to its
 * batch's index, so status, history and control calls go from handle to batch to item. As
 * IBatchOwner, the engine gives batch threads its records and the batch hook under m_lock.
 */
#include "engine/DownloadMetaInfo.h"

#include "core/PathHelpers.h"
#include "platform/FolderLock.h"
#include "platform/LocalFile.h"

#include <QFile>
#include <QFileInfo>

#include <shared_mutex>
#include <utility>

namespace dlm::engine {
namespace {

// The engine CreateEngine made. Operations hold the lock shared while they
// use the engine; DestroyEngine takes it exclusively only to withdraw it, so
// an operation running on another thread finishes before the teardown
// begins and every later one finds no engine.
std::shared_mutex g_engineLock;
CDownloadMetaInfo* g_engine = nullptr;

// The shared lock is held for the whole of `use`, so DestroyEngine cannot withdraw the engine
// during a call. Without an engine the caller gets `withoutEngine`, for GetDownloadStatus
// StatusUnknownHandle.
template <typename Result, typename Use>
Result WithEngine(Result withoutEngine, Use use)
{
    std::shared_lock lock(g_engineLock);
    return g_engine ? use(*g_engine) : withoutEngine;
}

// A file name that names exactly one entry of the target directory.
bool IsPlainFileName(const QString& name)
{
    // Refuses "", ".", "..", any name containing '/' (such as "a/b", which would reach a
    // subdirectory) and any name with a NUL character.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

SHistoryEntry HistoryEntryOf(const SMetaSessionEntry& session)
{
    SHistoryEntry entry;
    entry.startTime = session.startTime;
    entry.lastTime = session.lastTime;
    entry.startOffset = session.startOffset;
    entry.endOffset = session.lastOffset;
    entry.sessionBytes = session.lastOffset - session.startOffset;
    const std::int64_t seconds = session.lastTime - session.startTime;
    // Integer rate: 1,000,000 bytes over 8 seconds give 125000; a session whose start and last
    // time are equal gives 0 instead of dividing by zero.
    entry.bytesPerSecond = seconds != 0 ? entry.sessionBytes / seconds : 0;
    entry.url = session.url;
    entry.status = session.status;
    return entry;
}

// An item without an operation never counts as running. One with an operation runs while its state
// is not closed, stopped or finished, and also after that while its task has not yet set its
// finished event and no error code is set.
bool IsTransferRunning(const SDownloadItem& item)
{
    if (!item.operation)
        return false;
    const std::int32_t state = item.operation->GetState();
    const bool ended = state == OperationClosed || state == OperationStopped || state == OperationFinished;
    return !ended || (item.taskFinished && !item.taskFinished->isSet() && item.operation->GetErrorCode() == 0);
}

} // namespace

// Linear search; null when no file of the report has the handle.
const SBatchFile* SBatchReport::FileOf(int handle) const
{
    for (const SBatchFile& file : files) {
        if (file.handle == handle)
            return &file;
    }
    return nullptr;
}

// The transfer set receives the engine and its records, which is why the destructor destroys the
// set before clearing the records.
CDownloadMetaInfo::CDownloadMetaInfo()
    : m_transfers(std::make_unique<CInetDownloadTransferSet>(this, &m_records))
{
}

CDownloadMetaInfo::~CDownloadMetaInfo()
{
    // Batches are taken out under m_lock but stopped without it: Stop waits for the batch thread,
    // which may itself need m_lock through WithRecord or CallBatchHook.
    std::vector<std::shared_ptr<CDownloadBatch>> batches;
    {
        std::lock_guard lock(m_lock);
        batches.swap(m_batches);
    }
    // Batches first (they cancel their transfers), then the transfer set,
    // and the records only when nothing can use them any more.
    for (const auto& batch : batches)
        batch->Stop();
    m_transfers->ShutdownTransfers();
    batches.clear();
    m_transfers.reset();
    m_records.Clear();
}

// Callers hold m_lock; the directory is compared as given, so it must be in the trailing-separator
// form the batches were made with.
CDownloadBatch* CDownloadMetaInfo::BatchOf(const QString& directory) const
{
    for (const auto& batch : m_batches) {
        if (batch->Directory() == directory)
            return batch.get();
    }
    return nullptr;
}

// Handle n reads m_handleTable[n - 1], so the third handle issued reads entry 2; zero, negative or
// not yet issued handles give null.
CDownloadBatch* CDownloadMetaInfo::BatchOfHandle(int handle) const
{
    if (handle <= 0 || std::size_t(handle) > m_handleTable.size())
        return nullptr;
    const int index = m_handleTable[std::size_t(handle) - 1];
    if (index < 0 || std::size_t(index) >= m_batches.size())
        return nullptr;
    return m_batches[std::size_t(index)].get();
}

CDownloadBatch* CDownloadMetaInfo::GetOrCreateBatch(const QString& directory)
{
    if (CDownloadBatch* batch = BatchOf(directory))
        return batch;
    // The new batch's index is its position in m_batches; m_batches is only appended to until the
    // destructor empties it, so indices kept in m_handleTable stay valid.
    m_batches.push_back(std::make_shared<CDownloadBatch>(static_cast<IBatchOwner&>(*this), directory, int(m_batches.size())));
    m_batches.back()->StartThread();
    return m_batches.back().get();
}

// Returns the path the transfer writes to. For a complete record that is its temporary path, empty
// when the data sits under the final name. If that data is a symbolic link, not a regular file, or
// of another size than the record's total (900 bytes on disk for 1000 expected), the record is
// reset and a new temporary file is made.
QString CDownloadMetaInfo::ChooseLocalFile(SMetaRecord& record, const QString& directory,
                                           const QString& fileName)
{
    if (record.IsComplete()) {
        // The data lives under the final name, or under the temporary one
        // when the move failed. Its digest is checked by the transfer; what
        // is not even a regular file of the right size is fetched again now.
        const QString temporary = record.TemporaryPath();
        const QFileInfo data(temporary.isEmpty() ? directory + fileName : temporary);
        if (!data.isSymLink() && data.isFile() && data.size() == record.TotalSize())
            return temporary;
        record.Reset();
    }
    QString path = record.TemporaryPath();
    if (!IsOwnTemporaryFile(path, directory))
        CreateTemporaryFile(directory, path);
    return path;  // empty when the directory takes no new file
}

bool CDownloadMetaInfo::HoldFolder(const QString& folder)
{
    // Each folder is locked once and the lock kept in m_folderLocks; later calls for the same
    // folder succeed at once.
    if (m_folderLocks.count(folder))
        return true;
    platform::CFolderLock::Result result;
    if (auto lock = platform::CFolderLock::Acquire(folder, result)) {
        m_folderLocks.emplace(folder, std::move(lock));
        return true;
    }
    // Where no lock can be had at all (a file system without locks), the
    // work goes on unguarded; only another holder stops it.
    return result != platform::CFolderLock::Result::InUse;
}

bool CDownloadMetaInfo::StartDownload(const SFileRequest& request, int& handle)
{
    const int fileId = request.fileId;
    const QString& directory = request.directory;
    const QString& fileName = request.fileName;
    // Every refusal below replaces this with its own code, which StartRefusalFailure turns into a
    // text.
    handle = StartFailed;
    if (!IsPlainFileName(fileName) || directory.isEmpty())
        return false;
    if (IsReservedFileName(fileName)) {
        // It would be taken for a resume record or a temporary file.
        handle = StartRefusedReservedName;
        return false;
    }
    const QString folder = core::WithTrailingSeparator(directory);
    // Held through batch creation and the adding of the item, and released before the transfer is
    // queued.
    std::unique_lock lock(m_lock);
    if (!HoldFolder(folder)) {
        handle = StartRefusedFolderInUse;
        return false;
    }
    if (m_records.IsForeign(folder, fileId)) {
        // Someone else's file under the record's name: left as it is.
        handle = StartRefusedForeignRecord;
        return false;
    }
    CDownloadBatch* batch = GetOrCreateBatch(folder);

    if (const ItemPointer previous = batch->ItemByFileId(fileId)) {
        double percent = 0;
        std::int64_t bytes = 0;
        const int status = CDownloadBatch::StatusOf(*previous, percent, bytes);
        // A status from 0 up to below DownloadDone, such as DownloadActive (1), means the earlier
        // item of this file id is still being handled.
        if (status >= 0 && status < DownloadDone) {
            handle = StartRefusedStillHandled;
            return false;
        }
        // A finished file is downloaded again, unless its record holds the
        // digest of all of its bytes: then it is judged by that digest. A
        // record of a file that failed before its size was known holds
        // nothing but old sessions, which the next log must not repeat.
        if (SMetaRecord* record = m_records.Find(folder, fileId); record && !record->IsUnpacked()) {
            // A record with neither stored bytes nor a known size is reset.
            if (record->StoredOffset() == 0 && record->TotalSize() == 0) {
                record->Reset();
            } else if (record->IsComplete() && !Md5StateCovers(record->StoredMd5State(), record->TotalSize())) {
                record->Reset();
            }
        }
        // The earlier item goes before the new one is added, so ItemByFileId finds the new one.
        // The earlier handle still maps to this batch but finds no item: GetDownloadStatus then
        // reports StatusWaitingForExtraction and GetDownloadFailure no failure.
        batch->RemoveItem(fileId);
    }

    SMetaRecord* record = m_records.GetOrCreate(folder, fileId);
    // The handle stays StartFailed.
    if (!record)
        return false;
    if (record->IsUnpacked()) {
        // Downloaded and unpacked before a restart; its files may have been
        // changed since, and the archive is gone.
        auto item = std::make_shared<SDownloadItem>();
        // Table size plus one, pushed to the table below, keeps the rule that handle n maps to
        // entry n - 1.
        item->handle = int(m_handleTable.size()) + 1;
        item->fileId = fileId;
        item->finalPath = folder + fileName;
        item->downloadState = DownloadDone;
        item->processingState = ProcessingDone;
        item->downloadPercent = 100.0;
        item->extractionPercent = 100.0;
        m_handleTable.push_back(batch->Index());
        handle = item->handle;
        batch->AddItem(std::move(item));
        return true;
    }
    record->SetTemporaryPath(ChooseLocalFile(*record, folder, fileName));
    // An empty path means no temporary file could be made, unless the record is complete and its
    // data lies under the final name.
    if (record->TemporaryPath().isEmpty() && !record->IsComplete())
        return false;

    CInetDownloadHttpFileOperationDecrypt* operation = m_transfers->AddTransfer(request.url, fileId, folder, fileName);
    // Here too the handle stays StartFailed, which StartRefusalFailure describes as an address
    // that is not an http or https URL.
    if (!operation)
        return false;

    auto item = std::make_shared<SDownloadItem>();
    item->handle = int(m_handleTable.size()) + 1;
    item->fileId = fileId;
    item->finalPath = folder + fileName;
    item->operation = operation;
    item->unpack = request.unpack;
    item->processingState = request.unpack ? ProcessingWaiting : ProcessingDone;
    item->expectedDigest = request.digest;
    item->expectedFinalDigest = request.finalDigest;
    item->offsetPattern = request.offsetPattern;
    item->extractionFolder = request.unpackFolder;
    if (!request.keyBase64.isEmpty())
        operation->SetCodec(request.keyBase64, request.ivBase64);
    if (!item->offsetPattern.isEmpty())
        operation->SetOffsetPattern(item->offsetPattern);
    operation->SetMirrors(request.mirrors);
    operation->SetDigestExpected(!request.digest.isEmpty());
    // The transfer's thread hands its data straight to the batch, without
    // the engine lock, which the controlling thread may hold while it waits
    // for that very transfer.
    const std::weak_ptr<CDownloadBatch> owner = m_batches[std::size_t(batch->Index())];
    operation->SetCompletionCallback([owner](const QString&, int id, const std::uint8_t* tail, std::int64_t length,
                                             const QString& digest, const Md5State* finalState) {
        if (const std::shared_ptr<CDownloadBatch> receiver = owner.lock())
            receiver->StoreTail(id, tail, length, digest, finalState);
    });
    if (CInetDownloadHttpFileTask* task = operation->GetTask())
        item->taskFinished = task->FinishedEvent();

    m_handleTable.push_back(batch->Index());
    const int issued = item->handle;
    batch->AddItem(std::move(item));
    lock.unlock();
    // Queued only now, so the item exists before the transfer can end, and
    // outside the engine lock, which the pool's threads must never wait for.
    m_transfers->QueueTransfer(operation);
    handle = issued;
    return true;
}

// An unknown handle gives StatusUnknownHandle; a known handle whose item was removed gives
// StatusWaitingForExtraction.
int CDownloadMetaInfo::GetDownloadStatus(int handle, double& percent, std::int64_t& bytes)
{
    std::lock_guard lock(m_lock);
    CDownloadBatch* batch = BatchOfHandle(handle);
    if (!batch)
        return StatusUnknownHandle;
    const ItemPointer item = batch->ItemByHandle(handle);
    if (!item)
        return StatusWaitingForExtraction;
    return CDownloadBatch::StatusOf(*item, percent, bytes);
}

int CDownloadMetaInfo::GetDownloadSystemError(int handle)
{
    std::lock_guard lock(m_lock);
    CDownloadBatch* batch = BatchOfHandle(handle);
    const ItemPointer item = batch ? batch->ItemByHandle(handle) : nullptr;
    // 0 when the handle has no item.
    return item ? item->systemError.load() : 0;
}

bool CDownloadMetaInfo::IsWaitingForPass(int handle)
{
    std::lock_guard lock(m_lock);
    CDownloadBatch* batch = BatchOfHandle(handle);
    const ItemPointer item = batch ? batch->ItemByHandle(handle) : nullptr;
    return item && CDownloadBatch::WaitsForPass(*item);
}

int CDownloadMetaInfo::GetRetryAfterSeconds(int handle)
{
    std::lock_guard lock(m_lock);
    CDownloadBatch* batch = BatchOfHandle(handle);
    const ItemPointer item = batch ? batch->ItemByHandle(handle) : nullptr;
    // -1 when the handle has no item, the same as an item without a Retry-After.
    return item ? item->retryAfterSeconds.load() : -1;
}

// False only for an unknown handle; otherwise true with a failure of kind None unless the item
// failed.
bool CDownloadMetaInfo::GetDownloadFailure(int handle, core::SFailure& failure)
{
    failure = core::SFailure();
    std::lock_guard lock(m_lock);
    const CDownloadBatch* batch = BatchOfHandle(handle);
    if (!batch)
        return false;
    // A file the batch no longer holds has not failed (it waits for its
    // extraction, or was started again under another handle).
    if (const ItemPointer item = batch->ItemByHandle(handle))
        failure = batch->FailureOf(*item);
    return true;
}

// -1 for an unknown handle; 0 otherwise, also when the item is gone or has no operation and
// nothing is done.
int CDownloadMetaInfo::WithOperation(int handle, void (IINetDownloadOperation::*action)())
{
    IINetDownloadOperation* operation = nullptr;
    {
        std::lock_guard lock(m_lock);
        CDownloadBatch* batch = BatchOfHandle(handle);
        if (!batch)
            return -1;
        if (const ItemPointer item = batch->ItemByHandle(handle))
            operation = item->operation;
    }
    // Operations live until teardown; called outside the lock, which the
    // transfer thread may need to hand its tail over.
    if (operation)
        (operation->*action)();
    return 0;
}

int CDownloadMetaInfo::PauseDownload(int handle)
{
    return WithOperation(handle, &IINetDownloadOperation::Pause);
}

int CDownloadMetaInfo::ResumeDownload(int handle)
{
    return WithOperation(handle, &IINetDownloadOperation::Resume);
}

int CDownloadMetaInfo::CancelDownload(int handle)
{
    IINetDownloadOperation* operation = nullptr;
    {
        std::lock_guard lock(m_lock);
        CDownloadBatch* batch = BatchOfHandle(handle);
        if (!batch)
            return -1;
        // The batch's pass is marked cancelled even when the handle's item is gone.
        batch->SetCancelFlag();
        const ItemPointer item = batch->ItemByHandle(handle);
        // The exchange lets only the first cancel of an item cancel its transfer; a repeated call
        // returns 0 without cancelling again.
        if (item && !item->cancelled.exchange(true))
            operation = item->operation;
    }
    // Cancelled outside m_lock, like the other operation calls.
    if (operation)
        m_transfers->CancelTransfer(operation, 1);
    return 0;
}

int CDownloadMetaInfo::GetHistoryCount(int handle)
{
    std::lock_guard lock(m_lock);
    CDownloadBatch* batch = BatchOfHandle(handle);
    const ItemPointer item = batch ? batch->ItemByHandle(handle) : nullptr;
    if (!item)
        return 0;
    const SMetaRecord* record = m_records.Find(batch->Directory(), item->fileId);
    // 0 without a record, as for an unknown handle.
    return record ? record->SessionCount() : 0;
}

int CDownloadMetaInfo::GetHistoryEntry(int handle, int index, SHistoryEntry& entry)
{
    std::lock_guard lock(m_lock);
    CDownloadBatch* batch = BatchOfHandle(handle);
    const ItemPointer item = batch ? batch->ItemByHandle(handle) : nullptr;
    if (!item)
        return -1;
    const SMetaRecord* record = m_records.Find(batch->Directory(), item->fileId);
    if (!record)
        return -1;
    // The sessions are taken as a copy; an index outside 0 to count - 1 returns -1 and leaves the
    // entry as it was.
    const std::vector<SMetaSessionEntry> sessions = record->Sessions();
    if (index < 0 || std::size_t(index) >= sessions.size())
        return -1;
    entry = HistoryEntryOf(sessions[std::size_t(index)]);
    return 0;
}

double CDownloadMetaInfo::GetDirectoryProgress(const QString& directory)
{
    std::lock_guard lock(m_lock);
    std::int64_t stored = 0;
    std::int64_t total = 0;
    for (const SMetaRecord* record : m_records.RecordsOf(core::WithTrailingSeparator(directory))) {
        stored += record->StoredOffset();
        total += record->TotalSize();
    }
    // Sums over every record of the directory: stored 300 and 500 of totals 1000 and 1000 give
    // 40.0; 0.0 when the totals sum to zero.
    return total != 0 ? double(stored) * 100.0 / double(total) : 0.0;
}

// Returns 0 when another process holds the folder or any transfer of the directory still runs, 1
// once the records are deleted.
int CDownloadMetaInfo::DeleteDirectoryRecords(const QString& directory)
{
    const QString folder = core::WithTrailingSeparator(directory);
    std::lock_guard lock(m_lock);
    // Another process working in the folder keeps its records.
    if (!HoldFolder(folder))
        return 0;
    // A running transfer writes through its record: those records stay
    // until the transfers have ended.
    if (const CDownloadBatch* batch = BatchOf(folder)) {
        // Every handle ever issued is checked; those that map to another batch are skipped.
        for (int handle = 1; handle <= int(m_handleTable.size()); ++handle) {
            if (BatchOfHandle(handle) != batch)
                continue;
            const ItemPointer item = batch->ItemByHandle(handle);
            if (item && IsTransferRunning(*item))
                return 0;
        }
    }
    m_records.DeleteDirectoryRecords(folder);
    return 1;
}

bool CDownloadMetaInfo::HasDirectoryRecords(const QString& directory)
{
    std::lock_guard lock(m_lock);
    return !m_records.RecordsOf(core::WithTrailingSeparator(directory)).empty();
}

QStringList CDownloadMetaInfo::ForeignRecordFiles(const QString& directory)
{
    std::lock_guard lock(m_lock);
    return m_records.ForeignFiles(core::WithTrailingSeparator(directory));
}

bool CDownloadMetaInfo::GetExtractedFiles(int handle, QStringList& files)
{
    std::lock_guard lock(m_lock);
    const CDownloadBatch* batch = BatchOfHandle(handle);
    const ItemPointer item = batch ? batch->ItemByHandle(handle) : nullptr;
    // False until the item's archive was unpacked, and for an unknown handle or removed item.
    return item && batch->ExtractedFilesOf(*item, files);
}

int CDownloadMetaInfo::SetBatchHook(BatchHook hook)
{
    std::lock_guard lock(m_lock);
    // An empty hook turns reporting off, since CallBatchHook then returns at once.
    m_batchHook = std::move(hook);
    return 0;
}

int CDownloadMetaInfo::CountLiveRecords(const QString& directory)
{
    return m_records.CountLive(directory);
}

bool CDownloadMetaInfo::WithRecord(const QString& directory, int fileId,
                                   const std::function<void(SMetaRecord&)>& use)
{
    std::lock_guard lock(m_lock);
    SMetaRecord* record = m_records.Find(directory, fileId);
    if (!record)
        return false;
    use(*record);
    return true;
}

void CDownloadMetaInfo::CancelTransfer(IINetDownloadOperation* operation)
{
    // The same cancel as CancelDownload's, but without marking the item cancelled.
    m_transfers->CancelTransfer(operation, 1);
}

// The hook is copied and the report built under m_lock, with every session of each file's record;
// the hook runs without it, so it may call the engine's public functions.
void CDownloadMetaInfo::CallBatchHook(const QString& directory, const std::vector<ItemPointer>& items)
{
    BatchHook hook;
    SBatchReport report;
    report.directory = directory;
    {
        std::lock_guard lock(m_lock);
        hook = m_batchHook;
        if (!hook)
            return;
        for (const ItemPointer& item : items) {
            SBatchFile file;
            file.handle = item->handle;
            file.fileId = item->fileId;
            if (const SMetaRecord* record = m_records.Find(directory, item->fileId)) {
                for (const SMetaSessionEntry& session : record->Sessions())
                    file.sessions.push_back(HistoryEntryOf(session));
            }
            report.files.push_back(std::move(file));
        }
    }
    hook(report);
}

bool StartDownload(const SFileRequest& request, int& handle)
{
    // Without an engine the caller gets handle 0 and false.
    handle = 0;
    return WithEngine(false, [&](CDownloadMetaInfo& engine) { return engine.StartDownload(request, handle); });
}

int GetDownloadStatus(int handle, double& percent, std::int64_t& bytes)
{
    return WithEngine(int(StatusUnknownHandle),
                      [&](CDownloadMetaInfo& engine) { return engine.GetDownloadStatus(handle, percent, bytes); });
}

int GetDownloadSystemError(int handle)
{
    return WithEngine(0, [&](CDownloadMetaInfo& engine) { return engine.GetDownloadSystemError(handle); });
}

bool IsWaitingForPass(int handle)
{
    return WithEngine(false, [&](CDownloadMetaInfo& engine) { return engine.IsWaitingForPass(handle); });
}

int GetRetryAfterSeconds(int handle)
{
    return WithEngine(-1, [&](CDownloadMetaInfo& engine) { return engine.GetRetryAfterSeconds(handle); });
}

bool GetDownloadFailure(int handle, core::SFailure& failure)
{
    failure = core::SFailure();
    // Cleared first, so without an engine the failure is of kind None.
    return WithEngine(false, [&](CDownloadMetaInfo& engine) { return engine.GetDownloadFailure(handle, failure); });
}

core::SFailure StartRefusalFailure(int refusal)
{
    const auto refused = [](const char* text) {
        return core::SFailure{core::FailureKind::Refused, QString::fromLatin1(text)};
    };
    // Any other code, StartFailed among them, gets the default text.
    switch (refusal) {
    case StartRefusedStillHandled:
        return refused("refused: the file is still being handled in its batch");
    case StartRefusedFolderInUse:
        return refused("refused: another process is working in the folder");
    case StartRefusedReservedName:
        return refused("refused: the name has the form of the download manager's own files (meta*.dat, dwl*.tmp)");
    case StartRefusedForeignRecord:
        return refused("refused: a file in the folder has the name of this file's resume record but is none");
    default:
        return refused("could not be started: the address is not an http or https URL, or no file can be made "
                       "in the folder");
    }
}

int PauseDownload(int handle)
{
    return WithEngine(-1, [&](CDownloadMetaInfo& engine) { return engine.PauseDownload(handle); });
}

int ResumeDownload(int handle)
{
    return WithEngine(-1, [&](CDownloadMetaInfo& engine) { return engine.ResumeDownload(handle); });
}

int CancelDownload(int handle)
{
    return WithEngine(-1, [&](CDownloadMetaInfo& engine) { return engine.CancelDownload(handle); });
}

int GetHistoryCount(int handle)
{
    return WithEngine(0, [&](CDownloadMetaInfo& engine) { return engine.GetHistoryCount(handle); });
}

int GetHistoryEntry(int handle, int index, SHistoryEntry& entry)
{
    return WithEngine(-1, [&](CDownloadMetaInfo& engine) { return engine.GetHistoryEntry(handle, index, entry); });
}

double GetDirectoryProgress(const QString& directory)
{
    return WithEngine(0.0, [&](CDownloadMetaInfo& engine) { return engine.GetDirectoryProgress(directory); });
}

int DeleteDirectoryRecords(const QString& directory)
{
    return WithEngine(0, [&](CDownloadMetaInfo& engine) { return engine.DeleteDirectoryRecords(directory); });
}

bool HasDirectoryRecords(const QString& directory)
{
    return WithEngine(false, [&](CDownloadMetaInfo& engine) { return engine.HasDirectoryRecords(directory); });
}

QStringList ForeignRecordFiles(const QString& directory)
{
    // Without an engine no record is being written: the files alone tell.
    std::shared_lock lock(g_engineLock);
    // The lock is held as in WithEngine; without an engine the directory's files are judged by
    // their names.
    return g_engine ? g_engine->ForeignRecordFiles(directory) : ForeignRecordFileNames(directory);
}

bool GetExtractedFiles(int handle, QStringList& files)
{
    return WithEngine(false, [&](CDownloadMetaInfo& engine) { return engine.GetExtractedFiles(handle, files); });
}

int SetBatchHook(BatchHook hook)
{
    return WithEngine(-1, [&](CDownloadMetaInfo& engine) { return engine.SetBatchHook(std::move(hook)); });
}

// False when an engine exists already; it is left in place.
bool CreateEngine()
{
    std::unique_lock lock(g_engineLock);
    if (g_engine)
        return false;
    g_engine = new CDownloadMetaInfo;
    return true;
}

int DestroyEngine()
{
    std::unique_ptr<CDownloadMetaInfo> engine;
    {
        std::unique_lock lock(g_engineLock);
        // Taking the lock exclusively waits for every call running in the engine; calls after it
        // find no engine and get their fallback.
        engine.reset(std::exchange(g_engine, nullptr));
    }
    // Calls arriving through g_engineLock during the teardown take the shared lock freely and get
    // their fallback; the return is 0 in every case.
    engine.reset();  // outside the lock: a batch hook may still call in
    return 0;
}

} // namespace dlm::engine
