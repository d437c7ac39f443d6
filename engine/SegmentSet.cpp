#include "engine/SegmentSet.h"

#include "engine/HttpBodyReader.h"

#include <algorithm>

namespace dlm::engine {
namespace {

// Failed attempts per range before the transfer fails; an answer that drops
// its source does not count while another source is left.
constexpr int Attempts = 3;
// A range smaller than twice the minimum segment is split only when it
// would take longer than this at the rate its connection shows.
constexpr double StealAfterSeconds = 1.0;
// A split leaves the cut connection at least this much beyond where it
// stands, more than one read step, which it may have claimed already.
constexpr std::int64_t SplitMargin = 256 * 1024;

} // namespace

CSegmentSet::CSegmentSet(std::vector<SSegmentSource> sources, SSettings settings, JobMaker makeJob,
                         SplitReport onSplit, std::int64_t from, std::int64_t end)
    : m_sources(std::move(sources)), m_settings(settings), m_makeJob(std::move(makeJob)),
      m_onSplit(std::move(onSplit)), m_primeFrom(from), m_primePosition(from)
{
    for (const SSegmentSource& source : m_sources)
        m_origins.push_back(CHttpBodyReader::OriginOf(source.url));
    m_sourceRates.assign(m_sources.size(), 0.0);
    SSegmentRange prime;
    prime.begin = from;
    prime.end = end;
    prime.resumeAt = from;
    prime.source = 0;
    m_ranges.push_back(std::move(prime));
    // Its connection is open already: counted whatever the limits say.
    CConnectionSlots::Instance().Take(m_origins.front());
}

CSegmentSet::~CSegmentSet()
{
    Abort();
    for (SSegmentRange& range : m_ranges) {
        range.fetcher.reset();  // waits for its thread
        if (range.source >= 0)
            ReleaseSource(range.source);
    }
}

void CSegmentSet::AddRange(std::int64_t begin, std::int64_t end, std::int64_t reached)
{
    SSegmentRange range;
    range.begin = begin;
    range.end = end;
    range.resumeAt = std::clamp(reached, begin, end);
    m_ranges.push_back(std::move(range));
}

void CSegmentSet::PrimeDone()
{
    if (!m_primeReading)
        return;
    m_primeReading = false;
    m_ranges.front().resumeAt = m_ranges.front().end;
    m_primePosition = m_ranges.front().end;
    ReleaseSource(m_ranges.front().source);
    m_ranges.front().source = -1;
}

void CSegmentSet::Abort()
{
    for (SSegmentRange& range : m_ranges)
        if (range.fetcher)
            range.fetcher->Abort();
}

int CSegmentSet::AcquireSource()
{
    std::vector<int> order(m_sources.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = int(k);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const double rateA = m_sourceRates[std::size_t(a)];
        const double rateB = m_sourceRates[std::size_t(b)];
        return (rateA == 0) != (rateB == 0) ? rateA == 0 : rateA > rateB;
    });
    for (const int k : order)
        if (!m_sources[std::size_t(k)].dropped
            && CConnectionSlots::Instance().Acquire(m_origins[std::size_t(k)], 1, m_settings.limits) == 1)
            return k;
    return -1;
}

void CSegmentSet::MeasureSources()
{
    if (m_primeReading && PrimeRate() > 0)
        m_sourceRates[std::size_t(m_ranges.front().source)] = PrimeRate();
    for (std::size_t k = 1; k < m_ranges.size(); ++k)
        if (const CSegmentFetcher* fetcher = m_ranges[k].fetcher.get(); fetcher && fetcher->Rate() > 0)
            m_sourceRates[std::size_t(m_ranges[k].source)] = fetcher->Rate();
}

bool CSegmentSet::AnyRangeSlow() const
{
    return std::any_of(m_ranges.begin() + 1, m_ranges.end(), [](const SSegmentRange& range) {
        const double rate = range.fetcher ? range.fetcher->Rate() : 0;
        return rate > 0 && !range.handedOver && double(range.end - range.fetcher->Position()) / rate > StealAfterSeconds;
    });
}

void CSegmentSet::HandOverSlowest(int source)
{
    // Worth it when the faster source brings the rest in well under half the time.
    constexpr double Faster = 2.0;
    const double rate = m_sourceRates[std::size_t(source)];
    if (rate <= 0)
        return;
    SSegmentRange* slowest = nullptr;
    double longest = StealAfterSeconds;
    for (std::size_t k = 1; k < m_ranges.size(); ++k) {
        SSegmentRange& range = m_ranges[k];
        if (!range.fetcher || range.handedOver || range.source == source)
            continue;
        const double own = range.fetcher->Rate();
        const double seconds = own > 0 ? double(range.end - range.fetcher->Position()) / own : 0;
        if (own > 0 && rate > Faster * own && seconds > longest) {
            slowest = &range;
            longest = seconds;
        }
    }
    if (!slowest)
        return;
    slowest->handedOver = true;
    slowest->fetcher->Abort();  // collected by the next Balance; the range then waits for the faster source
}

void CSegmentSet::ReleaseSource(int source)
{
    CConnectionSlots::Instance().Release(m_origins[std::size_t(source)], 1);
}

void CSegmentSet::Start(SSegmentRange& range, int source)
{
    CSegmentFetcher::SJob job = m_makeJob(m_sources[std::size_t(source)], range.resumeAt);
    job.begin = range.resumeAt;
    job.end = range.end;
    job.rangeBegin = range.begin;
    job.tailBegin = m_settings.tailBegin;
    range.source = source;
    range.fetcher = std::make_unique<CSegmentFetcher>(std::move(job));
}

double CSegmentSet::PrimeRate() const
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_primeSince).count();
    return seconds < 0.5 ? 0.0 : double(m_primePosition - m_primeFrom) / seconds;
}

std::int64_t CSegmentSet::SplitPoint(std::int64_t position, std::int64_t end) const
{
    // The middle of what is left, on an aligned point the cut connection has
    // not reached yet; 0 when there is none that leaves both parts worth a request.
    const std::int64_t alignment = m_settings.alignment;
    const std::int64_t middle = (position + (end - position) / 2) / alignment * alignment;
    const std::int64_t earliest = (position + SplitMargin + alignment - 1) / alignment * alignment;
    const std::int64_t at = std::max(middle, earliest);
    return end - at >= SplitMargin ? at : 0;  // no split leaves a sliver for a request of its own
}

int CSegmentSet::SplitCandidate() const
{
    int best = -1;
    std::int64_t bestLeft = 0;
    for (std::size_t k = 0; k < m_ranges.size(); ++k) {
        const SSegmentRange& range = m_ranges[k];
        const bool reading = k == 0 ? m_primeReading : bool(range.fetcher);
        if (!reading)
            continue;
        const std::int64_t position = k == 0 ? m_primePosition : range.fetcher->Position();
        const std::int64_t left = range.end - position;
        if (left <= bestLeft || SplitPoint(position, range.end) == 0)
            continue;
        const double rate = k == 0 ? PrimeRate() : range.fetcher->Rate();
        const bool worth = left >= 2 * m_settings.limits.minSegment
            || (rate > 0 && double(left) / rate > StealAfterSeconds);
        if (worth) {
            best = int(k);
            bestLeft = left;
        }
    }
    return best;
}

void CSegmentSet::Collect(SSegmentRange& range, core::SFailure& failure)
{
    CSegmentFetcher& fetcher = *range.fetcher;
    const CSegmentFetcher::SJob& job = fetcher.Job();
    std::vector<std::uint8_t> taken = fetcher.TakeTail();
    std::int64_t reached = fetcher.Position();
    const int source = range.source;
    if (!fetcher.Succeeded()) {
        const core::SFailure why = fetcher.Failure();
        m_lastFailure = why;
        // Its connection failed: another one goes on from where it got to
        // (an encrypted file from the start of that cipher segment).
        reached = std::max(reached / m_settings.restartAlignment * m_settings.restartAlignment, job.begin);
        const bool otherSource = std::any_of(m_sources.begin(), m_sources.end(), [&](const SSegmentSource& other) {
            return !other.dropped && &other != &m_sources[std::size_t(source)];
        });
        if (range.handedOver)
            range.handedOver = false;  // stopped on purpose: no failure
        else if (why.kind == core::FailureKind::Cancelled)
            failure = why;
        else if (why.kind == core::FailureKind::Http && otherSource)
            m_sources[std::size_t(source)].dropped = true;  // another file, or no ranges, there
        else if (++range.attempts >= Attempts)
            failure = why;
    }
    const std::int64_t tailFrom = std::max(job.begin, job.tailBegin);
    const std::int64_t keep = std::clamp<std::int64_t>(reached - tailFrom, 0, std::int64_t(taken.size()));
    range.tail.insert(range.tail.end(), taken.begin(), taken.begin() + keep);
    range.resumeAt = reached;
    range.fetcher.reset();
    range.source = -1;
    ReleaseSource(source);
}

core::SFailure CSegmentSet::Balance(std::int64_t primePosition)
{
    m_primePosition = primePosition;
    core::SFailure failure;
    for (std::size_t k = 1; k < m_ranges.size(); ++k)
        if (m_ranges[k].fetcher && m_ranges[k].fetcher->WaitDone(0))
            Collect(m_ranges[k], failure);
    if (failure.IsFailure())
        return failure;
    if (std::all_of(m_sources.begin(), m_sources.end(), [](const SSegmentSource& source) { return source.dropped; }))
        return m_lastFailure;
    MeasureSources();
    for (;;) {
        // A range without a connection first: the digest waits for it.
        const auto waiting = std::find_if(m_ranges.begin() + 1, m_ranges.end(), [](const SSegmentRange& range) {
            return !range.fetcher && range.resumeAt < range.end;
        });
        const int split = waiting == m_ranges.end() ? SplitCandidate() : -1;
        if (waiting == m_ranges.end() && split < 0 && !AnyRangeSlow())
            break;
        const int source = AcquireSource();
        if (source < 0)
            break;
        if (waiting != m_ranges.end()) {
            Start(*waiting, source);
            continue;
        }
        if (split < 0) {
            // Nothing left to split: a much faster source takes over the
            // range that would end last.
            HandOverSlowest(source);
            ReleaseSource(source);
            break;
        }
        SSegmentRange& range = m_ranges[std::size_t(split)];
        const std::int64_t position = split == 0 ? primePosition : range.fetcher->Position();
        const std::int64_t at = SplitPoint(position, range.end);
        const std::int64_t end = range.end;
        const bool cut = at > 0 && (split == 0 || range.fetcher->ShrinkEnd(at));
        if (!cut) {
            ReleaseSource(source);
            break;
        }
        range.end = at;
        m_onSplit(split == 0 ? m_primeFrom : range.begin, at, end);
        SSegmentRange added;
        added.begin = at;
        added.end = end;
        added.resumeAt = at;
        const auto inserted = m_ranges.insert(m_ranges.begin() + split + 1, std::move(added));
        Start(*inserted, source);
    }
    return {};
}

std::int64_t CSegmentSet::BytesAheadOf(std::int64_t hashed) const
{
    std::int64_t ahead = 0;
    for (std::size_t k = 1; k < m_ranges.size(); ++k)
        ahead += std::max<std::int64_t>(0, m_ranges[k].Position() - std::max(m_ranges[k].begin, hashed));
    return ahead;
}

} // namespace dlm::engine
