// The download engine as the rest of the program sees it: flat operations on
// small integer handles (one per started file) and on target directories.
// Every file started into one directory joins that directory's batch, which
// verifies, completes, moves and unpacks the files once all of its transfers
// have ended. Callers poll GetDownloadStatus; nothing calls back into the
// user interface except the batch hook, which runs on a batch thread.
//
// The engine has one owner: CreateEngine makes it, DestroyEngine tears it
// down; in between the flat operations below act on it (without an engine
// they fail). They are meant for one controlling thread while the engine's
// own threads run; the batch hook may call them from its batch thread.
#pragma once

#include "core/Failure.h"
#include "engine/DownloadBatch.h"
#include "engine/FileRequest.h"
#include "engine/InetDownloadHttp.h"
#include "engine/MetaFile.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace dlm::platform {
class CFolderLock;
}

namespace dlm::engine {

// Status codes of GetDownloadStatus.
enum DownloadStatus : int {
    StatusUnknownHandle = -1,
    StatusWaitingForExtraction = 0,  // also: the batch no longer holds the file
    StatusActive = 1,                // downloading, paused or waiting for its batch
    StatusExtracting = 3,
    StatusConnecting = 4,
    StatusFinished = 20,             // downloaded and, where asked, unpacked
    StatusRequestFailed = 31,
    StatusTransferBroken = 32,       // broken or incomplete transfer
    StatusDataRejected = 33,         // digest mismatch, or a file of the pass was cancelled
    StatusArchiveIncomplete = 35,
    StatusExtractionFailed = 36,
    StatusWriteFailed = 37,          // local write failed (disk full)
    StatusHeldBack = 38,             // another file of the same pass failed
};

// What a refused StartDownload leaves in its handle.
enum StartRefusal : int {
    StartFailed = 0,                // the URL does not parse, or no local file can be made
    StartRefusedStillHandled = -1,  // the same file id is still being handled in its batch
    StartRefusedFolderInUse = -2,   // another process works in the folder
    StartRefusedReservedName = -3,  // the name has the form of the engine's own files
    StartRefusedForeignRecord = -4, // the file at the id's record name is no record (ForeignRecordFiles)
};

// One transfer session of a file, from its resume record.
struct SHistoryEntry {
    std::int64_t startTime = 0;  // seconds since 1970 UTC
    std::int64_t lastTime = 0;
    std::int64_t startOffset = 0;
    std::int64_t endOffset = 0;
    std::int64_t sessionBytes = 0;    // endOffset - startOffset
    std::int64_t bytesPerSecond = 0;  // 0 when both times are equal
    QString url;
    std::int32_t status = 0;
};

// What a batch hook gets: the batch's directory and, for every file started
// into it, its handle and the transfer sessions of its resume record. A copy,
// so the hook needs no engine call (and no engine lock) to report the batch.
struct SBatchFile {
    int handle = 0;
    int fileId = 0;
    std::vector<SHistoryEntry> sessions;
};
struct SBatchReport {
    QString directory;  // ends in '/'
    std::vector<SBatchFile> files;

    // The file with this handle, or null.
    const SBatchFile* FileOf(int handle) const;
};

// Called by a batch (on its thread) once per pass in which every transfer
// ended without error and no file was cancelled, before anything is moved or
// unpacked; never once the batch is being stopped.
using BatchHook = std::function<void(const SBatchReport& report)>;

// The engine object: owns the download pool and transfer sessions, the
// resume records, one batch per target directory and the handle table. The
// flat operations below reach the one that CreateEngine made.
class CDownloadMetaInfo : public IInetDownloadListener, private IBatchOwner {
public:
    CDownloadMetaInfo();
    // Stops every batch, shuts the transfers down, then frees the records.
    ~CDownloadMetaInfo() override;
    CDownloadMetaInfo(const CDownloadMetaInfo&) = delete;
    CDownloadMetaInfo& operator=(const CDownloadMetaInfo&) = delete;

    void OnOperationEnded(IINetDownloadOperation*) override {}

    bool StartDownload(const SFileRequest& request, int& handle);
    int GetDownloadStatus(int handle, double& percent, std::int64_t& bytes);
    int GetDownloadSystemError(int handle);
    bool GetDownloadFailure(int handle, core::SFailure& failure);
    bool IsWaitingForPass(int handle);
    int GetRetryAfterSeconds(int handle);
    int PauseDownload(int handle);
    int ResumeDownload(int handle);
    int CancelDownload(int handle);
    int GetHistoryCount(int handle);
    int GetHistoryEntry(int handle, int index, SHistoryEntry& entry);
    double GetDirectoryProgress(const QString& directory);
    int DeleteDirectoryRecords(const QString& directory);
    bool HasDirectoryRecords(const QString& directory);
    QStringList ForeignRecordFiles(const QString& directory);
    bool GetExtractedFiles(int handle, QStringList& files);
    int SetBatchHook(BatchHook hook);

private:
    // IBatchOwner
    int CountLiveRecords(const QString& directory) override;
    bool WithRecord(const QString& directory, int fileId,
                    const std::function<void(SMetaRecord&)>& use) override;
    void CancelTransfer(IINetDownloadOperation* operation) override;
    void CallBatchHook(const QString& directory, const std::vector<ItemPointer>& items) override;

    // Under m_lock.
    CDownloadBatch* BatchOf(const QString& directory) const;
    CDownloadBatch* BatchOfHandle(int handle) const;
    // Runs `action` on the handle's operation outside the engine lock; -1 for an unknown handle.
    int WithOperation(int handle, void (IINetDownloadOperation::*action)());
    CDownloadBatch* GetOrCreateBatch(const QString& directory);
    // The record's temporary file for a start: its own when it still has
    // one, else a new one; empty for data under the final name (complete
    // records) and when no file can be made. Resets a complete record whose
    // data is gone.
    QString ChooseLocalFile(SMetaRecord& record, const QString& directory, const QString& fileName);
    // Under m_lock: the folder is locked against other processes while this
    // engine lives. False when another process holds it.
    bool HoldFolder(const QString& folder);

    std::mutex m_lock;  // records list access, batches, handle table, hook
    BatchHook m_batchHook;
    CMetaRecordStore m_records;
    std::unique_ptr<CInetDownloadTransferSet> m_transfers;
    // Shared with the completion callbacks of their transfers, which hold
    // them weakly: a transfer ending after its batch is gone changes nothing.
    std::vector<std::shared_ptr<CDownloadBatch>> m_batches;
    std::vector<int> m_handleTable;  // handle h -> batch index at h - 1
    // Released last, when nothing of the engine works in the folders any more.
    std::map<QString, std::unique_ptr<platform::CFolderLock>> m_folderLocks;
};

// Starts (or resumes) the requested file. True when a handle > 0 was
// issued; `handle` then holds it, else a StartRefusal. The engine locks the
// directory against other processes from its first start there until it is
// destroyed. A file whose record says its archive was unpacked (and then
// deleted) in an earlier run is finished at once, with neither transfer nor
// extraction.
bool StartDownload(const SFileRequest& request, int& handle);
// A DownloadStatus; `percent` gets the download or extraction percent that
// goes with it, `bytes` the transferred byte count.
int GetDownloadStatus(int handle, double& percent, std::int64_t& bytes);
// The system error (errno) that made writing the file fail (status 37); 0
// when none is known. See platform::SystemErrorText.
int GetDownloadSystemError(int handle);
// Why the handle's file failed: while its status is a failure (31 to 38),
// the kind and a message in words from where it failed (the server's status
// and host, libcurl's words, both digests, the path that could not be
// written, the archive's error, the file that held it back); kind None
// while it has not failed. False for an unknown handle.
bool GetDownloadFailure(int handle, core::SFailure& failure);
// True while the handle's transfer has ended with all its data and the file
// waits for the other files of its batch pass before it is verified; its
// status stays StatusActive meanwhile.
bool IsWaitingForPass(int handle);
// The seconds the server asked the handle's failed transfer to wait before
// it is tried again (a 503's Retry-After, at most a minute); -1 when it did
// not ask, or for an unknown handle.
int GetRetryAfterSeconds(int handle);
// Words for a refused start: the StartRefusal StartDownload left in its
// handle (kind Refused). Needs no engine.
core::SFailure StartRefusalFailure(int refusal);
int PauseDownload(int handle);   // 0, or -1 for an unknown handle
int ResumeDownload(int handle);  // 0, or -1
int CancelDownload(int handle);  // 0, or -1
// Number of transfer sessions in the file's resume record; 0 when unknown.
int GetHistoryCount(int handle);
// 0, or -1 for an unknown handle or an index outside the entries.
int GetHistoryEntry(int handle, int index, SHistoryEntry& entry);
// Stored bytes over total bytes of every resume record of the directory, in
// percent; 0 when no total is known.
double GetDirectoryProgress(const QString& directory);
// Deletes every resume record of the directory with its temporary file: 1;
// 0 (nothing deleted) while a transfer into it runs or another process
// works in it.
int DeleteDirectoryRecords(const QString& directory);
bool HasDirectoryRecords(const QString& directory);
// The names of the files in the directory named like resume records
// ("meta007.dat") that are not the engine's records: the engine never
// loads, counts, writes or deletes them, and refuses to start their file
// ids. Sorted; empty when there are none.
QStringList ForeignRecordFiles(const QString& directory);
// True, with the absolute paths of the regular files the archive put on
// disk (in archive order), once this engine unpacked the handle's archive;
// false otherwise, also for an archive unpacked in an earlier run.
bool GetExtractedFiles(int handle, QStringList& files);
int SetBatchHook(BatchHook hook);  // 0, or -1 without an engine

// Creates the engine; false when one exists already.
bool CreateEngine();
// Stops every batch and transfer and frees the engine; resume records stay
// on disk. Until the next CreateEngine the operations above fail. 0.
int DestroyEngine();

} // namespace dlm::engine
