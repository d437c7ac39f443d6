// One HTTP request with retries, its whole response body collected in memory.
// Blocking; used from a pool thread. Another thread may call Close at any time
// to abort the attempt in progress.
#pragma once

#include "core/Failure.h"
#include "core/WorkerPool.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace dlm::protocol {

// The agent string every server task sends.
inline constexpr char DownloaderAgent[] = "TolvenarDownloadManager";

class CInternetRequest {
public:
    enum Verb : int { VerbPost = 0, VerbGet = 1 };

    // Replies are small documents, pictures and load numbers; a longer body
    // fails the request instead of filling memory.
    static constexpr qsizetype MaxResponseBytes = 16 * 1024 * 1024;
    // A server that only drips its reply, or never sends its headers, would
    // otherwise hold a task for as long as it likes: one Send ends here,
    // whatever its attempts have got so far.
    static constexpr std::chrono::milliseconds DefaultDeadline{60000};
    static constexpr int ConnectTimeoutMs = 8000;
    static constexpr int MaxConnectionsPerServer = 50;
    static constexpr int MaxRedirects = 5;

    // What one Send may take, all its attempts together.
    struct Limits {
        std::chrono::milliseconds deadline;
        qsizetype maxBytes;
    };

    CInternetRequest() = default;
    ~CInternetRequest();
    CInternetRequest(const CInternetRequest&) = delete;
    CInternetRequest& operator=(const CInternetRequest&) = delete;

    // Limits of the following Sends (DefaultDeadline and MaxResponseBytes
    // until set). Not while a Send runs.
    void SetLimits(const Limits& limits) { m_limits = limits; }

    // 1 when an attempt got a final status from 200 to 399 (its body is then
    // the response, possibly empty); 0 otherwise, the response then empty.
    // An unparsable URL or one that is not http/https gives 0 at once and
    // leaves the response as it was. A POST needs a body. `stop` is checked
    // before the first attempt, after each failed one and while one runs.
    // No attempt starts or goes on after the deadline, and a body over the
    // byte limit ends the Send without another attempt.
    int Send(const QString& agent, const QString& url, int verb, const QString& extraHeaders,
             const QByteArray* body, int attempts, const core::ManualEvent* stop);

    // The response bytes read as Windows-1252 text.
    QString GetResponseText() const;
    // 1 and a copy of the response when there is one; 0 and an empty array otherwise.
    int GetResponseBytes(QByteArray& bytes) const;
    const QByteArray& Response() const { return m_response; }
    // Why the last Send gave 0, in libcurl's words or the HTTP status and
    // host; no failure after a Send that gave 1.
    const core::SFailure& LastFailure() const { return m_failure; }

    // Aborts the attempt in progress (within a fraction of a second); does
    // nothing when idle. Safe from any thread: it only marks and wakes the
    // transfer, the sending thread releases its own handles.
    void Close();
    // True while an attempt's transfer runs (for diagnostics and tests).
    bool InProgress() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class AttemptResult { Succeeded, Failed, Final };
    AttemptResult Attempt(const QByteArray& url, const QString& agent, int verb,
                          const QString& extraHeaders, const QByteArray* body,
                          const core::ManualEvent* stop, Clock::time_point deadline);
    static int OnProgress(void* self, std::int64_t, std::int64_t, std::int64_t, std::int64_t);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    // The attempt's failure: its line on standard output, and LastFailure.
    void Report(core::FailureKind kind, const QByteArray& message);

    Limits m_limits{DefaultDeadline, MaxResponseBytes};
    mutable std::mutex m_lock;             // serialises Close against the start and end of an attempt
    void* m_multi = nullptr;        // the running attempt's multi handle, under m_lock
    std::atomic<bool> m_abort{false};
    const core::ManualEvent* m_stop = nullptr;
    QByteArray m_buffer;            // body of the attempt in progress
    bool m_bodyTooLong = false;
    QByteArray m_response;
    core::SFailure m_failure;
};

} // namespace dlm::protocol
