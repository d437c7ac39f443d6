// Segments: a large file comes over several connections at once. The
// transfer's own connection reads from the record's stored offset up to the
// first split; each further range is fetched by a CSegmentFetcher on a
// thread of its own, written into the file at its place (decrypted where the
// file is encrypted) while the last bytes of the file stay in memory, as the
// held-back tail always does. The transfer then hashes the ranges in file
// order, so the record's stored offset stays the contiguous prefix on disk
// and its digest state covers exactly that prefix.
#pragma once

#include "core/Failure.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dlm::platform {
class CLocalFile;
}

namespace dlm::engine {

// How many connections may run at once and how small a range may get.
struct SSegmentLimits {
    int perHost = 4;
    int perRun = 16;
    std::int64_t minSegment = 4 << 20;

    // The defaults, or DLM_CONNECTIONS_PER_HOST, DLM_CONNECTIONS and
    // DLM_MIN_SEGMENT_BYTES from the environment when they hold a number.
    static SSegmentLimits FromEnvironment();
};

// Connections in use per server and in all, across the transfers of the
// process, within SSegmentLimits.
class CConnectionSlots {
public:
    static CConnectionSlots& Instance();
    // Takes up to `wanted` connections for `origin`; how many it got.
    int Acquire(const QByteArray& origin, int wanted, const SSegmentLimits& limits);
    // Counts a connection that is open already, whatever the limits.
    void Take(const QByteArray& origin);
    void Release(const QByteArray& origin, int count);

private:
    // The origin's count; the caller holds m_lock.
    int& CountLocked(const QByteArray& origin);

    std::mutex m_lock;
    std::vector<std::pair<QByteArray, int>> m_perOrigin;
    int m_total = 0;
};

class CSegmentFetcher {
public:
    struct SJob {
        QByteArray url;
        QByteArray ifRange;          // the source's validator (ETag or date); empty for none
        // The strong ETag of the version being read; empty without one. An
        // answer naming another is refused, and so is one naming none when
        // `etagRequired` (another server shows the version by it alone).
        QByteArray etag;
        bool etagRequired = false;
        // A source's offset pattern ("%s" the offset, appended to url): the
        // rest of the file is asked for, read up to `end` and closed.
        QString offsetPattern;
        std::int64_t begin = 0;      // a multiple of the cipher segment for encrypted files
        std::int64_t end = 0;        // exclusive
        std::int64_t total = 0;      // the file's size: an answer about another size is refused
        std::int64_t tailBegin = 0;  // bytes from here on are kept in memory, not written
        const platform::CLocalFile* file = nullptr;  // written through a handle of the fetcher's own
        std::function<bool()> paused;                // while true, nothing is read
        QByteArray key;              // empty for a plain file
        QByteArray iv;
        std::int64_t cipherSegment = 0;
        // Told, after a flush, how far from the range's start the bytes are
        // on disk (a multiple of cipherSegment before tailBegin), so a later
        // run can go on from there.
        std::int64_t rangeBegin = 0;
        std::function<void(std::int64_t rangeBegin, std::int64_t reached)> onDurable;
        // Told the validators of an answer that fits, so a later run can ask
        // this source with If-Range.
        std::function<void(const QByteArray& etag, const QByteArray& lastModified)> onValidators;
        // Told once, as the fetch ends: the first byte not received, and whether it got its range.
        std::function<void(std::int64_t reached, bool succeeded)> onEnded;
    };

    // Starts fetching at once.
    explicit CSegmentFetcher(SJob job);
    ~CSegmentFetcher();  // aborts and waits for the thread
    CSegmentFetcher(const CSegmentFetcher&) = delete;
    CSegmentFetcher& operator=(const CSegmentFetcher&) = delete;

    void Abort();
    // Ends the range at `at` instead, so another connection can bring the
    // rest; false when the bytes before `at` are already being read or `at`
    // is not before the current end.
    bool ShrinkEnd(std::int64_t at);
    std::int64_t End() const;
    // Bytes per second since the fetcher started; 0 within its first half second.
    double Rate() const;
    // True once the fetch has ended, within `milliseconds`.
    bool WaitDone(int milliseconds);
    bool Succeeded() const { return m_succeeded.load(); }
    core::SFailure Failure() const;
    // The first byte not received yet: [begin, Position()) is on disk (or,
    // from tailBegin on, in TakeTail's bytes).
    std::int64_t Position() const { return m_position.load(); }
    const SJob& Job() const { return m_job; }
    // The bytes from tailBegin received so far; call once the fetch has ended.
    std::vector<std::uint8_t> TakeTail();

private:
    void Run();
    bool Fail(core::SFailure failure);

    SJob m_job;
    std::unique_ptr<platform::CLocalFile> m_file;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_succeeded{false};
    std::atomic<std::int64_t> m_position;
    std::int64_t m_end;      // under m_lock: where reading stops
    std::int64_t m_claimed;  // under m_lock: the end of the bytes being handled
    const std::chrono::steady_clock::time_point m_startedAt = std::chrono::steady_clock::now();
    std::int64_t m_durable = 0;  // last position reported to onDurable
    std::vector<std::uint8_t> m_tail;
    mutable std::mutex m_lock;
    std::condition_variable m_doneChanged;
    bool m_done = false;
    core::SFailure m_failure;
    std::thread m_thread;  // last: started once everything it uses exists
};

} // namespace dlm::engine
