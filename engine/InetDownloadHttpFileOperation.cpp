#include "engine/InetDownloadHttp.h"

#include "core/Base64.h"
#include "core/PathHelpers.h"
#include "core/SerialWorker.h"
#include "engine/BlockDecryptor.h"
#include "engine/CompletedFileCheck.h"
#include "engine/ConnectionCache.h"
#include "engine/FailureText.h"
#include "engine/HttpBodyReader.h"
#include "engine/MetaFile.h"
#include "engine/SavePointWriter.h"
#include "engine/SegmentFetcher.h"
#include "engine/SegmentSet.h"
#include "engine/SideTable.h"
#include "platform/LocalFile.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <cstdio>
#include <exception>

namespace dlm::engine {
namespace {

// Diagnostics go to standard error; internet errors to standard output.
void trace(const QByteArray& text)
{
    std::fprintf(stderr, "%s\n", text.constData());
}

void traceException(const std::exception& error)
{
    trace(QByteArray("Caught exception:") + error.what());
}

// A whole number of chunks per read step. Larger steps gain no speed on
// loopback (a step costs one hand-over to the digest thread), but every
// transfer holds a step's size four times: twice in its receive buffer and
// once in each of the two digest slots.
constexpr std::int64_t ReadSize = 128 * 1024;

// Whether an answer names another version than the one kept: a validator it
// gives that differs. One it leaves out names none.
bool Contradicts(const SSourceValidators& known, const SSourceValidators& answer)
{
    return (!answer.etag.isEmpty() && answer.etag != known.etag)
        || (!answer.lastModified.isEmpty() && !known.lastModified.isEmpty() && answer.lastModified != known.lastModified);
}

} // namespace

bool ParseDownloadUrl(const QString& url, SDownloadUrl& parts)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid())
        return false;
    const QString scheme = parsed.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty())
        return false;
    parts.scheme = scheme;
    parts.server = parsed.host(QUrl::FullyEncoded);
    parts.port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    parts.objectPath = parsed.path(QUrl::FullyEncoded);
    if (parts.objectPath.isEmpty())
        parts.objectPath = QStringLiteral("/");
    if (parsed.hasQuery())
        parts.objectPath += QLatin1Char('?') + parsed.query(QUrl::FullyEncoded);
    return true;
}

// --- CInetDownloadHttpFileOperation -------------------------------------------

CInetDownloadHttpFileOperation::CInetDownloadHttpFileOperation() = default;

CInetDownloadHttpFileOperation::~CInetDownloadHttpFileOperation()
{
    Abort();
    std::lock_guard io(m_ioLock);
    CloseLocked();
}

int CInetDownloadHttpFileOperation::GetPercent() const
{
    const std::int64_t total = m_totalSize.load();
    if (total <= 0)
        return 0;
    // The two counts are read one after the other while they move.
    return std::min(100, int(double(GetTransferred()) * 100.0 / double(total)));
}

int CInetDownloadHttpFileOperation::Init(IInetDownloadSession* session, const QString& url,
                                         const QString& objectPath, const QString& displayName, int)
{
    m_session = session;
    m_url = url;
    m_objectPath = objectPath;
    m_displayName = displayName;
    m_state = OperationConnecting;
    return 1;
}

bool CInetDownloadHttpFileOperation::LeaveRunningState(std::int32_t next)
{
    std::int32_t state = m_state.load();
    for (;;) {
        const bool running = state == OperationOpened || state == OperationConnecting
            || state == OperationDownloading || state == OperationPaused;
        if (!running)
            return false;
        if (m_state.compare_exchange_weak(state, next))
            return true;
    }
}

void CInetDownloadHttpFileOperation::Finish(int result)
{
    // The first end is the one that counts: a later one (a cancel racing
    // with the end of the body) must not turn a result into another.
    const bool first = m_state.load() != OperationFinished;
    Close();
    if (!first)
        return;
    if (result == StepCancelled)
        SetFailure(Cancelled());
    SetResult(result);
    m_state = OperationFinished;
}

void CInetDownloadHttpFileOperation::Close()
{
    // Another thread may be inside a read: make it return, then take over.
    if (!m_ioLock.try_lock()) {
        Abort();
        m_ioLock.lock();
    }
    CloseLocked();
    m_ioLock.unlock();
}

void CInetDownloadHttpFileOperation::CloseLocked()
{
    const bool finished = m_state.load() == OperationFinished;
    if (!finished)
        m_state = OperationClosing;
    GiveBackConnection();
    if (m_saver) {
        m_saver->Stop();
        m_saver.reset();
    }
    m_localFile.reset();
    if (!finished)
        m_state = OperationClosed;
}

void CInetDownloadHttpFileOperation::GiveBackConnection()
{
    std::unique_ptr<CHttpBodyReader> request;
    {
        std::lock_guard lock(m_operationLock);
        request = std::move(m_request);
    }
    CConnectionCache::Instance().Give(std::move(request));
}

void CInetDownloadHttpFileOperation::Pause()
{
    std::int32_t state = m_state.load();
    if (state == OperationDownloading) {
        m_state.compare_exchange_strong(state, OperationPaused);
    } else if (state == OperationConnecting || state == OperationOpened) {
        m_pauseRequested = true;  // applied when the connection is up
    }
}

void CInetDownloadHttpFileOperation::Resume()
{
    m_pauseRequested = false;
    std::int32_t paused = OperationPaused;
    m_state.compare_exchange_strong(paused, OperationDownloading);
}

void CInetDownloadHttpFileOperation::Stop()
{
    std::int32_t stopping = OperationStopping;
    if (LeaveRunningState(OperationStopping))
        m_state.compare_exchange_strong(stopping, OperationStopped);
}

int CInetDownloadHttpFileOperation::Abort()
{
    std::lock_guard lock(m_operationLock);
    m_aborted = true;
    LeaveRunningState(OperationStopping);
    if (m_request)
        m_request->Wakeup();
    return 0;
}

void CInetDownloadHttpFileOperation::SetResult(int result)
{
    switch (result) {
    case StepSuccess:
        m_errorCode = OperationNoError;
        break;
    case StepRequestFailed:
        m_errorCode = OperationRequestFailed;
        break;
    case StepCancelled:
    case StepException:
        m_errorCode = OperationTransferBroken;
        break;
    case StepIncomplete:
        m_errorCode = OperationIncomplete;
        break;
    case StepWriteFailed:
        m_errorCode = OperationWriteFailed;
        break;
    default:
        break;
    }
}

core::SFailure CInetDownloadHttpFileOperation::Cancelled() const
{
    return {core::FailureKind::Cancelled, QStringLiteral("the transfer of %1 was stopped").arg(m_displayName)};
}

// --- CInetDownloadHttpFileOperationDecrypt -------------------------------------

namespace {

constexpr std::int64_t SplitThreshold = 32 * 1024;  // smaller runs are not worth a second thread

// The digest of a plain file, computed on its own thread one read step behind
// the transfer: each step's bytes are copied into a free slot, so the receive
// buffer can be reused at once. Save points come back with their state.
class CDigestPipeline {
public:
    // One step being hashed and one waiting: the receiver only waits when
    // hashing, the slower half, is two steps behind.
    static constexpr int Slots = 2;

    explicit CDigestPipeline(Md5Context* digest) : m_digest(digest) {}

    // `saveAt` are indexes into data after which the state is wanted.
    void Add(const std::uint8_t* data, std::int64_t length, std::int64_t start, std::vector<std::int64_t> saveAt)
    {
        m_worker.WaitForRoom();  // so that no more than `Slots` copies exist
        std::vector<std::uint8_t> buffer;
        {
            std::lock_guard lock(m_lock);
            if (!m_free.empty()) {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        buffer.assign(data, data + length);
        m_worker.Post([this, bytes = std::move(buffer), start, saveAt = std::move(saveAt)]() mutable {
            Hash(std::move(bytes), start, saveAt);
        });
    }

    // Save points whose digest is done, oldest first.
    std::vector<std::pair<std::int64_t, Md5State>> TakeSavePoints()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_done, {});
    }

    // After it the digest holds every byte added.
    void WaitIdle() { m_worker.WaitIdle(); }

private:
    void Hash(std::vector<std::uint8_t> bytes, std::int64_t start, const std::vector<std::int64_t>& saveAt)
    {
        std::vector<std::pair<std::int64_t, Md5State>> points;
        std::int64_t from = 0;
        for (std::int64_t at : saveAt) {
            Md5Update(*m_digest, bytes.data() + from, at - from);
            from = at;
            points.emplace_back(start + at, Md5SaveState(*m_digest));
        }
        Md5Update(*m_digest, bytes.data() + from, std::int64_t(bytes.size()) - from);
        std::lock_guard lock(m_lock);
        m_done.insert(m_done.end(), points.begin(), points.end());
        m_free.push_back(std::move(bytes));
    }

    Md5Context* m_digest;
    std::mutex m_lock;
    std::vector<std::vector<std::uint8_t>> m_free;
    std::vector<std::pair<std::int64_t, Md5State>> m_done;
    core::SerialWorker m_worker{Slots};  // last: ends before what its jobs use
};

} // namespace

struct CInetDownloadHttpFileOperationDecrypt::Impl {
    // Cipher: key and IV decoded once; each run of a segment is decrypted
    // from the IV (segment start) or from the ciphertext block before it.
    bool cipherTried = false;
    bool cipherUsable = false;
    QByteArray key;
    QByteArray iv;
    CipherBlock chain{};  // the IV for the next ciphertext byte
    CBlockDecryptor decryptor;
    CBlockDecryptor helperDecryptor;
    std::vector<std::uint8_t> plain;  // decrypted bytes of the current step

    std::unique_ptr<Md5Context> digest;
    std::vector<std::uint8_t> tail;
    std::int64_t tailSize = 0;
    std::int64_t tailCapacity = 0;
    int chunkCounter = 0;
    // Runs beside the transfer thread the work of one read step that can: the
    // digest, and half of the decryption.
    std::unique_ptr<core::SerialWorker> helper;
    std::unique_ptr<CDigestPipeline> pipeline;  // plain files; after `digest`, so it ends first

    // Segments, once the transfer is split: this connection reads up to the
    // set's prime end; the set's fetchers bring the rest.
    std::unique_ptr<CSegmentSet> segments;
    std::int64_t primeBound = 0;  // where this connection's answer ends; 0: the end of the file
    // A transfer is split only once it has shown that it would take long on
    // its one connection; until then these say where further ranges come from.
    bool splitPending = false;
    QByteArray rangeUrl;
    QByteArray rangeIfRange;
    // The strong ETag of the version being read: only sources that answer
    // with it serve ranges of the file; without one, its own source alone.
    QByteArray versionTag;
    std::chrono::steady_clock::time_point readingSince;
    std::int64_t readFrom = 0;
};

CInetDownloadHttpFileOperationDecrypt::CInetDownloadHttpFileOperationDecrypt(CMetaRecordStore* records)
    : m_records(records), m_impl(std::make_unique<Impl>())
{
}

CInetDownloadHttpFileOperationDecrypt::~CInetDownloadHttpFileOperationDecrypt()
{
    // Close before the members the read step uses go away.
    Abort();
    StopSegments();
    std::lock_guard io(m_ioLock);
    CloseLocked();
}

std::int64_t CInetDownloadHttpFileOperationDecrypt::TailCapacityFor(std::int64_t totalSize)
{
    std::int64_t capacity = std::min<std::int64_t>(totalSize / 100, MaxTailCapacity);
    if (capacity < ChunkSize)
        capacity += ChunkSize;
    return capacity;
}

int CInetDownloadHttpFileOperationDecrypt::Init(IInetDownloadSession* session, const QString& url,
                                                const QString& objectPath, const QString& displayName,
                                                int fileId)
{
    m_fileId = fileId;
    return CInetDownloadHttpFileOperation::Init(session, url, objectPath, displayName, fileId);
}

int CInetDownloadHttpFileOperationDecrypt::SetCodec(const QString& passwordText, const QString& ivText)
{
    m_passwordText = passwordText;
    m_ivText = ivText;
    return 0;
}

void CInetDownloadHttpFileOperationDecrypt::SetOffsetPattern(const QString& pattern)
{
    m_offsetPattern = pattern;
}

void CInetDownloadHttpFileOperationDecrypt::SetMirrors(const QStringList& urls)
{
    m_mirrors = urls;
}

void CInetDownloadHttpFileOperationDecrypt::SetCompletionCallback(TransferCompletionCallback callback)
{
    m_completion = std::move(callback);
}

int CInetDownloadHttpFileOperationDecrypt::OpenFile(const QString& targetDirectory,
                                                    const QString& fileName)
{
    std::lock_guard io(m_ioLock);
    try {
        m_targetDirectory = core::WithTrailingSeparator(targetDirectory);
        m_record = m_records ? m_records->GetOrCreate(m_targetDirectory, m_fileId) : nullptr;
        if (!m_record)
            return 0;
        std::int64_t offset = m_record->StoredOffset();
        m_record->AddSession(m_url, offset);
        const bool complete = m_record->IsComplete();
        m_localFilePath = m_record->TemporaryPath();
        if (m_localFilePath.isEmpty()) {
            // Only a complete file lives under its final name, and it is
            // only read there: downloads go to a temporary file.
            if (!complete)
                return 0;
            m_localFilePath = m_targetDirectory + fileName;
        }
        using Mode = platform::CLocalFile::Mode;
        m_localFile = platform::CLocalFile::Open(
            m_localFilePath, complete                                         ? Mode::ReadExisting
                             : offset != 0 || !m_record->Ranges().empty() ? Mode::OpenAlways  // data to keep
                                                                          : Mode::CreateAlways);
        if (!m_localFile)
            return 0;
        m_state = OperationOpened;
        m_impl->chunkCounter = 0;
        if (offset > 0) {
            // (A complete file is judged whole by the connect step.)
            if (!complete && offset > m_localFile->Size()) {
                offset = 0;
                m_record->SetStoredOffset(0);
            }
            m_transferred = offset;
        }
        return 1;
    } catch (const std::exception& error) {
        traceException(error);
        return 0;
    }
}

void CInetDownloadHttpFileOperationDecrypt::AllocateStepBuffers()
{
    Impl& impl = *m_impl;
    impl.tailCapacity = TailCapacityFor(m_totalSize.load());
    // Reserved, not zero-filled: only the bytes held back become resident.
    impl.tail.clear();
    impl.tail.reserve(std::size_t(impl.tailCapacity + ChunkSize));
    impl.tailSize = 0;
    impl.chunkCounter = 0;
    impl.digest = std::make_unique<Md5Context>();
    Md5Init(*impl.digest);
    if (m_record && m_record->StoredOffset() > 0)
        Md5RestoreState(*impl.digest, m_record->StoredMd5State());
    if (m_localFile && m_record && !m_saver)
        m_saver = std::make_unique<CSavePointWriter>(*m_localFile, m_record);
}

void CInetDownloadHttpFileOperationDecrypt::RestartFromZero(std::int64_t newTotal)
{
    m_record->ClearRanges();
    m_record->SetTotal(newTotal);
    m_record->SetProgress(0, nullptr, MetaStatusProgress);
    m_transferred = 0;
    m_localFile->Truncate(0);
}

int CInetDownloadHttpFileOperationDecrypt::Connect()
{
    std::lock_guard io(m_ioLock);
    SConnectOutcome outcome;
    try {
        std::int64_t offset = 0;
        if (const int early = CheckResumePoint(offset); early != StepSuccess)
            return early;
        LeaveRunningState(OperationConnecting);
        RequestData(offset, outcome);
    } catch (const std::exception& error) {
        traceException(error);
        outcome.result = StepRequestFailed;
        outcome.reason = {core::FailureKind::Connection, QStringLiteral("the request failed: %1").arg(error.what())};
    } catch (...) {
        trace("Unknown error");
        outcome.result = StepRequestFailed;
        outcome.reason = {core::FailureKind::Connection, QStringLiteral("the request failed")};
    }
    if (outcome.result == StepSuccess && !m_aborted && BeginReading(outcome))
        return StepSuccess;
    return FailConnect(std::move(outcome));
}

int CInetDownloadHttpFileOperationDecrypt::CheckResumePoint(std::int64_t& offset)
{
    if (!m_record || !m_localFile) {
        SetFailure({core::FailureKind::Write, QStringLiteral("%1 has no local file").arg(m_displayName)});
        Finish(StepRequestFailed);
        return StepRequestFailed;
    }
    const std::int64_t recordTotal = m_record->TotalSize();
    offset = m_record->StoredOffset();
    if (recordTotal > 0 && offset >= recordTotal) {
        if (HoldsRecordedData()) {
            // Already complete: nothing to request.
            m_totalSize = recordTotal;
            m_transferred = recordTotal;
            Finish(StepAlreadyComplete);
            AllocateStepBuffers();
            return StepAlreadyComplete;
        }
        // Changed since it was completed: fetched again, never trusted.
        if (m_aborted || !StartOverInNewTemporaryFile()) {
            SetFailure(m_aborted ? Cancelled()
                                 : core::SFailure{core::FailureKind::Write,
                                                  QStringLiteral("%1 changed since it was completed, and no new "
                                                                 "temporary file can be made in %2")
                                                      .arg(m_displayName, m_targetDirectory)});
            Finish(StepRequestFailed);
            return StepRequestFailed;
        }
        offset = 0;
    }
    if (offset > 0) {
        // The record's digest state guards the bytes as they arrived; what
        // goes on from here must be those bytes still, or the final digest
        // would vouch for a file that is not the one on disk.
        const bool holds = HoldsRecordedPrefixData(offset);
        if (m_aborted) {
            SetFailure(Cancelled());
            Finish(StepRequestFailed);
            return StepRequestFailed;
        }
        if (!holds) {
            trace(QStringLiteral("%1: the first %2 bytes on disk differ from what the resume record hashed; "
                                 "the file starts over")
                      .arg(m_displayName)
                      .arg(offset)
                      .toUtf8());
            RestartFromZero(0);
            offset = 0;
        }
    }
    return StepSuccess;
}

void CInetDownloadHttpFileOperationDecrypt::RequestData(std::int64_t offset, SConnectOutcome& outcome)
{
    SDownloadUrl url;
    if (!ParseDownloadUrl(m_url, url)) {
        outcome.failure = "URL cannot be parsed";
        outcome.reason = {core::FailureKind::Refused, QStringLiteral("the address of %1 cannot be used").arg(m_displayName)};
        return;
    }
    const QString host = url.server.contains(QLatin1Char(':')) ? QLatin1Char('[') + url.server + QLatin1Char(']')
                                                               : url.server;
    const QByteArray base =
        (url.scheme + QLatin1String("://") + host + QLatin1Char(':') + QString::number(url.port) + m_objectPath).toUtf8();
    {
        // Goes on over a connection an earlier transfer to this server left open.
        auto request = CConnectionCache::Instance().Take(CHttpBodyReader::OriginOf(base), &m_aborted);
        std::lock_guard lock(m_operationLock);
        m_request = std::move(request);
    }
    bool askIfModified = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        outcome.bound = 0;
        // The version the bytes on disk belong to, as this source would name it.
        bool foreign = false;
        const std::optional<SSourceValidators> known = VersionOnDisk(foreign);
        if (offset != 0 && foreign) {
            // They came from another source, and nothing shows that this one
            // serves the same version: it serves the whole file.
            RestartFromZero(0);
            offset = 0;
        }
        SRangeRequest request{base, {}};
        bool dated = false;
        if (offset != 0) {
            const bool versioned = known && !known->IfRange().isEmpty();
            if (versioned && m_offsetPattern.isEmpty()) {
                // With ranges of an earlier run on disk beyond the prefix,
                // only the gap up to the first is asked for: the rest of an
                // open-ended answer would be sent for nothing.
                const std::vector<SSideRange> saved = ResumableRanges(offset, m_record->TotalSize());
                outcome.bound = saved.empty() ? 0 : saved.front().begin;
            }
            // The rest only of the version the bytes on disk belong to;
            // another version comes whole.
            request = RangeRequest(base, m_offsetPattern, offset, outcome.bound,
                                   versioned ? known->IfRange() : QByteArray());
            dated = askIfModified && m_offsetPattern.isEmpty();
            if (dated)
                request.headers << QByteArray("If-Modified-Since: Sun, 15 Oct 2000 11:33:38 GMT");
        }
        const CHttpBodyReader::Wait wait = m_request->Start(request.url, request.headers);
        if (wait != CHttpBodyReader::Wait::Data) {
            outcome.failure = m_aborted ? QByteArray() : m_request->ErrorText();
            if (!m_aborted)
                outcome.reason = m_request->Failure(Origin());
            return;
        }
        const CHttpBodyReader::Response& response = m_request->GetResponse();
        if (response.status == 304 && dated) {
            // A file dated before the fixed date of the header is "not
            // modified" to the server, which then sends nothing: the same
            // range is asked for again without the date.
            askIfModified = false;
            continue;
        }
        if (response.status == 416 && offset != 0) {
            // The stored offset lies at or beyond the end of the server's
            // file: it was replaced by a shorter one, and the bytes here
            // belong to the old one. Asked again from the start, where a
            // second 416 is the failure it says.
            RestartFromZero(0);
            offset = 0;
            continue;
        }
        if (!IsUsableAnswer(response, outcome))
            return;
        const SSourceValidators answered{m_url, response.etag, response.lastModified};
        // Further ranges only with a validator: without one, nothing tells
        // whether they come from the same version of the file.
        outcome.rangesWork = (!m_offsetPattern.isEmpty() || response.status == 206 || response.acceptsRanges)
            && !answered.IfRange().isEmpty();
        outcome.rangeUrl = base;
        outcome.rangeIfRange = answered.IfRange();
        outcome.versionTag = answered.StrongEtag();
        const bool decided = offset == 0 ? AcceptWholeFile(response, answered, known, outcome)
                                         : JudgeRestAnswer(response, answered, known, offset, outcome);
        if (decided)
            return;
        // Some other part of a file that may have changed, or the rest of
        // another version of it (a server that ignores If-Range, an offset
        // pattern): never splice it onto the old bytes; ask again from the start.
        RestartFromZero(0);
        offset = 0;
    }
}

bool CInetDownloadHttpFileOperationDecrypt::IsUsableAnswer(const CHttpBodyReader::Response& response,
                                                            SConnectOutcome& outcome)
{
    if ((response.status != 200 && response.status != 206) || response.contentLength < 0) {
        if (response.status == 503) {
            // Overloaded: the server says when to come back (a minute at
            // most, so one server cannot park the file).
            m_retryAfterSeconds = CHttpBodyReader::RetryAfterSeconds(response.retryAfter, QDateTime::currentDateTimeUtc(),
                                                                     MaxRetryAfterSeconds);
        }
        outcome.failure = "HTTP status " + QByteArray::number(response.status)
            + (response.contentLength < 0 ? " without Content-Length" : "");
        const QString phrase = OneLine(response.reason, 80);
        outcome.reason = {core::FailureKind::Http,
                          QStringLiteral("HTTP %1%2%3 from %4")
                              .arg(QString::number(response.status),
                                   phrase.isEmpty() ? QString() : QLatin1Char(' ') + phrase,
                                   response.contentLength < 0 ? QStringLiteral(" without Content-Length") : QString(),
                                   Origin())};
        return false;
    }
    const std::int64_t length = response.contentLength;
    if (response.status == 206
        && (response.rangeStart < 0
            || response.rangeEnd != (outcome.bound > 0 ? outcome.bound : response.rangeTotal) - 1
            || length != response.rangeEnd - response.rangeStart + 1)) {
        // Only a part that runs to the end of the file completes it; a
        // shorter one never does.
        outcome.failure = "partial answer that does not reach the end of the file";
        outcome.reason = AnswerFailure(outcome.failure);
        return false;
    }
    return true;
}

bool CInetDownloadHttpFileOperationDecrypt::AcceptWholeFile(const CHttpBodyReader::Response& response,
                                                             const SSourceValidators& answered,
                                                             const std::optional<SSourceValidators>& known,
                                                             SConnectOutcome& outcome)
{
    if (response.status == 206 && response.rangeStart != 0) {
        outcome.failure = "partial answer to a whole-file request";
        outcome.reason = AnswerFailure(outcome.failure);
        return true;
    }
    // A fresh start takes the size the server gives now. Ranges on disk
    // from an earlier run stay only for the same version.
    const std::int64_t length = response.contentLength;
    const bool sameVersion = known && !known->DiffersFrom(answered) && length == m_record->TotalSize();
    m_record->SetTotal(length);
    m_record->SetSourceValidators(answered, !sameVersion);
    outcome.result = StepSuccess;
    return true;
}

bool CInetDownloadHttpFileOperationDecrypt::JudgeRestAnswer(const CHttpBodyReader::Response& response,
                                                             const SSourceValidators& answered,
                                                             const std::optional<SSourceValidators>& known,
                                                             std::int64_t offset, SConnectOutcome& outcome)
{
    const std::int64_t length = response.contentLength;
    if (response.status == 200 && length == 0) {
        // Nothing is no replacement for the bytes already here.
        outcome.failure = "empty answer to a resume request";
        outcome.reason = AnswerFailure(outcome.failure);
        return true;
    }
    const std::int64_t total = m_record->TotalSize();
    const bool continues = response.status == 206
        ? response.rangeStart == offset && response.rangeTotal == total
            && length == (outcome.bound > 0 ? outcome.bound : total) - offset
        : !m_offsetPattern.isEmpty() && length == total - offset;
    if (continues && !(known && known->DiffersFrom(answered))) {
        m_record->SetSourceValidators(answered, false);
        outcome.result = StepSuccess;
        return true;
    }
    if (continues && response.status == 206 && known && !known->IfRange().isEmpty() && !Contradicts(*known, answered)) {
        // The server found the version If-Range named and leaves out a
        // validator (HTTP asks a 206 for no Last-Modified). Its strong ETag
        // confirms the version; without that, a digest to judge the file
        // lets it go on, and without a digest it starts over once a run, so
        // a connection that breaks every few MB still ends.
        const QByteArray confirmedTag = answered.StrongEtag();
        const bool confirmed = !confirmedTag.isEmpty();
        if (confirmed || m_digestExpected || !m_record->TakeUnconfirmedRestart()) {
            outcome.rangesWork = outcome.rangesWork && confirmed;
            outcome.versionTag = confirmedTag;
            outcome.result = StepSuccess;
            return true;
        }
    }
    if (!continues && response.status == 200 && (m_offsetPattern.isEmpty() || length == total)) {
        outcome.bound = 0;
        // The whole file instead of the rest: start over with it.
        RestartFromZero(length);
        m_record->SetSourceValidators(answered, true);
        outcome.result = StepSuccess;
        return true;
    }
    return false;
}

bool CInetDownloadHttpFileOperationDecrypt::BeginReading(const SConnectOutcome& outcome)
{
    m_totalSize = m_record->TotalSize();
    std::int32_t connecting = OperationConnecting;
    if (!m_state.compare_exchange_strong(connecting, m_pauseRequested ? OperationPaused : OperationDownloading))
        return false;
    AllocateStepBuffers();
    Impl& impl = *m_impl;
    // Ranges an earlier run left on disk go on at once.
    impl.splitPending = outcome.rangesWork && m_record->Ranges().empty();
    impl.rangeUrl = outcome.rangeUrl;
    impl.rangeIfRange = outcome.rangeIfRange;
    impl.versionTag = outcome.versionTag;
    impl.readingSince = std::chrono::steady_clock::now();
    impl.readFrom = m_transferred.load();
    impl.primeBound = outcome.bound;
    if (outcome.rangesWork && !impl.splitPending)
        StartSegments(outcome.rangeUrl, outcome.rangeIfRange);
    else if (!outcome.rangesWork)
        m_record->ClearRanges();
    return true;
}

int CInetDownloadHttpFileOperationDecrypt::FailConnect(SConnectOutcome outcome)
{
    if (!outcome.failure.isEmpty()) {
        std::printf("Internet Error! %s\n", outcome.failure.constData());
        std::fflush(stdout);
    }
    // Without a reason of its own it was stopped, or no answer fit.
    if (!outcome.reason.IsFailure())
        outcome.reason = m_aborted || outcome.result == StepSuccess ? Cancelled() : AnswerFailure("no usable answer");
    SetFailure(std::move(outcome.reason));
    m_record->SetProgress(m_record->StoredOffset(), nullptr, MetaStatusRequestFailed);
    Finish(StepRequestFailed);
    return StepRequestFailed;
}

void CInetDownloadHttpFileOperationDecrypt::DecodeCodec(QByteArray& key, QByteArray& iv) const
{
    if (m_passwordText.isEmpty())
        return;
    key = core::DecodeBase64Lenient(m_passwordText, nullptr).left(1024);
    iv = core::DecodeBase64Lenient(m_ivText, nullptr).left(1024);
}

std::int64_t CInetDownloadHttpFileOperationDecrypt::TailBegin(std::int64_t total) const
{
    // The held-back tail as the reading step keeps it: from the first chunk
    // whose distance to the end is below the tail capacity.
    const std::int64_t beyond = total - m_impl->tailCapacity;
    return beyond < 0 ? 0 : (beyond / ChunkSize + 1) * ChunkSize;
}

bool CInetDownloadHttpFileOperationDecrypt::HoldsRecordedData()
{
    QByteArray key;
    QByteArray iv;
    DecodeCodec(key, iv);
    return HoldsRecordedBytes(*m_localFile, m_record->TotalSize(), m_record->StoredMd5State(), key, iv,
                              SegmentSize, m_aborted);
}

bool CInetDownloadHttpFileOperationDecrypt::HoldsRecordedPrefixData(std::int64_t length)
{
    QByteArray key;
    QByteArray iv;
    DecodeCodec(key, iv);
    return HoldsRecordedPrefix(*m_localFile, length, m_record->StoredMd5State(), key, iv, SegmentSize, m_aborted);
}

std::optional<SSourceValidators> CInetDownloadHttpFileOperationDecrypt::VersionOnDisk(bool& foreign) const
{
    foreign = false;
    const std::vector<SSourceValidators> sources = m_record->Sources();
    for (const SSourceValidators& source : sources)
        if (source.url == m_url)
            return source;
    if (sources.empty())
        return std::nullopt;
    // Other sources joined only with the strong ETag of the one the data
    // started from; without one, nothing ties another source to the data.
    const SSourceValidators& first = sources.front();
    if (const QByteArray tag = first.StrongEtag(); !tag.isEmpty())
        return SSourceValidators{m_url, tag, {}};
    foreign = true;
    return std::nullopt;
}

bool CInetDownloadHttpFileOperationDecrypt::StartOverInNewTemporaryFile()
{
    QString path;
    auto file = CreateTemporaryFile(m_targetDirectory, path);
    if (!file)
        return false;
    const QString previous = m_record->TemporaryPath();
    if (IsOwnTemporaryFile(previous, m_targetDirectory))
        QFile::remove(previous);
    m_localFile = std::move(file);
    m_localFilePath = path;
    m_record->SetTemporaryPath(path);
    m_record->ClearRanges();
    m_record->SetTotal(0);
    m_record->SetProgress(0, nullptr, MetaStatusProgress);
    m_transferred = 0;
    return true;
}

void CInetDownloadHttpFileOperationDecrypt::FinishDigestWork()
{
    Impl& impl = *m_impl;
    if (!impl.pipeline)
        return;
    impl.pipeline->WaitIdle();
    for (const auto& [offset, state] : impl.pipeline->TakeSavePoints())
        m_saver->Submit(offset, state);
}

QString CInetDownloadHttpFileOperationDecrypt::Origin() const
{
    const QString answered = m_request ? m_request->EffectiveUrl() : QString();
    const QString origin = HostAndPort(answered.isEmpty() ? m_url : answered);
    return origin.isEmpty() ? QStringLiteral("the server") : origin;
}

core::SFailure CInetDownloadHttpFileOperationDecrypt::AnswerFailure(const QByteArray& what) const
{
    return {core::FailureKind::Http, QString::fromLatin1(what) + QStringLiteral(" from ") + Origin()};
}

core::SFailure CInetDownloadHttpFileOperationDecrypt::BrokenFailure(const QString& what) const
{
    return {core::FailureKind::Connection, what + QStringLiteral(" from ") + Origin()};
}

int CInetDownloadHttpFileOperationDecrypt::FailTransfer(core::SFailure reason)
{
    // A transfer that was told to stop ends for that reason, whatever the
    // read that the stop interrupted says.
    SetFailure(m_aborted ? Cancelled() : std::move(reason));
    StopSegments();
    FinishDigestWork();
    if (m_saver)
        m_saver->Drain();
    if (m_record)
        m_record->SetProgress(m_record->StoredOffset(), nullptr, MetaStatusTransferFailed);
    Finish(StepException);
    return StepException;
}

int CInetDownloadHttpFileOperationDecrypt::FailWrite(int error)
{
    // Named by the file being downloaded, not by its temporary file.
    SetFailure(WriteFailure(error, m_targetDirectory + m_displayName));
    StopSegments();
    m_systemError = error;
    Finish(StepWriteFailed);
    return StepWriteFailed;
}

void CInetDownloadHttpFileOperationDecrypt::StartSegments(const QByteArray& url, const QByteArray& ifRange)
{
    Impl& impl = *m_impl;
    const std::int64_t total = m_totalSize.load();
    const std::int64_t from = m_transferred.load();
    CSegmentSet::SSettings settings;
    settings.limits = SSegmentLimits::FromEnvironment();
    // Ranges start at cipher segments for every file: an encrypted one then
    // decrypts each on its own, and the record's save points stay where they are.
    settings.alignment = SegmentSize;
    const bool encrypted = !m_passwordText.isEmpty();
    settings.restartAlignment = encrypted ? SegmentSize : 1;
    settings.tailBegin = TailBegin(total);

    std::vector<SSideRange> saved = ResumableRanges(from, total);
    const bool resumable = !saved.empty() && (impl.primeBound == 0 || saved.front().begin == impl.primeBound);
    if (!resumable) {
        saved.clear();
        if (impl.primeBound == 0 && total - from < 2 * settings.limits.minSegment)
            return;
        // Claims nothing yet; the header the table is checked against goes first.
        m_record->ClearRanges();
        m_record->Save();
        if (impl.primeBound > 0) {
            // This connection's answer ends there: the rest is a range of its own.
            m_record->SetRange({impl.primeBound, total, impl.primeBound});
            saved.push_back({impl.primeBound, total, impl.primeBound});
        }
    }

    // The transfer's own source first, then the file's other sources: only
    // where a strong ETag names the version, since two servers may hold
    // different files of one size and only that shows which is which.
    std::vector<SSegmentSource> sources{{url, m_offsetPattern}};
    const QByteArray version = impl.versionTag;
    if (!version.isEmpty()) {
        for (const QString& mirror : m_mirrors)
            if (mirror.toUtf8() != url)
                sources.push_back({mirror.toUtf8(), QString()});
    }
    QByteArray key;
    QByteArray iv;
    DecodeCodec(key, iv);
    const auto makeJob = [this, url, ifRange, version, total, key, iv](const SSegmentSource& source,
                                                                       std::int64_t from) {
        CSegmentFetcher::SJob job;
        job.url = source.url;
        job.offsetPattern = source.offsetPattern;
        job.etag = version;
        // Another server shows the version by its ETag alone.
        job.etagRequired = source.url != url;
        job.ifRange = source.url == url ? ifRange : version;
        job.onValidators = [record = m_record, address = QString::fromUtf8(source.url)](const QByteArray& etag,
                                                                                          const QByteArray& date) {
            record->SetSourceValidators({address, etag, date}, false);
        };
        job.total = total;
        job.file = m_localFile.get();
        job.paused = [this] { return m_state.load() == OperationPaused; };
        job.key = key;
        job.iv = iv;
        job.cipherSegment = SegmentSize;
        // Each connection is a session of the file's history.
        const int session = m_record->AddRangeSession(QString::fromUtf8(source.url), from);
        job.onDurable = [record = m_record, session](std::int64_t begin, std::int64_t reached) {
            record->SetRangeReached(begin, reached);
            record->SetRangeSession(session, reached, MetaStatusProgress);
        };
        job.onEnded = [record = m_record, session](std::int64_t reached, bool succeeded) {
            record->SetRangeSession(session, reached, succeeded ? MetaStatusProgress : MetaStatusTransferFailed);
        };
        return job;
    };
    const auto onSplit = [record = m_record](std::int64_t begin, std::int64_t at, std::int64_t end) {
        record->SplitRange(begin, at, end);
    };
    impl.segments = std::make_unique<CSegmentSet>(std::move(sources), settings, makeJob, onSplit, from,
                                                  saved.empty() ? total : saved.front().begin);
    for (const SSideRange& range : saved)
        impl.segments->AddRange(range.begin, range.end,
                                std::min(range.reached, settings.tailBegin / SegmentSize * SegmentSize));
}

std::vector<SSideRange> CInetDownloadHttpFileOperationDecrypt::ResumableRanges(std::int64_t from,
                                                                               std::int64_t total) const
{
    // Ranges an earlier run split the file into go on where their bytes on
    // disk end, when they still fit: after the prefix, one after the other
    // to the end, aligned, their bytes within the local file (a range that
    // claims nothing may start beyond it, in the held-back tail).
    std::vector<SSideRange> saved = m_record->Ranges();
    std::sort(saved.begin(), saved.end(), [](const SSideRange& a, const SSideRange& b) { return a.begin < b.begin; });
    std::erase_if(saved, [&](const SSideRange& range) { return range.begin <= from; });
    bool resumable = !saved.empty() && saved.back().end == total;
    for (std::size_t k = 0; resumable && k < saved.size(); ++k) {
        const SSideRange& range = saved[k];
        resumable = range.begin % SegmentSize == 0 && range.reached % SegmentSize == 0 && range.reached <= range.end
            && (range.reached == range.begin || range.reached <= m_localFile->Size())
            && (k + 1 == saved.size() || range.end == saved[k + 1].begin);
    }
    if (!resumable)
        saved.clear();
    return saved;
}

void CInetDownloadHttpFileOperationDecrypt::ConsiderSplitting()
{
    // A fast connection (loopback, a fast mirror) finishes alone before more
    // connections would pay off; a slow one is split after a second, when
    // the rest would still take a while at the rate it has shown.
    constexpr auto WatchFor = std::chrono::milliseconds(500);
    constexpr double WorthSplittingSeconds = 2.0;
    Impl& impl = *m_impl;
    const auto elapsed = std::chrono::steady_clock::now() - impl.readingSince;
    if (elapsed < WatchFor)
        return;
    impl.splitPending = false;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = double(m_transferred.load() - impl.readFrom) / seconds;
    const double rest = double(m_totalSize.load() - m_transferred.load());
    if (rate <= 0 || rest / rate > WorthSplittingSeconds)
        StartSegments(impl.rangeUrl, impl.rangeIfRange);
}

void CInetDownloadHttpFileOperationDecrypt::StopSegments()
{
    m_impl->segments.reset();  // waits for the fetchers' threads
    m_aheadOfPrefix = 0;
}

int CInetDownloadHttpFileOperationDecrypt::FinishSegments()
{
    Impl& impl = *m_impl;
    CSegmentSet& segments = *impl.segments;
    segments.PrimeDone();
    // This connection's range is read; the rest of an open-ended answer is not wanted.
    GiveBackConnection();
    FinishDigestWork();  // the digest now covers the prefix
    const bool encrypted = !m_passwordText.isEmpty();
    QByteArray key;
    QByteArray iv;
    DecodeCodec(key, iv);
    const std::int64_t total = m_totalSize.load();
    const std::int64_t tailBegin = TailBegin(total);
    std::vector<std::uint8_t> tail;  // the held-back bytes, in file order
    QByteArray plain;
    QByteArray received;
    // Ranges are looked up by index each time: a split inserts one after the range it cut.
    for (std::size_t k = 1; k < segments.Count(); ++k) {
        const std::int64_t begin = segments.Range(k).begin;
        std::int64_t hashed = begin;
        // Hashes [hashed, stop), a cipher segment or its part at the end, as it was received.
        const auto hashStep = [&](std::int64_t stop) -> int {
            const SSegmentRange& range = segments.Range(k);
            const std::int64_t at = hashed;
            const std::int64_t onDisk = std::clamp<std::int64_t>(tailBegin - at, 0, stop - at);
            plain.resize(qsizetype(stop - at));
            if (onDisk > 0 && m_localFile->ReadAt(at, plain.data(), onDisk) != onDisk)
                return FailWrite(m_localFile->LastError());
            if (onDisk < stop - at) {
                const std::int64_t from = std::max(at, tailBegin) - std::max(begin, tailBegin);
                std::copy(range.tail.begin() + from, range.tail.begin() + from + (stop - at - onDisk),
                          plain.data() + onDisk);
            }
            if (encrypted && !EncryptBlocks(key, iv, plain, received))
                return FailTransfer(Undecryptable());
            const QByteArray& bytes = encrypted ? received : plain;
            Md5Update(*impl.digest, bytes.constData(), bytes.size());
            hashed = stop;
            // The bytes leave the ranges' count before they join the prefix,
            // so the progress never counts them twice (a resume hashes whole
            // ranges that were on disk at once).
            m_aheadOfPrefix = segments.BytesAheadOf(stop);
            m_transferred = stop;
            if (stop % SegmentSize == 0 && stop <= tailBegin)
                m_saver->Submit(stop, Md5SaveState(*impl.digest));  // flushed before the record claims it
            return StepSuccess;
        };
        const auto stepEnd = [&] { return std::min(segments.Range(k).end, (hashed / SegmentSize + 1) * SegmentSize); };
        // Hash while the range arrives: what is on disk need not wait for the rest.
        for (;;) {
            if (m_aborted)
                return FailTransfer(Cancelled());
            const core::SFailure failure = segments.Balance(total);
            if (failure.IsFailure())
                return FailTransfer(failure);
            const SSegmentRange& range = segments.Range(k);
            const std::int64_t diskEnd = std::min(range.end, tailBegin);
            while (hashed < diskEnd && stepEnd() <= diskEnd && segments.Range(k).Position() >= stepEnd()) {
                if (m_aborted)
                    return FailTransfer(Cancelled());
                const int result = hashStep(stepEnd());
                if (result != StepSuccess)
                    return result;
            }
            m_aheadOfPrefix = segments.BytesAheadOf(hashed);
            if (segments.Range(k).Complete())
                break;
            if (CSegmentFetcher* fetcher = segments.Range(k).fetcher.get())
                fetcher->WaitDone(20);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waits for a free connection
        }
        while (hashed < segments.Range(k).end) {
            if (m_aborted)
                return FailTransfer(Cancelled());
            const int result = hashStep(stepEnd());
            if (result != StepSuccess)
                return result;
        }
        const std::vector<std::uint8_t>& rangeTail = segments.Range(k).tail;
        tail.insert(tail.end(), rangeTail.begin(), rangeTail.end());
    }
    StopSegments();
    impl.tail = std::move(tail);
    impl.tailSize = std::int64_t(impl.tail.size());
    m_transferred = total;
    return EndOfBody();
}

int CInetDownloadHttpFileOperationDecrypt::ReadChunk(std::int64_t& bytesRead)
{
    std::lock_guard io(m_ioLock);
    bytesRead = 0;
    try {
        if (!m_request || !m_impl->digest) {
            SetFailure(BrokenFailure(QStringLiteral("the transfer was not set up")));
            Finish(StepException);
            return StepException;
        }
        for (;;) {
            const std::int32_t state = m_state.load();
            if (m_aborted || (state != OperationDownloading && state != OperationPaused))
                return FailTransfer(Cancelled());
            switch (m_request->Fill(std::size_t(ReadSize), std::size_t(ChunkSize))) {
            case CHttpBodyReader::Wait::Aborted:
                return FailTransfer(Cancelled());
            case CHttpBodyReader::Wait::Failed:
                return FailTransfer(m_request->Failure(Origin()));
            case CHttpBodyReader::Wait::End:
                return EndOfBody();
            case CHttpBodyReader::Wait::Data:
                break;
            }
            if (m_impl->splitPending)
                ConsiderSplitting();
            std::int64_t n = std::min<std::int64_t>(std::int64_t(m_request->Size()), ReadSize);
            if (!m_request->IsDone())
                n -= n % ChunkSize;  // short chunks only where the body ends
            CSegmentSet* segments = m_impl->segments.get();
            if (segments) {
                const core::SFailure failure = segments->Balance(m_transferred.load());
                if (failure.IsFailure())
                    return FailTransfer(failure);
                n = std::min(n, segments->PrimeEnd() - m_transferred.load());  // the rest comes over other connections
            }
            if (n == 0)
                continue;
            const int result = ProcessBytes(m_request->Data(), n);
            if (result < 0)
                return result;
            m_request->Consume(std::size_t(n));
            bytesRead = n;
            if (segments) {
                m_aheadOfPrefix = segments->BytesAheadOf(m_transferred.load());
                if (m_transferred.load() == segments->PrimeEnd())
                    return FinishSegments();
            }
            return StepSuccess;
        }
    } catch (const std::exception& error) {
        traceException(error);
        return FailTransfer(BrokenFailure(QStringLiteral("the transfer failed (%1)").arg(error.what())));
    } catch (...) {
        trace("Unknown error");
    }
    return FailTransfer(BrokenFailure(QStringLiteral("the transfer failed")));
}

namespace {

struct DecryptPart {
    std::int64_t begin;
    std::int64_t end;
    CipherBlock iv;
};

bool decryptParts(CBlockDecryptor& decryptor, const QByteArray& key, const std::vector<DecryptPart>& parts,
                  const std::uint8_t* in, std::uint8_t* out)
{
    for (const DecryptPart& part : parts) {
        if (!decryptor.decryptFrom(key, BlockBytes(part.iv), in + part.begin, std::size_t(part.end - part.begin),
                                   out + part.begin))
            return false;
    }
    return true;
}

} // namespace

// One read step of whole chunks (the last one may be short where the body
// ends). The result is the same as handling the chunks one by one: digest of
// the bytes as received, decryption in segments of 128 chunks each from the
// IV, the chunks near the end held back, and a save point after every 128th
// chunk while nothing is held back. The digest and half of the decryption run
// on a second thread.
int CInetDownloadHttpFileOperationDecrypt::ProcessBytes(std::uint8_t* data, std::int64_t length)
{
    Impl& impl = *m_impl;
    const bool encrypted = !m_passwordText.isEmpty();
    const std::int64_t total = m_totalSize.load();
    const std::int64_t start = m_transferred.load();
    if (encrypted && !impl.cipherTried) {
        impl.cipherTried = true;
        DecodeCodec(impl.key, impl.iv);
        impl.cipherUsable = impl.decryptor.init(impl.key, impl.iv);
    }

    // Classify the chunks.
    struct Run {
        std::int64_t begin;
        std::int64_t end;
        bool fromIv;
    };
    std::vector<Run> runs;
    std::vector<std::int64_t> saveAt;  // save points, as indexes into data
    std::int64_t writeEnd = 0;         // data[0, writeEnd) goes to the file
    std::int64_t tailBegin = -1;       // data[tailBegin, usable) is held back
    std::int64_t usable = length;      // bytes handled before a chunk that does not decrypt
    bool undecryptable = false;
    int counter = impl.chunkCounter;
    bool holding = impl.tailSize > 0;
    for (std::int64_t index = 0, position = start; index < length;) {
        const std::int64_t chunk = std::min<std::int64_t>(ChunkSize, length - index);
        if (encrypted && (!impl.cipherUsable || chunk % TripleDesBlockLength != 0)) {
            usable = index;
            undecryptable = true;
            break;
        }
        if (encrypted) {
            if (counter == 0 || runs.empty())
                runs.push_back({index, index, counter == 0});
            runs.back().end = index + chunk;
        }
        if ((total - position) < impl.tailCapacity) {
            if (tailBegin < 0)
                tailBegin = index;
            holding = true;
        } else {
            writeEnd = index + chunk;
        }
        index += chunk;
        position += chunk;
        if (++counter == SaveInterval) {
            counter = 0;
            if (!holding)
                saveAt.push_back(index);
        }
    }
    if (tailBegin < 0)
        tailBegin = usable;
    if (impl.tailSize + (usable - tailBegin) > impl.tailCapacity) {
        // More than the file holds: the transfer is broken, nothing failed to write.
        return FailTransfer(BrokenFailure(QStringLiteral("more bytes than the file holds")));
    }

    // Split every decryption run between the two threads.
    std::vector<DecryptPart> mine, theirs;
    const std::uint8_t* plain = data;
    if (encrypted && usable > 0) {
        if (impl.plain.size() < std::size_t(usable))
            impl.plain.resize(std::size_t(usable));
        plain = impl.plain.data();
        for (const Run& run : runs) {
            CipherBlock iv = impl.chain;
            if (run.fromIv)
                std::copy(impl.iv.constBegin(), impl.iv.constEnd(), iv.begin());
            const std::int64_t size = run.end - run.begin;
            if (size >= SplitThreshold) {
                const std::int64_t half = run.begin + (size / 2 / TripleDesBlockLength) * TripleDesBlockLength;
                mine.push_back({run.begin, half, iv});
                theirs.push_back({half, run.end, CipherBlockBefore(data, half)});
            } else {
                mine.push_back({run.begin, run.end, iv});
            }
            impl.chain = CipherBlockBefore(data, run.end);
        }
    }

    if (!encrypted) {
        // Written here; hashed one step behind on the digest thread.
        if (writeEnd > 0 && m_localFile->WriteAt(start, data, writeEnd) != writeEnd)
            return FailWrite(m_localFile->LastError());
        impl.tail.insert(impl.tail.end(), data + tailBegin, data + usable);
        impl.tailSize += usable - tailBegin;
        if (!impl.pipeline)
            impl.pipeline = std::make_unique<CDigestPipeline>(impl.digest.get());
        if (usable > 0)
            impl.pipeline->Add(data, usable, start, std::move(saveAt));
        for (const auto& [offset, state] : impl.pipeline->TakeSavePoints())
            m_saver->Submit(offset, state);  // their bytes were written before they were queued
        impl.chunkCounter = counter;
        m_transferred = std::min(start + usable, total);
        return StepSuccess;
    }

    std::vector<Md5State> snapshots(saveAt.size());
    bool theirsDecrypted = true;
    const auto digestAndDecrypt = [&] {
        std::int64_t from = 0;
        for (std::size_t k = 0; k < saveAt.size(); ++k) {
            Md5Update(*impl.digest, data + from, saveAt[k] - from);
            from = saveAt[k];
            snapshots[k] = Md5SaveState(*impl.digest);
        }
        Md5Update(*impl.digest, data + from, usable - from);
        theirsDecrypted = decryptParts(impl.helperDecryptor, impl.key, theirs, data, impl.plain.data());
    };
    const bool parallel = usable >= 2 * SplitThreshold;
    if (parallel) {
        if (!impl.helper)
            impl.helper = std::make_unique<core::SerialWorker>(1);
        impl.helper->Post(digestAndDecrypt);
    }
    const bool mineDecrypted = decryptParts(impl.decryptor, impl.key, mine, data, impl.plain.data());
    if (parallel) {
        m_request->Prefetch();  // the next step's bytes arrive meanwhile
        impl.helper->WaitIdle();
    } else {
        digestAndDecrypt();
    }
    if (!mineDecrypted || !theirsDecrypted)
        return FailTransfer(Undecryptable());  // undecryptable data is a broken transfer
    if (writeEnd > 0 && m_localFile->WriteAt(start, plain, writeEnd) != writeEnd)
        return FailWrite(m_localFile->LastError());
    impl.tail.insert(impl.tail.end(), plain + tailBegin, plain + usable);
    impl.tailSize += usable - tailBegin;
    for (std::size_t k = 0; k < saveAt.size(); ++k)
        m_saver->Submit(start + saveAt[k], snapshots[k]);
    impl.chunkCounter = counter;
    m_transferred = std::min(start + usable, total);
    if (undecryptable)
        return FailTransfer(Undecryptable());
    return StepSuccess;
}

int CInetDownloadHttpFileOperationDecrypt::EndOfBody()
{
    Impl& impl = *m_impl;
    StopSegments();  // a body that ended before its split leaves the others no use
    const int result = m_transferred.load() == m_totalSize.load() ? StepSuccess : StepIncomplete;
    if (result == StepIncomplete) {
        // libcurl knows why when the connection broke off.
        SetFailure(m_request->EndedEarly() ? m_request->Failure(Origin())
                                           : BrokenFailure(QStringLiteral("the answer ended after %1 of %2 bytes")
                                                               .arg(m_transferred.load())
                                                               .arg(m_totalSize.load())));
    }
    FinishDigestWork();
    if (m_saver) {
        // A complete body is about to be completed by its owner: waiting for
        // the disk to catch up with the last save point gains nothing. An
        // incomplete one will be resumed, so its record is made final first.
        if (result == StepSuccess)
            m_saver->Abandon();
        else
            m_saver->Drain();
    }
    QString digestText;
    Md5State finalState{};
    if (impl.digest) {
        finalState = Md5SaveState(*impl.digest);
        Md5Context copy = *impl.digest;
        digestText = Md5FinalText(copy);
    }
    // Hand the tail over before the operation reports that it has ended, so
    // whoever waits for the end finds the tail stored.
    if (m_completion)
        m_completion(m_targetDirectory, m_fileId, impl.tail.data(), impl.tailSize, digestText,
                     impl.digest ? &finalState : nullptr);
    Finish(result);
    // Everything is handed over: give the step buffers and helper threads
    // back now rather than when the engine tears the operation down, so a
    // batch of many files does not grow with every finished one.
    impl.pipeline.reset();
    impl.helper.reset();
    std::vector<std::uint8_t>().swap(impl.plain);
    std::vector<std::uint8_t>().swap(impl.tail);
    impl.tailSize = 0;
    return StepSuccess;
}

} // namespace dlm::engine
