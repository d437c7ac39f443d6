// The ranges of one split download and the connections that bring them. The
// first range is read by the transfer's own connection (the prime); every
// other by a CSegmentFetcher. A connection that comes free goes to a range
// that waits for one, else it takes the back half of the range with the
// most left to read, so the last seconds never wait on the slowest source.
// Sources are tried in their order; one that answers with another file than
// asked for is dropped for this file. Used on the transfer's thread only.
#pragma once

#include "core/Failure.h"
#include "engine/SegmentFetcher.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dlm::engine {

struct SSegmentSource {
    QByteArray url;
    QString offsetPattern;  // "%s" the offset; empty when ranges are asked for
    bool dropped = false;
};

struct SSegmentRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;       // exclusive; lowered when the range is split
    std::int64_t resumeAt = 0;  // while no fetcher runs: the first byte not on hand
    std::unique_ptr<CSegmentFetcher> fetcher;
    int source = -1;            // of the running fetcher
    int attempts = 0;
    bool handedOver = false;    // its fetcher was stopped for a faster source
    // Held-back bytes [max(begin, tail begin), resumeAt) of fetchers that ended.
    std::vector<std::uint8_t> tail;

    std::int64_t Position() const { return fetcher ? fetcher->Position() : resumeAt; }
    bool Complete() const { return !fetcher && resumeAt == end; }
};

class CSegmentSet {
public:
    // The job for a fetcher from the source that starts reading at `from`;
    // the set fills in its place (begin and end).
    using JobMaker = std::function<CSegmentFetcher::SJob(const SSegmentSource& source, std::int64_t from)>;
    // Told where a range was split: [begin, at) and [at, end) are now two;
    // `begin` is the prime's start when the prime was split.
    using SplitReport = std::function<void(std::int64_t begin, std::int64_t at, std::int64_t end)>;

    struct SSettings {
        SSegmentLimits limits;
        std::int64_t alignment = 1;         // split points are multiples of it
        std::int64_t restartAlignment = 1;  // a failed range goes on from such a multiple
        std::int64_t tailBegin = 0;         // bytes from here on are held back, not on disk
    };

    // The prime [from, end) is read over the first source's connection, which
    // counts towards the limits from now on.
    CSegmentSet(std::vector<SSegmentSource> sources, SSettings settings, JobMaker makeJob, SplitReport onSplit,
                 std::int64_t from, std::int64_t end);
    ~CSegmentSet();  // aborts the fetchers and gives every connection back
    CSegmentSet(const CSegmentSet&) = delete;
    CSegmentSet& operator=(const CSegmentSet&) = delete;

    // A range an earlier run left, with its bytes on disk up to `reached`;
    // added in file order, after the prime, before the first Balance.
    void AddRange(std::int64_t begin, std::int64_t end, std::int64_t reached);

    // Where the prime's connection stops reading.
    std::int64_t PrimeEnd() const { return m_ranges.front().end; }
    // The prime read all of its range: its connection is free for others.
    void PrimeDone();

    // Collects ended fetchers and hands free connections out. `primePosition`
    // is the first byte the prime has not read. A failure when a range failed
    // too often, every source was dropped, or the transfer was stopped.
    core::SFailure Balance(std::int64_t primePosition);
    void Abort();

    std::size_t Count() const { return m_ranges.size(); }
    const SSegmentRange& Range(std::size_t index) const { return m_ranges[index]; }
    // Bytes on hand beyond `hashed` (the digest's end).
    std::int64_t BytesAheadOf(std::int64_t hashed) const;

private:
    // Index of a source whose host gives a connection, one not measured yet
    // or else the fastest first; -1 when none does.
    int AcquireSource();
    // Stops the fetcher of the range that would take longest when `source`
    // is much faster, so the range goes on over that source.
    void HandOverSlowest(int source);
    // A running range would take longer than is worth waiting for.
    bool AnyRangeSlow() const;
    void MeasureSources();
    void ReleaseSource(int source);
    void Start(SSegmentRange& range, int source);
    // The range the next free connection should split, or -1.
    int SplitCandidate() const;
    std::int64_t SplitPoint(std::int64_t position, std::int64_t end) const;
    double PrimeRate() const;
    void Collect(SSegmentRange& range, core::SFailure& failure);

    std::vector<SSegmentSource> m_sources;
    std::vector<QByteArray> m_origins;  // per source
    SSettings m_settings;
    JobMaker m_makeJob;
    SplitReport m_onSplit;
    std::vector<SSegmentRange> m_ranges;  // file order; [0] is the prime
    bool m_primeReading = true;
    std::int64_t m_primeFrom = 0;
    std::int64_t m_primePosition = 0;
    std::chrono::steady_clock::time_point m_primeSince = std::chrono::steady_clock::now();
    core::SFailure m_lastFailure;
    std::vector<double> m_sourceRates;  // bytes per second of one connection, 0 while unknown
};

} // namespace dlm::engine
