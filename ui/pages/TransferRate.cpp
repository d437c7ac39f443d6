/*
 * Measures the transfer rate over a sliding window of (time, total bytes) samples and turns it,
 * together with the bytes still to come, into the localised status line. AddSample keeps the deque
 * rising in both values and trims it to the window. BytesPerSecond divides the byte change by the
 * time change between the oldest and newest samples. RateLine formats that rate and adds a time
 * left when the estimate is meaningful.
 */
#include "ui/pages/TransferRate.h"

#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "ui/downloadlist/FormatSize.h"

#include <algorithm>
#include <cmath>

namespace dlm::ui {

void CTransferRate::AddSample(std::int64_t msecs, std::int64_t bytes)
{
    // A sample earlier in time or lower in bytes than the last one drops all history, so the rate
    // never comes out negative.
    if (!m_samples.empty() && (bytes < m_samples.back().bytes || msecs < m_samples.back().msecs))
        m_samples.clear();
    m_samples.push_back({msecs, bytes});
    // Keep one sample older than the window, so the window stays full.
    while (m_samples.size() > 2 && msecs - m_samples[1].msecs >= WindowMs)
        m_samples.pop_front();
}

std::optional<double> CTransferRate::BytesPerSecond() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    const std::int64_t span = last.msecs - first.msecs;
    // Spans under a second give no rate, so the first readings do not jump.
    if (span < 1000)
        return std::nullopt;
    return double(last.bytes - first.bytes) * 1000.0 / double(span);
}

QString FormatDuration(std::int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    // 3723 seconds gives h=1, m=2, s=3, so "1:02:03"; 42 gives "0:42".
    const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                                 static_cast<long long>(s));
    return QString::asprintf("%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
}

QString RateLine(std::optional<double> bytesPerSecond, std::int64_t remainingBytes)
{
    if (!bytesPerSecond)
        return {};
    const double rate = std::max(0.0, *bytesPerSecond);
    QString line = core::GetFormattedText(QStringLiteral("T_PageDownload_TransferRate"), {FormatSize("%.1f", rate)});
    // Rounded up, so 1 byte left at 2 B/s shows "0:01", not "0:00"; rates below 1 B/s give no
    // estimate.
    if (rate >= 1.0 && remainingBytes > 0) {
        const auto seconds = static_cast<std::int64_t>(std::ceil(double(remainingBytes) / rate));
        // Beyond four days an estimate says nothing.
        if (seconds < 4 * 24 * 3600)
            line += core::GetFormattedText(QStringLiteral("T_PageDownload_TimeLeft"), {FormatDuration(seconds)});
    }
    return line;
}

std::int64_t BytesStillToCome(const std::vector<protocol::CDownloadFile*>& files)
{
    std::int64_t remaining = 0;
    for (const protocol::CDownloadFile* file : files)
        if (file->ProcessingStep == protocol::StepDownloading || file->ProcessingStep == protocol::StepNone)
            remaining += std::max<std::int64_t>(0, file->FileSize - file->BytesDone);
    return remaining;
}

} // namespace dlm::ui
