// The overall transfer rate over the last few seconds and the time the rest
// will take at that rate, for the line beside the play and pause buttons.
#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace dlm::protocol {
class CDownloadFile;
}

namespace dlm::ui {

class CTransferRate {
public:
    static constexpr std::int64_t WindowMs = 5000;

    // Bytes transferred so far over all files at `msecs` (any monotonic clock).
    // A count that goes down (a file restarted from the beginning) starts over.
    void AddSample(std::int64_t msecs, std::int64_t bytes);
    void Reset() { m_samples.clear(); }
    // Bytes per second over the window; none until a second has been seen.
    std::optional<double> BytesPerSecond() const;

private:
    struct Sample {
        std::int64_t msecs;
        std::int64_t bytes;
    };
    std::deque<Sample> m_samples;
};

// "0:42", "12:05", "1:02:03".
QString FormatDuration(std::int64_t seconds);

// The line shown while files download: "2.4 MB/s, 1:23 left" in the
// user's language; empty without a known rate.
QString RateLine(std::optional<double> bytesPerSecond, std::int64_t remainingBytes);

// The bytes the time left is about: those of files still to transfer
// (waiting to start or downloading). Failed, held-back and paused files
// transfer nothing until play.
std::int64_t BytesStillToCome(const std::vector<protocol::CDownloadFile*>& files);

} // namespace dlm::ui
