// The transfer layer: one file transfer is one operation on its own session,
// driven by a task on the download pool. The operation opens the local file,
// sends one HTTP GET (resuming with a byte range or an offset pattern where
// earlier data exists) and reads the body until it ends, the user cancels or
// an error occurs. Every operation a session creates decrypts, hashes and
// holds back the file's tail (CInetDownloadHttpFileOperationDecrypt).
#pragma once

#include "core/Failure.h"
#include "core/WorkerPool.h"
#include "engine/HttpBodyReader.h"
#include "engine/Md5.h"
#include "engine/SideTable.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dlm::platform {
class CLocalFile;
}

namespace dlm::engine {

class CMetaRecordStore;
class SMetaRecord;
class IInetDownloadSession;
class CInetDownloadHttpFileTask;

// Operation states. 5 is not used.
enum OperationState : std::int32_t {
    OperationOpened = 0,
    OperationConnecting = 1,
    OperationDownloading = 2,
    OperationClosed = 3,
    OperationPaused = 4,
    OperationStopping = 6,
    OperationStopped = 7,
    OperationClosing = 8,
    OperationFinished = 9,
};

// Operation error codes, set by SetResult from a step result.
enum OperationError : std::int32_t {
    OperationNoError = 0,
    OperationRequestFailed = 1,   // result -1
    OperationTransferBroken = 2,  // result -2, -3: aborted, cancelled, broken
    OperationWriteFailed = 3,     // result -5: local write failed (disk full)
    OperationIncomplete = 4,      // result -4: body ended before the total
};

// Results of Connect and ReadChunk, and what Finish is given.
enum StepResult : int {
    StepSuccess = 1,
    StepAlreadyComplete = 9,
    StepRequestFailed = -1,
    StepCancelled = -2,
    StepException = -3,
    StepIncomplete = -4,
    StepWriteFailed = -5,
};

class IINetDownloadOperation;

class IInetDownloadListener {
public:
    virtual ~IInetDownloadListener() = default;
    virtual void OnOperationEnded(IINetDownloadOperation* operation) = 0;
};

// Receives the held-back tail, the digest (32 upper-case hex digits, empty
// without digest) and the digest state after every byte (null without
// digest) once the body has ended, on the transfer's pool thread.
using TransferCompletionCallback =
    std::function<void(const QString& directory, int fileId, const std::uint8_t* tail,
                       std::int64_t tailLength, const QString& digest, const Md5State* finalState)>;

class IINetDownloadOperation {
public:
    IINetDownloadOperation() = default;
    virtual ~IINetDownloadOperation() = default;
    IINetDownloadOperation(const IINetDownloadOperation&) = delete;
    IINetDownloadOperation& operator=(const IINetDownloadOperation&) = delete;

    virtual std::int64_t GetTotalSize() const = 0;
    virtual std::int64_t GetTransferred() const = 0;
    // 0 when the total is not positive, else transferred * 100 / total, truncated.
    virtual int GetPercent() const = 0;
    virtual int Init(IInetDownloadSession* session, const QString& url, const QString& objectPath,
                     const QString& displayName, int fileId) = 0;
    virtual void Finish(int result) = 0;
    // 1 when the local file is open, 0 otherwise.
    virtual int OpenFile(const QString& targetDirectory, const QString& fileName) = 0;
    virtual void Close() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Stop() = 0;
    // A step result; `bytesRead` is 0 once the body has ended.
    virtual int ReadChunk(std::int64_t& bytesRead) = 0;
    // Makes a blocked connect or read return at once; safe from any thread.
    virtual int Abort() = 0;
    virtual void SetResult(int result) = 0;

    std::int32_t GetState() const { return m_state.load(); }
    std::int32_t GetErrorCode() const { return m_errorCode.load(); }
    // The system error (errno) of a failed local write (error code 3); 0 otherwise.
    int GetSystemError() const { return m_systemError.load(); }
    // The seconds a 503's Retry-After asked to wait before the next attempt
    // (at most MaxRetryAfterSeconds); -1 when the transfer was not told to wait.
    int GetRetryAfterSeconds() const { return m_retryAfterSeconds.load(); }
    static constexpr int MaxRetryAfterSeconds = 60;
    // Why the transfer failed, in words (set before its error code); kind
    // None while it has not. Safe from any thread.
    core::SFailure GetFailure() const
    {
        std::lock_guard lock(m_failureLock);
        return m_failure;
    }
    CInetDownloadHttpFileTask* GetTask() const { return m_task.load(); }
    void SetTask(CInetDownloadHttpFileTask* task) { m_task.store(task); }
    // The task, leaving none: whoever takes it decides its fate, once.
    CInetDownloadHttpFileTask* TakeTask() { return m_task.exchange(nullptr); }
    const QString& GetUrl() const { return m_url; }

protected:
    // Keeps the first reason: the one that ended the transfer, not a later
    // cancel racing with that end.
    void SetFailure(core::SFailure failure)
    {
        std::lock_guard lock(m_failureLock);
        if (!m_failure.IsFailure())
            m_failure = std::move(failure);
    }

    std::atomic<std::int32_t> m_state{OperationOpened};
    std::atomic<std::int32_t> m_errorCode{OperationNoError};
    std::atomic<int> m_systemError{0};
    std::atomic<int> m_retryAfterSeconds{-1};
    IInetDownloadSession* m_session = nullptr;
    std::atomic<CInetDownloadHttpFileTask*> m_task{nullptr};
    QString m_objectPath;
    QString m_localFilePath;
    QString m_targetDirectory;
    QString m_url;
    QString m_displayName;

private:
    mutable std::mutex m_failureLock;
    core::SFailure m_failure;
};

class CSavePointWriter;

// The HTTP machinery and the state rules shared by the operations.
class CInetDownloadHttpFileOperation : public IINetDownloadOperation {
public:
    CInetDownloadHttpFileOperation();
    ~CInetDownloadHttpFileOperation() override;

    std::int64_t GetTotalSize() const override { return m_totalSize.load(); }
    std::int64_t GetTransferred() const override { return m_transferred.load() + m_aheadOfPrefix.load(); }
    int GetPercent() const override;
    int Init(IInetDownloadSession* session, const QString& url, const QString& objectPath,
             const QString& displayName, int fileId) override;
    void Finish(int result) override;
    void Close() override;
    // Downloading or connecting becomes paused. A pause while connecting is
    // kept and applied once the connection is up.
    void Pause() override;
    void Resume() override;
    void Stop() override;
    int Abort() override;
    void SetResult(int result) override;
    virtual int Connect() = 0;

protected:
    // Closes request, local file and the save-point writer; the caller holds
    // m_ioLock. A finished operation stays finished.
    void CloseLocked();
    // Ends the request: a cleanly ended one leaves its connection to the
    // next transfer, any other closes it, so its server stops sending.
    void GiveBackConnection();
    // States only move forward: from opened, connecting, downloading or
    // paused to `next`. False (nothing changed) once the operation has left
    // them, so a late abort never hides how a transfer ended.
    bool LeaveRunningState(std::int32_t next);
    // The reason of a transfer that was told to stop.
    core::SFailure Cancelled() const;

    std::atomic<std::int64_t> m_transferred{0};
    // Received beyond the contiguous prefix by the file's other connections.
    std::atomic<std::int64_t> m_aheadOfPrefix{0};
    std::atomic<std::int64_t> m_totalSize{0};
    std::atomic<bool> m_pauseRequested{false};
    std::atomic<bool> m_aborted{false};
    // Held by the thread that drives the request and by Close; Abort only
    // takes m_operationLock, so it can interrupt a blocked read.
    std::recursive_mutex m_ioLock;
    std::mutex m_operationLock;
    std::unique_ptr<CHttpBodyReader> m_request;
    std::unique_ptr<platform::CLocalFile> m_localFile;
    std::unique_ptr<CSavePointWriter> m_saver;
};

// The operation every session creates: resume from the record, Range or
// offset pattern, Triple DES in independent 524 288-byte segments, MD5 of the
// data as received saved at the save points, and the held-back tail.
class CInetDownloadHttpFileOperationDecrypt : public CInetDownloadHttpFileOperation {
public:
    static constexpr int ChunkSize = 4096;
    static constexpr int SaveInterval = 128;  // chunks between save points
    static constexpr std::int64_t SegmentSize = std::int64_t(ChunkSize) * SaveInterval;
    static constexpr std::int64_t MaxTailCapacity = 1048576;

    // `records` is the engine's record list; it outlives the operation.
    explicit CInetDownloadHttpFileOperationDecrypt(CMetaRecordStore* records);
    ~CInetDownloadHttpFileOperationDecrypt() override;

    int Init(IInetDownloadSession* session, const QString& url, const QString& objectPath,
             const QString& displayName, int fileId) override;
    int OpenFile(const QString& targetDirectory, const QString& fileName) override;
    int Connect() override;
    int ReadChunk(std::int64_t& bytesRead) override;

    // Base64 key and IV; an empty password means the file is not encrypted.
    int SetCodec(const QString& passwordText, const QString& ivText);
    // The offset pattern: "%s" is replaced by the decimal offset
    // and the result appended to the object path instead of a Range header.
    void SetOffsetPattern(const QString& pattern);
    // Other sources of the same file, best first: a split download also
    // reads its ranges from them.
    void SetMirrors(const QStringList& urls);
    // Whether the file's list gives a digest that will judge the whole file.
    void SetDigestExpected(bool expected) { m_digestExpected = expected; }
    void SetCompletionCallback(TransferCompletionCallback callback);

    SMetaRecord* GetRecord() const { return m_record; }
    // Tail capacity for a file of `totalSize` bytes.
    static std::int64_t TailCapacityFor(std::int64_t totalSize);

private:
    struct Impl;
    // What a connect found out: how it ended and what the reading needs.
    struct SConnectOutcome {
        int result = StepRequestFailed;
        QByteArray failure;  // for the internet error line
        core::SFailure reason;
        bool rangesWork = false;  // the answer allows further ranges of the same version
        std::int64_t bound = 0;   // the end of the range asked for; 0: the end of the file
        QByteArray rangeUrl;
        QByteArray rangeIfRange;
        QByteArray versionTag;    // the answer's strong ETag; empty without one
    };
    // Where the request starts: the record's offset when the bytes on disk
    // are still what it hashed, else 0. StepSuccess to go on; otherwise the
    // operation has finished (already complete, or failed).
    int CheckResumePoint(std::int64_t& offset);
    // Asks the source for the data from `offset` until an answer is taken
    // or refused, starting over from 0 where the rest cannot be trusted.
    void RequestData(std::int64_t offset, SConnectOutcome& outcome);
    // An answer with a body that can be read, or the reason it is refused.
    bool IsUsableAnswer(const CHttpBodyReader::Response& response, SConnectOutcome& outcome);
    // The answer to a request from 0; true (decided) always.
    bool AcceptWholeFile(const CHttpBodyReader::Response& response, const SSourceValidators& answered,
                         const std::optional<SSourceValidators>& known, SConnectOutcome& outcome);
    // The answer to a request for the rest: taken, refused, or (false) to
    // be asked again from the start.
    bool JudgeRestAnswer(const CHttpBodyReader::Response& response, const SSourceValidators& answered,
                         const std::optional<SSourceValidators>& known, std::int64_t offset,
                         SConnectOutcome& outcome);
    // Downloading (or paused) from here; false when the operation was stopped meanwhile.
    bool BeginReading(const SConnectOutcome& outcome);
    int FailConnect(SConnectOutcome outcome);
    void AllocateStepBuffers();
    int ProcessBytes(std::uint8_t* data, std::int64_t length);
    int EndOfBody();
    // Finish as a broken transfer for `reason` (a stop's own when stopped).
    int FailTransfer(core::SFailure reason);
    core::SFailure Undecryptable() const { return BrokenFailure(QStringLiteral("data that cannot be decrypted")); }
    // A server's answer that cannot be used, or a transfer that broke,
    // named with the server that answered.
    core::SFailure AnswerFailure(const QByteArray& what) const;
    core::SFailure BrokenFailure(const QString& what) const;
    // "host:port" of the server that answered (after redirects).
    QString Origin() const;
    // Finish with a failed local write whose system error was `error`.
    int FailWrite(int error);
    // A complete record's file still holds what the record describes.
    bool HoldsRecordedData();
    // The first `length` bytes of the file are those the record's digest state hashed.
    bool HoldsRecordedPrefixData(std::int64_t length);
    // The validators the bytes on disk were served with, as this transfer's
    // source would give them: its own, or the strong ETag of the source the
    // data started from. None for a record without sources (written before
    // they were kept), and none with `foreign` set when the data came from
    // another source that named no strong ETag.
    std::optional<SSourceValidators> VersionOnDisk(bool& foreign) const;
    // Drops what the record describes and goes on from 0 in a new temporary
    // file; false when none can be made.
    bool StartOverInNewTemporaryFile();
    // Waits for digest work still running and passes on its save points.
    void FinishDigestWork();
    void RestartFromZero(std::int64_t newTotal);
    // Segments: other connections fetch the ranges after the first split of
    // what is left; this connection reads up to it, then hashes the ranges
    // in file order.
    void ConsiderSplitting();
    void StartSegments(const QByteArray& url, const QByteArray& ifRange);
    // The ranges beyond `from` an earlier run left that a split can go on
    // with, in file order; none when they do not fit the file.
    std::vector<SSideRange> ResumableRanges(std::int64_t from, std::int64_t total) const;
    // The file's key and IV from their base64 texts; left empty for a plain file.
    void DecodeCodec(QByteArray& key, QByteArray& iv) const;
    // Where the bytes that are held back in memory, not written, begin.
    std::int64_t TailBegin(std::int64_t total) const;
    int FinishSegments();
    void StopSegments();

    CMetaRecordStore* m_records;
    SMetaRecord* m_record = nullptr;
    int m_fileId = 0;
    QString m_passwordText;
    QString m_ivText;
    QString m_offsetPattern;
    QStringList m_mirrors;
    bool m_digestExpected = false;
    TransferCompletionCallback m_completion;
    std::unique_ptr<Impl> m_impl;
};

// One session per file, holding its one operation.
class IInetDownloadSession {
public:
    virtual ~IInetDownloadSession() = default;
    virtual int SetListener(IInetDownloadListener* listener) = 0;
    virtual IINetDownloadOperation* CreateOperation(const QString& url, const QString& objectPath,
                                                    const QString& targetDirectory,
                                                    const QString& fileName,
                                                    const QString& displayName, int fileId) = 0;
    virtual void OnOperationFinished(IINetDownloadOperation* operation, bool cancelled,
                                     bool removed) = 0;
    virtual void CloseAll(bool removed) = 0;

    void SetSessionState(std::int32_t state) { m_sessionState.store(state); }
    const std::vector<IINetDownloadOperation*>& Operations() const { return m_operationPointers; }

protected:
    std::vector<IINetDownloadOperation*> m_operationPointers;
    std::atomic<std::int32_t> m_sessionState{0};  // 4 stopping
    IInetDownloadListener* m_listener = nullptr;
};

inline constexpr std::int32_t SessionStopping = 4;

class CInetDownloadHttpSession : public IInetDownloadSession {
public:
    explicit CInetDownloadHttpSession(CMetaRecordStore* records);
    ~CInetDownloadHttpSession() override;

    int SetListener(IInetDownloadListener* listener) override;
    IINetDownloadOperation* CreateOperation(const QString& url, const QString& objectPath,
                                            const QString& targetDirectory, const QString& fileName,
                                            const QString& displayName, int fileId) override;
    void OnOperationFinished(IINetDownloadOperation* operation, bool cancelled,
                             bool removed) override;
    void CloseAll(bool removed) override;

private:
    CMetaRecordStore* m_records;
    std::vector<std::unique_ptr<IINetDownloadOperation>> m_operations;
};

// Drives one operation on a pool thread: connect, then read until the body
// ends, the task is cancelled or an error occurs, honouring pause.
class CInetDownloadHttpFileTask : public core::WorkerTask {
public:
    explicit CInetDownloadHttpFileTask(CInetDownloadHttpFileOperation* operation);
    ~CInetDownloadHttpFileTask() override;

    void Execute() override;
    // A connecting operation is stopped and kept; otherwise the task lets go
    // of its operation (result -2). Either way a blocked read is aborted.
    void Cancel() override;

    int GetResult() const { return m_result.load(); }
    const core::ManualEvent& FinishedEvent() const { return m_finished; }
    // Lets go of the operation once no call into it runs; afterwards the
    // operation may be destroyed while the task still exists.
    void DetachOperation();
    // The pool's id of the task once it was handed to the pool (which then
    // owns it); 0 before.
    core::TaskId PoolId() const { return m_poolId.load(); }
    void SetPoolId(core::TaskId id) { m_poolId = id; }

private:
    core::ManualEvent m_finished{false};
    std::atomic<int> m_result{0};
    std::atomic<core::TaskId> m_poolId{0};
    std::mutex m_taskLock;  // held around every call into the operation
    // Changed only under m_taskLock.
    std::atomic<CInetDownloadHttpFileOperation*> m_operation;
};

// URL pieces as the transfer layer uses them.
struct SDownloadUrl {
    QString scheme;      // "http" or "https"
    QString server;
    QString objectPath;  // path and query, encoded
    int port = 80;
};
// False for anything but an absolute http or https URL with a host.
bool ParseDownloadUrl(const QString& url, SDownloadUrl& parts);

// The engine's transfer set: the download pool (5 threads) and one session
// per file. Public operations are for the user-interface thread.
class CInetDownloadTransferSet {
public:
    static constexpr int DownloadThreads = 5;

    CInetDownloadTransferSet(IInetDownloadListener* listener, CMetaRecordStore* records);
    ~CInetDownloadTransferSet();  // ShutdownTransfers
    CInetDownloadTransferSet(const CInetDownloadTransferSet&) = delete;
    CInetDownloadTransferSet& operator=(const CInetDownloadTransferSet&) = delete;

    // Creates session, operation (file opened through its record) and task.
    // The file name defaults to the URL's last segment. Null when the URL
    // does not parse or the local file cannot be opened. Queue the task with
    // QueueTransfer once the caller has set codec, pattern and callback.
    CInetDownloadHttpFileOperationDecrypt* AddTransfer(const QString& url, int fileId,
                                                       const QString& targetDirectory,
                                                       const QString& fileName);
    // QueueTask(operation's task, autoDelete off); 1 when queued, 0 when not
    // (the operation keeps its task).
    int QueueTransfer(IINetDownloadOperation* operation);
    // Abort, cancel the task (deleted, at most 5000 ms), then
    // OnOperationFinished(operation, flag, false). 0 when unknown. It may wait
    // for the transfer's thread: never call it holding a lock that the
    // completion callback takes.
    int CancelTransfer(IINetDownloadOperation* operation, int flag);
    void RemoveSession(IInetDownloadSession* session, bool flag);
    void RemoveAllSessions(bool flag);
    // Signal every task, shut the pool down (1000 ms), delete its tasks,
    // remove every session.
    void ShutdownTransfers();

private:
    IInetDownloadSession* SessionOf(IINetDownloadOperation* operation);

    IInetDownloadListener* m_listener;
    CMetaRecordStore* m_records;
    core::WorkerPool m_pool;
    std::mutex m_sessionsLock;
    std::vector<std::unique_ptr<IInetDownloadSession>> m_sessions;
    bool m_shutDown = false;
};

} // namespace dlm::engine
