/*
 * Fetches one byte range of a file on a thread of its own. The thread takes a cached connection,
 * refuses an answer that names another version or another range, then reads in steps: it decrypts
 * whole cipher blocks within one cipher segment, writes the bytes before tailBegin at their file
 * offset and keeps later bytes in memory. m_lock guards the end, the claimed bytes, the tail, the
 * failure and the done flag, so ShrinkEnd on another thread cannot cut into bytes the loop already
 * holds. CConnectionSlots keeps per-origin and total connection counts under one process-wide
 * mutex.
 */
#include "engine/SegmentFetcher.h"

#include "engine/BlockDecryptor.h"
#include "engine/ConnectionCache.h"
#include "engine/FailureText.h"
#include "engine/HttpBodyReader.h"
#include "platform/LocalFile.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace dlm::engine {
namespace {

constexpr std::size_t ReadStep = 128 * 1024;

// Gives the fallback when the variable is unset, not a number, or below `minimum`; for example,
// DLM_MIN_SEGMENT_BYTES=1000 is under 65536, so the default stays.
int numberFromEnvironment(const char* name, int fallback, int minimum)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= minimum ? value : fallback;
}

// Keeps what follows the first "://" of the origin, or the whole origin when there is none; it
// only appears in failure texts.
QString hostOf(const QByteArray& url)
{
    const QString origin = QString::fromUtf8(CHttpBodyReader::OriginOf(url));
    const qsizetype scheme = origin.indexOf(QLatin1String("://"));
    return scheme < 0 ? origin : origin.mid(scheme + 3);
}

} // namespace

SSegmentLimits SSegmentLimits::FromEnvironment()
{
    SSegmentLimits limits;
    limits.perHost = numberFromEnvironment("DLM_CONNECTIONS_PER_HOST", limits.perHost, 1);
    limits.perRun = numberFromEnvironment("DLM_CONNECTIONS", limits.perRun, 1);
    limits.minSegment = numberFromEnvironment("DLM_MIN_SEGMENT_BYTES", int(limits.minSegment), 1 << 16);
    return limits;
}

CConnectionSlots& CConnectionSlots::Instance()
{
    static CConnectionSlots instance;
    return instance;
}

int& CConnectionSlots::CountLocked(const QByteArray& origin)
{
    // Linear search; an unseen origin gets an entry starting at 0, and entries are never removed.
    auto it = std::find_if(m_perOrigin.begin(), m_perOrigin.end(), [&](const auto& entry) { return entry.first == origin; });
    if (it == m_perOrigin.end())
        it = m_perOrigin.insert(m_perOrigin.end(), {origin, 0});
    return it->second;
}

int CConnectionSlots::Acquire(const QByteArray& origin, int wanted, const SSegmentLimits& limits)
{
    std::lock_guard lock(m_lock);
    int& count = CountLocked(origin);
    // Grants the least of the wish and both headrooms, never below zero: with perHost 4 and count
    // 3, perRun 16 and total 15, wanting 2 grants min(2, 1, 1) = 1.
    const int granted = std::max(0, std::min({wanted, limits.perHost - count, limits.perRun - m_total}));
    count += granted;
    m_total += granted;
    return granted;
}

void CConnectionSlots::Take(const QByteArray& origin)
{
    std::lock_guard lock(m_lock);
    // Ignores the limits, so counts may go above them; Acquire then grants 0 until enough are
    // released.
    ++CountLocked(origin);
    ++m_total;
}

void CConnectionSlots::Release(const QByteArray& origin, int count)
{
    std::lock_guard lock(m_lock);
    for (auto& entry : m_perOrigin) {
        if (entry.first == origin) {
            // Clamped at zero; for an origin with no entry, only the total drops.
            entry.second = std::max(0, entry.second - count);
            break;
        }
    }
    m_total = std::max(0, m_total - count);
}

CSegmentFetcher::CSegmentFetcher(SJob job)
    : m_job(std::move(job)), m_position(m_job.begin), m_end(m_job.end), m_claimed(m_job.begin), m_durable(m_job.begin)
{
    // A handle of its own: the transfer may close its handle while this thread still runs.
    if (m_job.file)
        m_file = m_job.file->Duplicate();
    // Cleared so Job() never hands out the caller's handle, which may be closed while the thread
    // runs.
    m_job.file = nullptr;
    // Started last in the constructor, so Run sees every member initialised.
    m_thread = std::thread([this] { Run(); });
}

CSegmentFetcher::~CSegmentFetcher()
{
    // Run checks m_abort while paused, and the reader holds a pointer to it, so the join below is
    // not left waiting on a stalled read.
    Abort();
    if (m_thread.joinable())
        m_thread.join();
}

void CSegmentFetcher::Abort()
{
    m_abort = true;
}

bool CSegmentFetcher::ShrinkEnd(std::int64_t at)
{
    std::lock_guard lock(m_lock);
    // Run caps each step at m_end under this same lock and records m_claimed there, so an end at
    // or before m_claimed would cut bytes already being handled.
    if (at <= m_claimed || at >= m_end)
        return false;
    m_end = at;
    return true;
}

std::int64_t CSegmentFetcher::End() const
{
    std::lock_guard lock(m_lock);
    return m_end;
}

double CSegmentFetcher::Rate() const
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count();
    // Counts the bytes since job.begin over the time since construction; the first half second
    // reports 0 so that early noise is not taken as a rate.
    return seconds < 0.5 ? 0.0 : double(m_position.load() - m_job.begin) / seconds;
}

bool CSegmentFetcher::WaitDone(int milliseconds)
{
    std::unique_lock lock(m_lock);
    // The predicate is checked under the lock, so a fetch that ended before the call returns true
    // at once; 0 ms simply polls.
    return m_doneChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_done; });
}

core::SFailure CSegmentFetcher::Failure() const
{
    std::lock_guard lock(m_lock);
    return m_failure;
}

std::vector<std::uint8_t> CSegmentFetcher::TakeTail()
{
    std::lock_guard lock(m_lock);
    // Leaves m_tail empty, so a second call returns nothing.
    return std::exchange(m_tail, {});
}

// Returns false so that fetch can end with `return Fail(...)` as its result.
bool CSegmentFetcher::Fail(core::SFailure failure)
{
    std::lock_guard lock(m_lock);
    m_failure = std::move(failure);
    return false;
}

void CSegmentFetcher::Run()
{
    // The abort flag goes with the connection so its waits can stop on Abort.
    auto reader = CConnectionCache::Instance().Take(CHttpBodyReader::OriginOf(m_job.url), &m_abort);
    const QString origin = hostOf(m_job.url);
    const auto fetch = [&]() -> bool {
        // The request asks for the job's original end, while the loop stops at m_end, which
        // ShrinkEnd may have lowered since.
        const std::int64_t end = m_job.end;
        const bool byPattern = !m_job.offsetPattern.isEmpty();
        const SRangeRequest request = RangeRequest(m_job.url, m_job.offsetPattern, m_job.begin, end, m_job.ifRange);
        if (reader->Start(request.url, request.headers) != CHttpBodyReader::Wait::Data)
            return Fail(m_abort ? core::SFailure{core::FailureKind::Cancelled, QStringLiteral("stopped")}
                                : reader->Failure(origin));
        const CHttpBodyReader::Response& response = reader->GetResponse();
        // Only the asked range of the same file (same size, same version)
        // fits; an offset pattern's answer is the rest of the file, whose
        // version only its validators tell.
        const bool sameVersion = m_job.etag.isEmpty() || response.etag == m_job.etag
            || (response.etag.isEmpty() && !m_job.etagRequired);
        if (!sameVersion)
            return Fail({core::FailureKind::Http,
                         QStringLiteral("HTTP %1 of another version of the file (ETag %2, not %3) from %4")
                             .arg(response.status)
                             .arg(response.etag.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(response.etag),
                                  QString::fromLatin1(m_job.etag), origin)});
        // Example: begin 1000, end 2000 and total 5000 need a 206 answer with range start 1000,
        // total 5000 and range end 1999 or later; by pattern, they need a 200 answer of 4000 bytes
        // whose ETag or Last-Modified equals ifRange.
        const bool fits = byPattern
            ? response.status == 200 && response.contentLength == m_job.total - m_job.begin
                && (response.etag == m_job.ifRange || response.lastModified == m_job.ifRange)
            : response.status == 206 && response.rangeStart == m_job.begin && response.rangeTotal == m_job.total
                && response.rangeEnd >= end - 1;
        if (!fits)
            return Fail({core::FailureKind::Http,
                         QStringLiteral("HTTP %1 with another range than bytes %2-%3/%4 from %5")
                             .arg(response.status)
                             .arg(m_job.begin)
                             .arg(end - 1)
                             .arg(m_job.total)
                             .arg(origin)});
        const bool encrypted = !m_job.key.isEmpty();
        CBlockDecryptor decryptor;
        CipherBlock chain{};
        std::vector<std::uint8_t> plain;
        // Reported only once the answer is accepted, and only when it carries at least one
        // validator.
        if (m_job.onValidators && (!response.etag.isEmpty() || !response.lastModified.isEmpty()))
            m_job.onValidators(response.etag, response.lastModified);
        for (;;) {
            const std::int64_t position = m_position.load();
            // End() takes the lock, so a shrink made between steps ends the fetch here as a
            // success.
            if (position == End())
                return true;
            if (m_job.paused && m_job.paused()) {
                // Paused with the file: the connection stays open, nothing is read.
                if (m_abort)
                    return Fail({core::FailureKind::Cancelled, QStringLiteral("stopped")});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const CHttpBodyReader::Wait wait = reader->Fill(ReadStep, TripleDesBlockLength);
            if (wait == CHttpBodyReader::Wait::Aborted)
                return Fail({core::FailureKind::Cancelled, QStringLiteral("stopped")});
            if (wait == CHttpBodyReader::Wait::Failed)
                return Fail(reader->Failure(origin));
            if (wait == CHttpBodyReader::Wait::End)
                return Fail({core::FailureKind::Connection,
                             QStringLiteral("the answer ended at byte %1 of %2-%3 from %4")
                                 .arg(position)
                                 .arg(m_job.begin)
                                 .arg(end - 1)
                                 .arg(origin)});
            std::int64_t n = std::int64_t(reader->Size());
            {
                // Claimed before they are handled: a split never cuts into them.
                std::lock_guard lock(m_lock);
                // Example, with a 1 MiB cipher segment: at position 1048000 with 131072 bytes
                // buffered, the segment ends at 1048576, so n becomes 576, already a multiple of
                // 8. m_claimed is set under the lock ShrinkEnd uses.
                n = std::min(n, m_end - position);
                if (encrypted) {
                    // Whole cipher blocks, and never across a cipher segment: each starts from the IV.
                    const std::int64_t segmentEnd = (position / m_job.cipherSegment + 1) * m_job.cipherSegment;
                    n = std::min(n, segmentEnd - position);
                    n -= n % TripleDesBlockLength;
                }
                m_claimed = position + n;
            }
            // Nothing usable: the end was reached, or less than one cipher block is buffered. A
            // finished answer cannot supply the rest of the block, so that is a failure; otherwise
            // it reads more.
            if (n == 0) {
                if (position == End())
                    return true;
                if (reader->IsDone())
                    return Fail({core::FailureKind::Connection, QStringLiteral("data that cannot be decrypted from ") + origin});
                continue;
            }
            const std::uint8_t* data = reader->Data();
            const std::uint8_t* out = data;
            if (encrypted) {
                plain.resize(std::size_t(n));
                // A cipher segment's first block chains from the IV; any later block chains from
                // the last cipher block of the previous step.
                const bool fromIv = position % m_job.cipherSegment == 0;
                if (!decryptor.decryptFrom(m_job.key, fromIv ? m_job.iv : BlockBytes(chain), data, std::size_t(n),
                                           plain.data()))
                    return Fail({core::FailureKind::Connection, QStringLiteral("data that cannot be decrypted from ") + origin});
                // Taken from the cipher bytes before Consume releases the buffer they point into.
                chain = CipherBlockBefore(data, n);
                out = plain.data();
            }
            // Example: tailBegin 10000, position 9000, n 2000 gives toDisk 1000; the other 1000
            // bytes go to m_tail.
            const std::int64_t toDisk = std::clamp<std::int64_t>(m_job.tailBegin - position, 0, n);
            if (toDisk > 0 && m_file->WriteAt(position, out, toDisk) != toDisk)
                return Fail(WriteFailure(m_file->LastError(), QStringLiteral("the downloaded file")));
            if (toDisk < n) {
                std::lock_guard lock(m_lock);
                m_tail.insert(m_tail.end(), out + toDisk, out + n);
            }
            // Consumed only after the write and the tail copy, since `data` and a plain `out`
            // point into the reader's buffer.
            reader->Consume(std::size_t(n));
            // Advanced only after the bytes are on disk or in m_tail, so Position() never counts
            // bytes held nowhere.
            m_position = position + n;
            // Each whole cipher segment on disk is flushed, then reported.
            const std::int64_t durable = std::min(position + n, m_job.tailBegin) / m_job.cipherSegment * m_job.cipherSegment;
            if (m_job.onDurable && durable > m_durable && m_file->DataSync()) {
                m_durable = durable;
                m_job.onDurable(m_job.rangeBegin, durable);
            }
        }
    };
    // A range an earlier run completed needs no request.
    const bool succeeded = m_job.begin >= m_job.end
        || (m_file ? fetch() : Fail({core::FailureKind::Write, QStringLiteral("the downloaded file cannot be opened again")}));
    // The connection goes back to the cache whether the fetch succeeded or not.
    CConnectionCache::Instance().Give(std::move(reader));
    // Called before m_done is set, so WaitDone returns true only after this callback has returned.
    if (m_job.onEnded)
        m_job.onEnded(m_position.load(), succeeded);
    std::lock_guard lock(m_lock);
    m_succeeded = succeeded;
    m_done = true;
    m_doneChanged.notify_all();
}

} // namespace dlm::engine
