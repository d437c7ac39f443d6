/*
 * Reads one HTTP body at a time through a libcurl easy handle driven by its own multi handle,
 * handing the bytes to the caller from a fixed receive buffer. Start attaches a request and waits
 * for the first body byte or the transfer's end, then records the status and length next to the
 * range, validator and Retry-After headers that OnHeader collected. Fill waits until enough bytes
 * are buffered, Consume releases them, and Park detaches a finished request so its connection can
 * serve the next one. When the buffer is full OnWrite pauses curl, and Fill or Consume resume it
 * once there is room; an abort flag and an idle timeout end every wait.
 */
#include "engine/HttpBodyReader.h"

#include "engine/FailureText.h"
#include "engine/SideTable.h"
#include "platform/HttpTransfer.h"
#include "platform/LocalFile.h"
#include "platform/TlsTrust.h"

#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace dlm::engine {

SRangeRequest RangeRequest(const QByteArray& url, const QString& offsetPattern, std::int64_t begin,
                           std::int64_t end, const QByteArray& ifRange)
{
    SRangeRequest request{url, {}};
    // The offset travels in the URL itself, so neither Range nor If-Range is sent and `end` is
    // ignored: a pattern "?start=%s" with begin 1000 appends "?start=1000".
    if (!offsetPattern.isEmpty()) {
        QString pattern = offsetPattern;
        request.url += pattern.replace(QLatin1String("%s"), QString::number(begin)).toUtf8();
        return request;
    }
    // `end` is exclusive: begin 0 and end 500 ask for "bytes=0-499", while an end of 0 or less
    // leaves the range open to the end of the file.
    request.headers << QByteArray("Range: bytes=") + QByteArray::number(qint64(begin)) + '-'
            + (end > 0 ? QByteArray::number(qint64(end - 1)) : QByteArray());
    // With If-Range a server whose copy no longer matches the validator answers with the whole
    // file instead of the range.
    if (!ifRange.isEmpty())
        request.headers << QByteArray("If-Range: ") + ifRange;
    return request;
}
namespace {

// Room for one read step of the transfer (128 KiB) and two deliveries of
// curl's receive buffer: enough to keep the connection busy while a step is
// handled, and no more, since five transfers run at once.
constexpr std::size_t BufferCapacity = 256u << 10;
// Unread bytes are moved to the front only when few: moving much would cost
// more than letting curl hold its data for a moment.
constexpr std::size_t CompactLimit = 128u << 10;
constexpr long CurlReceiveBuffer = 64 * 1024;

CURL* easyOf(void* p) { return static_cast<CURL*>(p); }
CURLM* multiOf(void* p) { return static_cast<CURLM*>(p); }

// A steady clock, so the idle timeouts do not jump when the wall clock is set.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Only the data's letters are folded to lower case, so `prefix` must already be lower case.
bool startsWithNoCase(const char* data, std::size_t length, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (length < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

// When either init fails no option is set; IsValid then reports false and Start fails at once.
CHttpBodyReader::CHttpBodyReader(const std::atomic<bool>* abortFlag, void* share) : m_abort(abortFlag)
{
    m_easy = curl_easy_init();
    m_multi = curl_multi_init();
    if (!m_easy || !m_multi)
        return;
    CURL* easy = easyOf(m_easy);
    if (share)
        curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // HTTP/1.1 also over https, where libcurl would otherwise offer HTTP/2.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Up to ten redirects, to http and https targets only; a redirect to another scheme ends the
    // transfer with CURLE_UNSUPPORTED_PROTOCOL, which Failure reports as kind Refused.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An https mirror is checked against the same authorities as the server.
    platform::ApplyTlsTrust(easy);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "DownloadManager");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    // A mirror that stalls or only drips fails the transfer, so another
    // attempt (or mirror) can take over.
    platform::ApplyLowSpeedLimit(easy);
    // libcurl then uses no signals, as it must when transfers run on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Bounds each OnWrite delivery at 64 KiB; Consume resumes a paused transfer only once that
    // much room is free at the buffer's end, or after compacting.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, CurlReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CHttpBodyReader::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CHttpBodyReader::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // m_errorBuffer is cleared at each Start, so ErrorText never shows words left by an earlier
    // request.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorBuffer);
}

// The easy handle leaves the multi handle before either is cleaned up, and the header list is
// freed only once no handle can use it.
CHttpBodyReader::~CHttpBodyReader()
{
    if (m_attached)
        curl_multi_remove_handle(multiOf(m_multi), easyOf(m_easy));
    if (m_easy)
        curl_easy_cleanup(easyOf(m_easy));
    if (m_multi)
        curl_multi_cleanup(multiOf(m_multi));
    curl_slist_free_all(static_cast<curl_slist*>(m_headerList));
}

bool CHttpBodyReader::IsValid() const
{
    return m_easy && m_multi;
}

QByteArray CHttpBodyReader::OriginOf(const QByteArray& url)
{
    const QUrl parsed(QString::fromUtf8(url));
    const QString scheme = parsed.scheme().toLower();
    return (scheme + QLatin1String("://") + parsed.host(QUrl::FullyEncoded).toLower() + QLatin1Char(':')
            + QString::number(parsed.port(scheme == QLatin1String("https") ? 443 : 80)))
        .toUtf8();
}

// Only a request that ended without error and without bytes held back by a pause leaves its
// connection fit for another request.
bool CHttpBodyReader::CanBeReused() const
{
    return m_attached && m_done && m_result == CURLE_OK && !m_paused;
}

// After Park the reader watches no abort flag and holds no buffer; the next Start allocates a
// fresh buffer.
void CHttpBodyReader::Park()
{
    if (m_attached) {
        // The connection stays in the multi handle's cache for the next request.
        curl_multi_remove_handle(multiOf(m_multi), easyOf(m_easy));
        m_attached = false;
    }
    m_abort = nullptr;
    m_buffer.reset();  // an idle request holds no receive buffer
    m_begin = m_end = 0;
}

QByteArray CHttpBodyReader::ErrorText() const
{
    return platform::DescribeTransferFailure(easyOf(m_easy), CURLcode(m_result), m_errorBuffer, m_bodyStarted);
}

core::SFailure CHttpBodyReader::Failure(const QString& origin) const
{
    using core::FailureKind;
    CURL* easy = easyOf(m_easy);
    const CURLcode code = CURLcode(m_result);
    if (!easy)
        return {FailureKind::Connection, QStringLiteral("no transfer could be set up for %1").arg(origin)};
    // The system error separates a refused connection from other connect failures; with no system
    // error the general text below is used.
    if (code == CURLE_COULDNT_CONNECT) {
        // libcurl's own words say only that it could not connect; the
        // system's say why.
        long systemError = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &systemError);
        if (systemError == ECONNREFUSED)
            return {FailureKind::Connection, QStringLiteral("Connection refused by %1").arg(origin)};
        if (systemError != 0)
            return {FailureKind::Connection, QStringLiteral("cannot connect to %1: %2")
                                                 .arg(origin, platform::SystemErrorText(int(systemError)))};
    }
    const QString text = OneLine(ErrorText());
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return {FailureKind::Connection, text};  // libcurl's words name the host
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {FailureKind::Refused, text + QStringLiteral(" from ") + origin};
    case CURLE_TOO_MANY_REDIRECTS:
        return {FailureKind::Http, text + QStringLiteral(" from ") + origin};
    default:
        break;
    }
    // A failure before any body byte is the server's (kind Http) when libcurl ran out of memory or
    // the headers reached CURL_MAX_HTTP_HEADER; anything else is a connection failure.
    long headerBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    // An answer whose headers libcurl would not take is the server's doing.
    const bool headerLimit = !m_bodyStarted && (code == CURLE_OUT_OF_MEMORY || headerBytes >= CURL_MAX_HTTP_HEADER);
    return {headerLimit ? FailureKind::Http : FailureKind::Connection, text + QStringLiteral(" from ") + origin};
}

QString CHttpBodyReader::EffectiveUrl() const
{
    char* url = nullptr;
    if (!m_easy || curl_easy_getinfo(easyOf(m_easy), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return QString();
    return QString::fromUtf8(url);
}

// When the delivery does not fit behind m_end, the unread bytes are moved to the front if there
// are at most 128 KiB of them and Prefetch has not pinned the buffer. Example: begin 200 KiB, end
// 250 KiB and 16 KiB arriving need 266 KiB; the 50 KiB unread move to the front and the delivery
// then fits. If it still does not fit the whole delivery is refused with a pause, and curl hands
// the same bytes again once resumed.
std::size_t CHttpBodyReader::OnWrite(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* reader = static_cast<CHttpBodyReader*>(self);
    const std::size_t length = size * count;
    reader->m_bodyStarted = true;
    if (reader->m_end + length > BufferCapacity) {
        if (!reader->m_pinned && reader->Size() <= CompactLimit)
            reader->Compact();
        if (reader->m_end + length > BufferCapacity) {
            reader->m_paused = true;  // curl keeps the bytes until we continue
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    std::memcpy(reader->m_buffer.get() + reader->m_end, data, length);
    reader->m_end += length;
    return length;
}

std::size_t CHttpBodyReader::OnHeader(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* reader = static_cast<CHttpBodyReader*>(self);
    const std::size_t length = size * count;
    // Each status line clears the fields, so only the headers of the final response are kept.
    if (startsWithNoCase(data, length, "http/")) {
        // A new response (after a redirect or an interim answer).
        reader->m_response.rangeStart = reader->m_response.rangeEnd = reader->m_response.rangeTotal = -1;
        reader->m_response.etag.clear();
        reader->m_response.lastModified.clear();
        reader->m_response.acceptsRanges = false;
        reader->m_response.retryAfter.clear();
        // "HTTP/1.1 404 Not Found": what follows the version and the code.
        const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
        const qsizetype code = line.indexOf(' ');
        const qsizetype reason = code < 0 ? -1 : line.indexOf(' ', code + 1);
        // Whatever follows the second space is the reason; "HTTP/2 200" has no second space and
        // gives an empty reason.
        reader->m_response.reason = reason < 0 ? QByteArray() : line.mid(reason + 1).trimmed();
    } else if (startsWithNoCase(data, length, "etag:")) {
        // One with control characters is taken for none: it is never sent back.
        const QByteArray etag = QByteArray(data + 5, qsizetype(length - 5)).trimmed();
        reader->m_response.etag = IsSendableValidator(etag) ? etag : QByteArray();
    } else if (startsWithNoCase(data, length, "accept-ranges:")) {
        reader->m_response.acceptsRanges = QByteArray(data + 14, qsizetype(length - 14)).trimmed().toLower() == "bytes";
    } else if (startsWithNoCase(data, length, "retry-after:")) {
        reader->m_response.retryAfter = QByteArray(data + 12, qsizetype(length - 12)).trimmed();
    } else if (startsWithNoCase(data, length, "last-modified:")) {
        const QByteArray date = QByteArray(data + 14, qsizetype(length - 14)).trimmed();
        reader->m_response.lastModified = IsSendableValidator(date) ? date : QByteArray();
    } else if (startsWithNoCase(data, length, "content-range:")) {
        const std::string line(data + 14, length - 14);
        long long first = -1, last = -1, total = -1;
        if (std::sscanf(line.c_str(), " bytes %lld-%lld/%lld", &first, &last, &total) == 3) {
            reader->m_response.rangeStart = first;
            reader->m_response.rangeEnd = last;
            reader->m_response.rangeTotal = total;
        }
    }
    // Returning less than the full length would make libcurl abort the transfer.
    return length;
}

void CHttpBodyReader::Compact()
{
    if (m_begin == 0)
        return;
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
}

// When pollMs is positive and the transfer is neither done nor paused, waits up to pollMs for
// socket events, and `active` reports whether any arrived; without that wait `active` stays true,
// so the caller never counts the round as idle.
void CHttpBodyReader::Drive(int pollMs, bool& active)
{
    int running = 0;
    curl_multi_perform(multiOf(m_multi), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multiOf(m_multi), &left)) {
        if (message->msg == CURLMSG_DONE) {
            m_done = true;
            m_result = int(message->data.result);
        }
    }
    active = true;
    if (pollMs > 0 && !m_done && !m_paused) {
        int events = 0;
        curl_multi_poll(multiOf(m_multi), nullptr, 0, pollMs, &events);
        active = events > 0;
    }
}

// Detaches any earlier request and resets every per-request field before the new one is attached.
// The loop alternates a non-blocking step with a poll of up to 100 ms, and fails with
// CURLE_OPERATION_TIMEDOUT after IdleTimeoutMs without socket events. An HTTP error status still
// returns Data; judging the status is left to the caller.
CHttpBodyReader::Wait CHttpBodyReader::Start(const QByteArray& url, const QList<QByteArray>& headers)
{
    if (!IsValid())
        return Wait::Failed;
    CURL* easy = easyOf(m_easy);
    if (m_attached) {
        curl_multi_remove_handle(multiOf(m_multi), easy);
        m_attached = false;
    }
    m_paused = m_bodyStarted = m_done = false;
    m_result = 0;
    m_errorBuffer[0] = 0;
    m_response = Response();
    m_begin = m_end = 0;
    m_origin = OriginOf(url);
    if (!m_buffer) {
        // Not zero-filled: pages become resident only once data arrives.
        m_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(BufferCapacity);
    }
    // The previous list is freed only here, while the handle is detached, because libcurl reads
    // the list for as long as a transfer runs.
    curl_slist_free_all(static_cast<curl_slist*>(m_headerList));
    curl_slist* list = nullptr;
    for (const QByteArray& header : headers)
        list = curl_slist_append(list, header.constData());
    m_headerList = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    if (curl_multi_add_handle(multiOf(m_multi), easy) != CURLM_OK)
        return Wait::Failed;
    m_attached = true;

    std::int64_t lastActivity = nowMs();
    for (;;) {
        if (m_abort && m_abort->load())
            return Wait::Aborted;
        bool active = false;
        Drive(0, active);
        if (m_bodyStarted || m_done)
            break;
        Drive(100, active);
        if (m_bodyStarted || m_done)
            break;
        if (active) {
            lastActivity = nowMs();
        } else if (nowMs() - lastActivity > IdleTimeoutMs) {
            m_result = CURLE_OPERATION_TIMEDOUT;
            return Wait::Failed;
        }
    }
    // A transfer that failed before any body byte (a refused redirect, a
    // header limit) has no response to judge, whatever status came before.
    if (m_done && m_result != CURLE_OK && !m_bodyStarted)
        return Wait::Failed;
    // CURLINFO_CONTENT_LENGTH_DOWNLOAD_T gives -1 when the length is unknown.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    m_response.status = int(status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    m_response.contentLength = length;
    return Wait::Data;
}

// Returns Data once `want` bytes are buffered, once the buffer is full and curl is paused, or once
// the transfer has ended with bytes left; End when it has ended with none. With at least `minimum`
// bytes (and at least one) it also returns early when a round brings nothing new: with want 128
// KiB, minimum 1 and 40 KiB buffered, an idle 50 ms poll returns Data with the 40 KiB.
CHttpBodyReader::Wait CHttpBodyReader::Fill(std::size_t want, std::size_t minimum)
{
    if (!m_attached)
        return Wait::Failed;
    std::int64_t lastActivity = nowMs();
    bool idle = false;
    for (;;) {
        if (m_abort && m_abort->load())
            return Wait::Aborted;
        // A paused transfer with fewer than `minimum` bytes would never reach it, so room is made
        // and curl is resumed.
        if (m_paused && Size() < minimum) {
            // Held back with too little to hand out: make room, go on.
            Compact();
            m_paused = false;
            curl_easy_pause(easyOf(m_easy), CURLPAUSE_CONT);
        }
        const std::size_t before = Size();
        bool active = false;
        if (!m_done && !m_paused)
            Drive(0, active);
        if (Size() >= want || m_paused)
            return Wait::Data;
        if (m_done)
            return Size() > 0 ? Wait::Data : Wait::End;
        if (Size() >= minimum && Size() > 0 && (idle || Size() == before))
            return Wait::Data;  // nothing more arrives right now
        int events = 0;
        curl_multi_poll(multiOf(m_multi), nullptr, 0, 50, &events);
        idle = events == 0;
        if (!idle || Size() != before) {
            lastActivity = nowMs();
        } else if (nowMs() - lastActivity > IdleTimeoutMs) {
            m_result = CURLE_OPERATION_TIMEDOUT;  // so the failure says why
            return Wait::Failed;
        }
    }
}

// Consuming more than is buffered is clamped; an emptied buffer restarts at offset 0, so later
// deliveries get the whole capacity. A paused transfer resumes when at least 64 KiB are free
// behind m_end, or when at most 128 KiB are unread, compacting first if the free tail is short.
void CHttpBodyReader::Consume(std::size_t count)
{
    m_begin += std::min(count, Size());
    if (m_begin == m_end)
        m_begin = m_end = 0;
    if (m_paused && (BufferCapacity - m_end >= std::size_t(CurlReceiveBuffer) || Size() <= CompactLimit)) {
        if (BufferCapacity - m_end < std::size_t(CurlReceiveBuffer))
            Compact();
        m_paused = false;
        curl_easy_pause(easyOf(m_easy), CURLPAUSE_CONT);  // may deliver bytes at once
    }
}

// One non-blocking step that takes whatever curl has ready; the pin keeps OnWrite from moving
// unread bytes meanwhile.
void CHttpBodyReader::Prefetch()
{
    if (!m_attached || m_done || m_paused)
        return;
    m_pinned = true;
    bool active = false;
    Drive(0, active);
    m_pinned = false;
}

// Ends a curl_multi_poll running in Start or Fill early, so an abort flag set from another thread
// is seen without waiting out the poll.
void CHttpBodyReader::Wakeup()
{
    if (m_multi)
        curl_multi_wakeup(multiOf(m_multi));
}

// A number of seconds is capped: "120" with cap 60 gives 60, and a negative number gives -1. A
// date is read in the C locale as UTC; a date already past gives 0, and a value that is neither a
// number nor such a date gives -1.
int CHttpBodyReader::RetryAfterSeconds(const QByteArray& value, const QDateTime& now, int cap)
{
    if (value.isEmpty())
        return -1;
    bool number = false;
    const qlonglong seconds = value.toLongLong(&number);
    if (number)
        return seconds < 0 ? -1 : int(std::min<qlonglong>(seconds, cap));
    // An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT" (English names whatever
    // the locale); one already past asks for no wait.
    QDateTime at = QLocale::c().toDateTime(QString::fromLatin1(value), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    at.setTimeZone(QTimeZone::utc());
    if (!at.isValid())
        return -1;
    return int(std::clamp<qint64>(now.secsTo(at), 0, cap));
}

} // namespace dlm::engine
