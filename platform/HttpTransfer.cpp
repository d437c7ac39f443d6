/*
 * Keeps the process-wide low-speed limit in two atomics, applies it to libcurl handles, and turns
 * a finished transfer's CURLcode into a sentence. DescribeTransferFailure reads the redirect
 * count, header size, final URL and connect time from the handle to pick a specific text, falling
 * back to libcurl's error buffer and then to its generic text.
 */
#include "platform/HttpTransfer.h"

#include <atomic>

namespace dlm::platform {
namespace {

// These start at the struct's defaults, 1024 bytes in 60 seconds.
std::atomic<int> g_lowSpeedBytes{LowSpeedLimit().bytes};
std::atomic<int> g_lowSpeedSeconds{LowSpeedLimit().seconds};

// The scheme of a URL, only as far as it is made of scheme characters.
QByteArray schemeOf(const char* url)
{
    QByteArray scheme;
    for (const char* p = url; p && *p && *p != ':' && scheme.size() < 16; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+'
              || c == '-' || c == '.'))
            return QByteArray("?");
        scheme += c;
    }
    return scheme.isEmpty() ? QByteArray("?") : scheme.toLower();
}

} // namespace

LowSpeedLimit GetLowSpeedLimit()
{
    return LowSpeedLimit{g_lowSpeedBytes.load(), g_lowSpeedSeconds.load()};
}

void SetLowSpeedLimit(LowSpeedLimit limit)
{
    g_lowSpeedBytes = limit.bytes;
    g_lowSpeedSeconds = limit.seconds;
}

void ApplyLowSpeedLimit(CURL* easy)
{
    // libcurl measures a rate: below bytes/seconds for the whole time.
    const LowSpeedLimit limit = GetLowSpeedLimit();
    // Rounded up so the rate never allows fewer bytes than asked: 1024 bytes over 60 seconds gives
    // (1024+59)/60 = 18 bytes per second.
    const long rate = (long(limit.bytes) + limit.seconds - 1) / limit.seconds;
    // A rate of 0 could never be undercut, so at least 1 byte per second is set.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, rate > 0 ? rate : 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(limit.seconds));
}

QByteArray DescribeTransferFailure(CURL* easy, CURLcode code, const char* errorBuffer, bool bodyStarted)
{
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    long headerBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (redirects > 0) {
            char* url = nullptr;
            curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
            // After a redirect, the effective URL is the one libcurl refused, so its scheme names
            // the cause.
            const QByteArray scheme = schemeOf(url);
            // Plain http is refused only after https, where a transfer must stay.
            if (scheme == "http")
                return "redirect from https to plain http refused";
            return "redirect to the refused scheme \"" + scheme + "\" (only http and https are followed)";
        }
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        return "redirect loop: still redirected after " + QByteArray::number(qlonglong(redirects)) + " redirects";
    case CURLE_OUT_OF_MEMORY:
        // libcurl refuses a single header line over its limit this way.
        if (!bodyStarted)
            return "a header line of the reply exceeds the header limit";
        break;
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        // A connect time above 0 means a connection stood, so the timeout is read as the low-speed
        // check.
        if (connected > 0) {
            const LowSpeedLimit limit = GetLowSpeedLimit();
            return "too slow: fewer than " + QByteArray::number(limit.bytes) + " bytes in "
                + QByteArray::number(limit.seconds) + " seconds";
        }
        break;
    }
    default:
        if (!bodyStarted && headerBytes >= CURL_MAX_HTTP_HEADER)
            return "the headers of the reply exceed the header limit";
        break;
    }
    if (errorBuffer && errorBuffer[0])
        return QByteArray(errorBuffer);
    return QByteArray(curl_easy_strerror(code));
}

} // namespace dlm::platform
