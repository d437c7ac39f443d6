/*
 * Checks a transaction server address before it is used. libcurl's own URL parser extracts the
 * scheme and host, so the decision is made on the host libcurl would connect to. Addresses that
 * are not http or https are rejected. Plain http is accepted only when allowed or when the host is
 * localhost, [::1] or a dotted 127 address. The result is empty for an acceptable address,
 * otherwise a message naming it.
 */
#include "protocol/ServerAddress.h"

#include <QStringList>

#include <curl/curl.h>

#include <memory>

namespace dlm::protocol {
namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Scheme and host as libcurl will use them (numeric IPv4 forms such as
// "127.1" or "0x7f000001" come back dotted, IPv6 compressed and in
// brackets); false when libcurl cannot read the address.
bool schemeAndHost(const QString& url, QString& scheme, QString& host)
{
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.toUtf8().constData(), 0) != CURLUE_OK)
        return false;
    char* schemeText = nullptr;
    char* hostText = nullptr;
    const bool read = curl_url_get(handle.get(), CURLUPART_SCHEME, &schemeText, 0) == CURLUE_OK
                      && curl_url_get(handle.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK;
    if (read) {
        scheme = QString::fromUtf8(schemeText).toLower();
        host = QString::fromUtf8(hostText).toLower();
    }
    // Both strings are freed whether or not the reads succeeded; curl_free does nothing with a
    // null pointer.
    curl_free(schemeText);
    curl_free(hostText);
    return read;
}

bool isLoopbackHost(const QString& host)
{
    if (host == QLatin1String("localhost") || host == QLatin1String("[::1]"))
        return true;
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4 || parts.first() != QLatin1String("127"))
        return false;
    for (const QString& part : parts) {
        bool number = false;
        const uint value = part.toUInt(&number, 10);
        if (!number || value > 255 || part.isEmpty())
            return false;
    }
    return true;
}

} // namespace

QString ServerAddressProblem(const QString& url, bool allowPlainHttp)
{
    QString scheme;
    QString host;
    if (!schemeAndHost(url, scheme, host) || host.isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QStringLiteral("the transaction server address \"%1\" is not an http or https address").arg(url);
    if (scheme == QLatin1String("http") && !allowPlainHttp && !isLoopbackHost(host))
        return QStringLiteral("the transaction server address \"%1\" is plain http to another computer: its "
                              "answers decide what this program downloads and runs, and anyone on the way "
                              "could change them; only https is accepted")
            .arg(url);
    return {};
}

} // namespace dlm::protocol
