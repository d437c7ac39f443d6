/*
 * Sends one HTTP GET or POST through libcurl and keeps the reply body in memory, up to a byte
 * limit. Send rejects anything but http or https, then runs up to `attempts` tries under one
 * overall deadline. Each try, in Attempt, builds a fresh easy and multi handle and drives them in
 * a poll loop that checks a stop event, an abort flag and the deadline. Close, called from another
 * thread, sets the abort flag and wakes that poll under m_lock. A successful try stores the body
 * in m_response. A failed try records why in m_failure, and most failures also print a line.
 */
#include "protocol/InternetRequest.h"

#include "core/Windows1252.h"
#include "platform/HttpTransfer.h"
#include "platform/TlsTrust.h"

#include <QStringList>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace dlm::protocol {

namespace {

// Deleters let unique_ptr free each libcurl handle on every return path of Attempt.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void reportInternetError(const QByteArray& message)
{
    // A diagnostic line, as the program has always written it.
    std::printf("Internet Error! %s\n", message.constData());
    std::fflush(stdout);
}

QString hostOf(const QByteArray& url)
{
    const QByteArray rest = url.mid(url.indexOf("://") + 3);
    return QString::fromUtf8(rest.left(rest.indexOf('/')));
}

// Only http and https, with a host; anything else never reaches the network.
bool isAcceptableUrl(const QByteArray& url)
{
    // The check uses libcurl's own URL parser, so it judges the address the same way the transfer
    // would.
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return false;
    bool acceptable = false;
    if (curl_url_set(handle, CURLUPART_URL, url.constData(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const QByteArray s = QByteArray(scheme).toLower();
            // The scheme is compared case-insensitively, and a parsed but empty host is refused.
            acceptable = (s == "http" || s == "https") && host[0] != '\0';
        }
        // Both strings are freed whether or not the second get succeeded.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return acceptable;
}

bool isHttps(const QByteArray& url)
{
    return url.left(8).toLower() == "https://";
}

QByteArray deadlineText(std::chrono::milliseconds deadline)
{
    // The deadline is shown in seconds with up to four significant digits: 1500 ms gives "1.5".
    return "no complete reply within " + QByteArray::number(double(deadline.count()) / 1000.0, 'g', 4)
        + " seconds";
}

} // namespace

CInternetRequest::~CInternetRequest()
{
    // Close wakes and aborts a transfer still running on another thread before the object goes
    // away.
    Close();
    m_response.clear();
}

int CInternetRequest::OnProgress(void* self, std::int64_t, std::int64_t, std::int64_t, std::int64_t)
{
    auto* request = static_cast<CInternetRequest*>(self);
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which is
    // how a stop event reaches a transfer that is in flight.
    if (request->m_abort.load() || (request->m_stop != nullptr && request->m_stop->isSet()))
        return 1;
    return 0;
}

std::size_t CInternetRequest::OnBody(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* request = static_cast<CInternetRequest*>(self);
    const std::size_t bytes = size * count;
    // With a limit of 1000, 900 bytes held and a 200-byte chunk arriving, 1100 exceeds the limit;
    // returning 0 makes libcurl fail the write, and the flag lets Attempt report the cause as a
    // reply that is too long.
    if (request->m_buffer.size() + qsizetype(bytes) > request->m_limits.maxBytes) {
        request->m_bodyTooLong = true;
        return 0;  // fails the transfer
    }
    request->m_buffer.append(data, qsizetype(bytes));
    return bytes;
}

int CInternetRequest::Send(const QString& agent, const QString& url, int verb, const QString& extraHeaders,
                           const QByteArray* body, int attempts, const core::ManualEvent* stop)
{
    const QByteArray encodedUrl = url.toUtf8();
    m_failure = {};
    if (!isAcceptableUrl(encodedUrl)) {
        m_failure = {core::FailureKind::Refused, QStringLiteral("not an http or https address")};
        return 0;
    }
    // The previous reply is dropped before any network attempt is made.
    m_response.clear();
    if (stop != nullptr && stop->isSet()) {
        m_failure = {core::FailureKind::Cancelled, QStringLiteral("the request was cancelled")};
        return 0;
    }
    // A POST without a body returns 0 with m_failure left empty.
    if (verb == VerbPost && body == nullptr)
        return 0;
    // A single deadline covers all attempts together, not each attempt.
    const Clock::time_point deadline = Clock::now() + m_limits.deadline;
    // With attempts below 1, no attempt runs and 0 is returned.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const AttemptResult result = Attempt(encodedUrl, agent, verb, extraHeaders, body, stop, deadline);
        if (result == AttemptResult::Succeeded) {
            m_failure = {};
            return 1;
        }
        // The failed attempt has said why; no new one starts after the deadline.
        if (result == AttemptResult::Final || (stop != nullptr && stop->isSet()) || Clock::now() >= deadline)
            return 0;
    }
    return 0;
}

CInternetRequest::AttemptResult CInternetRequest::Attempt(const QByteArray& url, const QString& agent, int verb,
                                                          const QString& extraHeaders, const QByteArray* body,
                                                          const core::ManualEvent* stop,
                                                          Clock::time_point deadline)
{
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        Report(core::FailureKind::Connection, "cannot create a transfer");
        return AttemptResult::Failed;
    }
    // m_stop is set for the duration of the transfer so that OnProgress can see the caller's stop
    // event.
    m_buffer.clear();
    m_bodyTooLong = false;
    m_stop = stop;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // Once the list is non-empty, curl_slist_append returns the same head, so ownership is
    // released before reset to avoid freeing the list it just grew; on a null return the header is
    // dropped and the list is kept.
    auto addHeader = [&headers](const QByteArray& line) {
        if (curl_slist* grown = curl_slist_append(headers.get(), line.constData())) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    addHeader("Accept: */*");
    // Always from the server, never from a cache on the way.
    addHeader("Cache-Control: no-cache");
    addHeader("Pragma: no-cache");
    if (verb == VerbPost)
        addHeader("Content-Type: application/x-www-form-urlencoded");
    // Caller headers are separated by CRLF, and empty lines are skipped.
    for (const QString& line : extraHeaders.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        addHeader(line.toLatin1());

    const QByteArray agentBytes = agent.toLatin1();
    // The error buffer lives on this stack frame, which lasts until the transfer is finished and
    // removed.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    // HTTP/1.1 also over https, where libcurl would otherwise offer HTTP/2.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agentBytes.constData());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(ConnectTimeoutMs));
    // A server that stalls or only drips cannot hold a task for ever.
    platform::ApplyLowSpeedLimit(handle);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, long(MaxConnectionsPerServer));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, long(MaxRedirects));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // What came over TLS is never taken from a plain-http redirect: the
    // server's answers decide what is downloaded and run.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
    platform::ApplyTlsTrust(handle);
    // NOSIGNAL keeps libcurl from using signals, which matters when transfers run on worker
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A length announced over the limit fails before any body byte arrives.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_limits.maxBytes));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CInternetRequest::OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    // Progress must be enabled, or libcurl never calls OnProgress.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CInternetRequest::OnProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    if (verb == VerbPost) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl reads the caller's body in place, so that body must outlive the attempt.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, long(MaxConnectionsPerServer));
    curl_multi_add_handle(multi.get(), handle);

    {
        // m_multi is published under the lock so that Close can wake this poll; m_abort starts
        // false for each attempt.
        std::lock_guard guard(m_lock);
        m_multi = multi.get();
        m_abort = false;
    }
    auto stopRequested = [&] { return m_abort.load() || (stop != nullptr && stop->isSet()); };
    bool aborted = false;
    bool overDeadline = false;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (running == 0)
            break;
        if (stopRequested()) {
            aborted = true;
            break;
        }
        // The time left decides both the deadline exit and the poll timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            aborted = overDeadline = true;
            break;
        }
        // Close wakes this poll at once; the time-out bounds the stop-event
        // and deadline checks.
        curl_multi_poll(multi.get(), nullptr, 0, int(std::min<std::int64_t>(left.count(), 100)), nullptr);
    }
    // An aborted loop keeps CURLE_ABORTED_BY_CALLBACK, because no completion message is read.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    if (!aborted) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                code = message->data.result;
    }
    {
        std::lock_guard guard(m_lock);
        // m_multi is cleared before the handles are freed, so a later Close finds nothing to wake.
        m_multi = nullptr;
    }
    long status = 0;
    // The status is read before the handle is removed; it stays 0 when no response arrived.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi.get(), handle);
    m_stop = nullptr;

    if (code != CURLE_OK) {
        const bool bodyStarted = !m_buffer.isEmpty();
        m_buffer.clear();
        // A reply that is too long and a passed deadline return Final, which ends Send's loop
        // without another try.
        if (m_bodyTooLong || code == CURLE_FILESIZE_EXCEEDED) {
            // The same server would send the same reply again.
            Report(core::FailureKind::Connection, "the reply is too long");
            return AttemptResult::Final;
        }
        if (overDeadline) {
            Report(core::FailureKind::Connection, deadlineText(m_limits.deadline));
            return AttemptResult::Final;
        }
        // Failed lets Send try again unless the stop event or the deadline ends its loop.
        if (aborted || code == CURLE_ABORTED_BY_CALLBACK)
            Report(core::FailureKind::Cancelled, "the request was cancelled");
        else
            Report(core::FailureKind::Connection, platform::DescribeTransferFailure(handle, code, errorText, bodyStarted));
        return AttemptResult::Failed;
    }
    // Codes 200 to 399 inclusive are accepted; 404 or 500 fail the attempt and may be retried.
    if (status < 200 || status > 399) {
        m_buffer.clear();
        // No line on standard output: the server answered, only not with the document.
        m_failure = {core::FailureKind::Http,
                     QStringLiteral("HTTP status %1 from %2").arg(status).arg(hostOf(url))};
        return AttemptResult::Failed;
    }
    // The body is kept only on success; every failure path has already cleared the buffer.
    m_response = m_buffer;
    m_buffer.clear();
    return AttemptResult::Succeeded;
}

void CInternetRequest::Report(core::FailureKind kind, const QByteArray& message)
{
    reportInternetError(message);
    m_failure = {kind, QString::fromUtf8(message)};
}

QString CInternetRequest::GetResponseText() const
{
    if (m_response.isEmpty())
        return {};
    // The reply bytes are decoded as Windows-1252; an empty reply gives an empty string.
    return core::FromWindows1252(m_response);
}

// Returns 1 with a copy of the body, or 0 with empty bytes when there is no body, including an
// empty successful reply.
int CInternetRequest::GetResponseBytes(QByteArray& bytes) const
{
    bytes.clear();
    if (m_response.isEmpty())
        return 0;
    bytes = m_response;
    return 1;
}

bool CInternetRequest::InProgress() const
{
    // The lock is needed because Attempt sets and clears m_multi on the thread running the
    // transfer.
    std::lock_guard guard(m_lock);
    return m_multi != nullptr;
}

void CInternetRequest::Close()
{
    std::lock_guard guard(m_lock);
    // With no transfer running, Close does nothing.
    if (m_multi == nullptr)
        return;
    m_abort = true;
    // curl_multi_wakeup interrupts curl_multi_poll at once, and the loop then sees m_abort and
    // leaves.
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

} // namespace dlm::protocol
