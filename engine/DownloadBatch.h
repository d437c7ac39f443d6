// The files started into one target directory form a batch. Its thread
// follows their transfers and, once every transfer of a pass has ended,
// verifies the data all-or-nothing, completes each file (appends the
// held-back tail), moves it to its final name, repairs trailing zero bytes
// where asked, unpacks archives one at a time and deletes the unpacked
// archives. It keeps the per-file states that GetDownloadStatus reports.
#pragma once

#include "core/Failure.h"
#include "core/WorkerPool.h"
#include "engine/Md5.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dlm::engine {

class IINetDownloadOperation;
class SMetaRecord;

// Processing states of a file after its download: an archive waits for
// its extraction, everything else is done once downloaded.
enum ItemProcessingState : std::int32_t {
    ProcessingWaiting = 0,  // extraction pending
    ProcessingExtracting = 3,
    ProcessingDone = 20,    // done, or nothing to do
    ProcessingIncomplete = 35,
    ProcessingFailed = 36,
};

// Download states of an item.
enum ItemDownloadState : std::int32_t {
    DownloadActive = 1,
    DownloadConnecting = 4,
    DownloadDone = 20,
    DownloadRequestFailed = 31,
    DownloadBroken = 32,
    DownloadRejected = 33,
    DownloadWriteFailed = 37,
    DownloadHeldBack = 38,
};

// One started file. States, percents and byte counts are written by the
// batch thread and read by the controlling thread; the hand-over fields are
// guarded by the batch's lock.
struct SDownloadItem {
    int handle = -1;
    int fileId = -1;
    bool unpack = false;
    QString finalPath;
    QString expectedDigest;       // of the data as downloaded
    QString expectedFinalDigest;  // of the finished file
    QString offsetPattern;
    QString extractionFolder;

    std::atomic<std::int32_t> downloadState{DownloadActive};
    std::atomic<std::int32_t> processingState{ProcessingDone};
    std::atomic<double> downloadPercent{0.0};
    std::atomic<double> extractionPercent{0.0};
    std::atomic<std::int64_t> transferredBytes{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> systemError{0};  // errno of a failed write (download state 37)
    std::atomic<int> retryAfterSeconds{-1};  // a 503's Retry-After, -1 without one

    // Null for a file that needs no transfer (its archive was unpacked in
    // an earlier run): it joins the batch finished.
    IINetDownloadOperation* operation = nullptr;
    // Set when the operation's task has returned (shared with the task).
    std::optional<core::ManualEvent> taskFinished;

    // Delivered by the transfer at the end of the body (batch lock).
    bool handedOver = false;
    QByteArray tail;
    QString computedDigest;
    std::optional<Md5State> finalState;  // after every byte as received

    // The regular files its archive put on disk, once unpacked (batch lock).
    std::optional<QStringList> extractedFiles;

    // Why it failed (batch lock). Set before the state that reports the
    // failure, so whoever sees that state finds its reason.
    core::SFailure failure;
};

using ItemPointer = std::shared_ptr<SDownloadItem>;

// What a batch needs from the engine that owns it.
class IBatchOwner {
public:
    virtual ~IBatchOwner() = default;
    // Live resume records of the directory.
    virtual int CountLiveRecords(const QString& directory) = 0;
    // Runs `use` on the record of (directory, file id), under the engine
    // lock so the record cannot be freed meanwhile. False without a record.
    virtual bool WithRecord(const QString& directory, int fileId,
                            const std::function<void(SMetaRecord&)>& use) = 0;
    // Aborts the operation's transfer and cancels its task (bounded wait).
    virtual void CancelTransfer(IINetDownloadOperation* operation) = 0;
    // Calls the batch hook, if one is set, with the report of `items`.
    virtual void CallBatchHook(const QString& directory, const std::vector<ItemPointer>& items) = 0;
};

class CDownloadBatch {
public:
    // Poll intervals and the time after which a pass starts although the
    // directory holds more live resume records than started files.
    static constexpr int FillPollMs = 10;
    static constexpr int FollowPollMs = 100;
    static constexpr int EndingPollMs = 5;
    static constexpr int StartSettleMs = 300;
    static constexpr int LeftoverRecordWaitMs = 3000;

    CDownloadBatch(IBatchOwner& owner, const QString& directory, int index);
    // Stops the thread if it still runs.
    ~CDownloadBatch();
    CDownloadBatch(const CDownloadBatch&) = delete;
    CDownloadBatch& operator=(const CDownloadBatch&) = delete;

    const QString& Directory() const { return m_directory; }
    int Index() const { return m_index; }

    void StartThread();
    // Sets the quit and cancel flags, cancels every transfer still running,
    // waits for the thread. Only the first call does anything.
    void Stop();

    // The item joins the batch; with a transfer its download state becomes
    // active, without one it keeps the final states it was given.
    void AddItem(ItemPointer item);
    // Keeps a copy of the held-back bytes and the digest for every item of
    // the file id. Called on the transfer's thread.
    void StoreTail(int fileId, const std::uint8_t* bytes, std::int64_t size, const QString& digest,
                   const Md5State* finalState);
    // Drops the first item of the file id with its tail copy.
    void RemoveItem(int fileId);
    ItemPointer ItemByHandle(int handle) const;
    ItemPointer ItemByFileId(int fileId) const;
    // The files the item's archive put on disk; false until it was unpacked.
    bool ExtractedFilesOf(const SDownloadItem& item, QStringList& files) const;
    // Marks the pass as cancelled (a file of it was cancelled).
    void SetCancelFlag() { m_cancel = true; }

    // The status code GetDownloadStatus reports for an item.
    static int StatusOf(const SDownloadItem& item, double& percent, std::int64_t& bytes);
    // Why the item failed, when its status is a failure; kind None otherwise.
    core::SFailure FailureOf(const SDownloadItem& item) const;
    // Its transfer ended with all its data; it waits for the rest of its pass.
    static bool WaitsForPass(const SDownloadItem& item);

private:
    // The first transfer error of a pass, and the file it failed.
    struct SPassVerdict {
        std::int32_t error = 0;
        const SDownloadItem* culprit = nullptr;
    };
    struct SHandOvers {
        bool any = false;          // some file's data is ready to be judged
        bool anyReceived = false;  // some transfer of the pass delivered data
    };

    void ThreadMain();
    // Waits for the pass's transfers to end, then judges the pass as a
    // whole and completes it, or holds back or cancels its files.
    void RunPass();
    SPassVerdict FirstTransferError(const std::vector<ItemPointer>& pass);
    // Which files delivered all of their data.
    SHandOvers CollectHandOvers(const std::vector<ItemPointer>& pass);
    void FailShortTransfers(const std::vector<ItemPointer>& pass);
    void VerifyDigests(const std::vector<ItemPointer>& pass, SPassVerdict& verdict);
    // The files still active stop because `culprit` (if known) failed.
    void HoldBack(const std::vector<ItemPointer>& pass, const SDownloadItem* culprit);
    void CancelPass(const std::vector<ItemPointer>& pass);
    // Reports the pass, then completes, moves, repairs and unpacks its files.
    void CompletePass(const std::vector<ItemPointer>& pass, bool anyReceived);
    // The states that the pass leaves final.
    void SettleStates(const std::vector<ItemPointer>& pass, bool failed);
    bool WaitForItems();
    std::vector<ItemPointer> FollowTransfers();
    // Whether the item's transfer delivered all of its data; asked when the
    // pass is decided, since a later cancel marks the ended transfer cancelled.
    bool Delivered(const SDownloadItem& item);
    void CompleteItem(SDownloadItem& item, bool delivered, bool& dataComplete);
    void RepairFinalFiles(const std::vector<ItemPointer>& items);
    void UnpackArchives(const std::vector<ItemPointer>& items,
                        const std::vector<char>& dataComplete);
    void DeleteUnpackedArchive(const SDownloadItem& item);
    // Records why the item failed; call it before setting the failed state.
    // `keepEarlier` leaves a reason recorded before in place.
    void SetFailure(SDownloadItem& item, core::SFailure failure, bool keepEarlier = false);
    std::vector<ItemPointer> Snapshot() const;
    // Sets a flag the thread sleeps on and wakes it.
    void Raise(std::atomic<bool>& flag);
    // Sleeps until the time passes, a transfer hands its data over or the
    // batch stops; false once it stops.
    bool SleepUnlessQuit(int milliseconds);

    IBatchOwner& m_owner;
    const QString m_directory;
    const int m_index;

    mutable std::mutex m_lock;  // items list and hand-over fields
    std::vector<ItemPointer> m_items;
    std::int64_t m_lastAddMs = 0;

    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_newItems{false};
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_kick{false};  // a transfer handed its data over
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stopped = false;  // Stop ran (owner's thread only)
};


} // namespace dlm::engine
