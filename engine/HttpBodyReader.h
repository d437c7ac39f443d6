// One HTTP GET on its own libcurl easy handle, read by pulling: the caller
// asks for buffered body bytes and consumes them, so a paused transfer simply
// stops reading (the connection stays open) and Wakeup() from any thread
// makes a waiting call return at once.
#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dlm::engine {

// A request for a file's bytes from `begin` on: with an offset pattern its
// "%s" (taken literally, nothing else in it means something) becomes the
// decimal offset appended to the URL; otherwise a Range header up to `end`
// (exclusive; 0 runs to the end of the file), If-Range with a validator.
struct SRangeRequest {
    QByteArray url;
    QList<QByteArray> headers;
};
SRangeRequest RangeRequest(const QByteArray& url, const QString& offsetPattern, std::int64_t begin,
                           std::int64_t end, const QByteArray& ifRange);

class CHttpBodyReader {
public:
    enum class Wait {
        Data,     // body bytes are buffered
        End,      // the body has ended (cleanly or by a dropped connection)
        Aborted,  // the abort flag was raised
        Failed,   // transport error or no data for too long
    };

    struct Response {
        int status = 0;
        std::int64_t contentLength = -1;  // -1: not sent
        std::int64_t rangeStart = -1;     // from Content-Range, -1 when absent
        std::int64_t rangeEnd = -1;
        std::int64_t rangeTotal = -1;
        QByteArray reason;                // the status line's reason phrase, as sent
        QByteArray etag;                  // validators, as sent; empty when absent
        QByteArray lastModified;
        bool acceptsRanges = false;       // "Accept-Ranges: bytes"
        QByteArray retryAfter;            // as sent; empty when absent
    };

    // `share` is a libcurl share handle (CURLSH*) the request uses, or null;
    // it must outlive the request.
    explicit CHttpBodyReader(const std::atomic<bool>* abortFlag, void* share = nullptr);
    ~CHttpBodyReader();
    CHttpBodyReader(const CHttpBodyReader&) = delete;
    CHttpBodyReader& operator=(const CHttpBodyReader&) = delete;

    bool IsValid() const;
    // Sends GET `url` with the extra header lines; any earlier request on this
    // handle is dropped. Then waits for the final response's headers.
    Wait Start(const QByteArray& url, const QList<QByteArray>& headers);
    const Response& GetResponse() const { return m_response; }
    QByteArray ErrorText() const;
    // The failed request in words for a person, naming the server by
    // `origin` ("host:port"), and what kind of failure it was.
    core::SFailure Failure(const QString& origin) const;
    // The URL the last answer came from, after redirects; empty before one.
    QString EffectiveUrl() const;

    // Waits until at least `want` bytes are buffered, the body ends, or at
    // least `minimum` bytes are buffered and the connection is idle.
    Wait Fill(std::size_t want, std::size_t minimum);
    std::uint8_t* Data() { return m_buffer.get() + m_begin; }
    std::size_t Size() const { return m_end - m_begin; }
    void Consume(std::size_t count);
    // Receives what has arrived without waiting. The bytes from Data() stay
    // where they are (new ones are only appended or left with curl), so
    // another thread may read them meanwhile.
    void Prefetch();
    bool IsDone() const { return m_done; }
    // Whether the body ended because the connection broke rather than cleanly.
    bool EndedEarly() const { return m_done && m_result != 0; }

    // Thread-safe: makes a blocked Start or Fill look at the abort flag.
    void Wakeup();

    // For a request taken up again by another transfer.
    void SetAbortFlag(const std::atomic<bool>* abortFlag) { m_abort = abortFlag; }
    // "scheme://host:port" of the last Start, as OriginOf gives it.
    const QByteArray& Origin() const { return m_origin; }
    static QByteArray OriginOf(const QByteArray& url);
    // The wait a Retry-After value asks for (seconds, or an HTTP date seen
    // from `now`), at most `cap` seconds; -1 for an absent or unreadable one.
    static int RetryAfterSeconds(const QByteArray& value, const QDateTime& now, int cap);
    // Whether the last transfer ended cleanly, leaving its connection open
    // for another request.
    bool CanBeReused() const;
    // Lets go of the finished transfer and of the receive buffer, keeping
    // the connection; the next Start goes on over it.
    void Park();

    static constexpr std::int64_t IdleTimeoutMs = 60000;

private:
    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    void Drive(int pollMs, bool& active);
    void Compact();

    const std::atomic<bool>* m_abort;
    void* m_easy = nullptr;   // CURL*
    void* m_multi = nullptr;  // CURLM*
    void* m_headerList = nullptr;
    bool m_attached = false;
    bool m_paused = false;
    bool m_pinned = false;  // no compaction while a prefetch runs
    bool m_bodyStarted = false;
    bool m_done = false;
    int m_result = 0;  // CURLcode once done
    QByteArray m_origin;
    char m_errorBuffer[256] = {};
    Response m_response;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

} // namespace dlm::engine
