#include "platform/TlsTrust.h"

#include "BuildSettings.h"

#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace dlm::platform {
namespace {

// Bundles first found on Debian and Ubuntu (also Arch, Alpine, Gentoo),
// Fedora and RHEL, openSUSE, Arch, Alpine.
constexpr const char* WellKnownBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/var/lib/ca-certificates/ca-bundle.pem",
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* WellKnownFolders[] = {
    "/etc/ssl/certs",
    "/var/lib/ca-certificates/openssl",
    "/etc/pki/tls/certs",
};

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Authorities = std::vector<std::unique_ptr<X509, X509Free>>;

// Every certificate of a PEM text; false when there is none or one is broken.
bool parseAuthorities(const QByteArray& pem, Authorities& out, QString& error)
{
    out.clear();
    if (pem.trimmed().isEmpty())
        return true;
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        error = QStringLiteral("out of memory");
        return false;
    }
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(certificate);
    // The loop ends on "no start line" after the last certificate; anything
    // else is a broken one.
    const unsigned long last = ERR_peek_last_error();
    const bool clean = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    char text[256] = {};
    if (last != 0)
        ERR_error_string_n(last, text, sizeof text);
    ERR_clear_error();
    if (!clean || out.empty()) {
        error = out.empty() && clean ? QStringLiteral("no PEM certificate in the text")
                                     : QStringLiteral("a certificate does not parse: %1").arg(QString::fromLatin1(text));
        out.clear();
        return false;
    }
    return true;
}

// The authorities in force; transfers take a reference, so a replacement
// never frees what a handshake is reading.
class ExtraAuthorities {
public:
    static ExtraAuthorities& instance()
    {
        static ExtraAuthorities authorities;
        return authorities;
    }
    std::shared_ptr<const Authorities> current() const
    {
        std::lock_guard guard(m_lock);
        return m_current;
    }
    void replace(std::shared_ptr<const Authorities> authorities)
    {
        std::lock_guard guard(m_lock);
        m_current = std::move(authorities);
    }

private:
    ExtraAuthorities()
    {
        auto builtIn = std::make_shared<Authorities>();
        QString error;
        if (!parseAuthorities(QByteArray(settings::ExtraAuthorityPem), *builtIn, error))
            std::fprintf(stderr, "the built-in certificate authority is not used: %s\n", qPrintable(error));
        m_current = std::move(builtIn);
    }

    mutable std::mutex m_lock;
    std::shared_ptr<const Authorities> m_current;
};

// Called by libcurl once the system's authorities are in the context's
// store: the built-in ones go in beside them.
CURLcode addAuthorities(CURL*, void* context, void*)
{
    const std::shared_ptr<const Authorities> authorities = ExtraAuthorities::instance().current();
    if (!authorities || authorities->empty())
        return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    if (store == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    for (const auto& certificate : *authorities)
        X509_STORE_add_cert(store, certificate.get());  // one already there is no failure
    ERR_clear_error();
    return CURLE_OK;
}

QByteArray firstExisting(const char* const* paths, std::size_t count, bool folder)
{
    for (std::size_t i = 0; i < count; ++i) {
        const QFileInfo info(QString::fromLatin1(paths[i]));
        if (folder ? info.isDir() : info.isFile())
            return QByteArray(paths[i]);
    }
    return {};
}

} // namespace

SystemTrust FindSystemTrust()
{
    SystemTrust trust;
    trust.bundle = qgetenv("SSL_CERT_FILE");
    if (trust.bundle.isEmpty())
        trust.bundle = qgetenv("CURL_CA_BUNDLE");
    trust.folder = qgetenv("SSL_CERT_DIR");
    // Either variable alone replaces only its own part, as with OpenSSL.
    if (trust.bundle.isEmpty())
        trust.bundle = firstExisting(WellKnownBundles, std::size(WellKnownBundles), false);
    if (trust.folder.isEmpty())
        trust.folder = firstExisting(WellKnownFolders, std::size(WellKnownFolders), true);
    return trust;
}

void ApplyTlsTrust(CURL* easy)
{
    const SystemTrust trust = FindSystemTrust();
    // libcurl copies the strings.
    if (!trust.bundle.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, trust.bundle.constData());
    if (!trust.folder.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAPATH, trust.folder.constData());
    // A libcurl without OpenSSL refuses the option; only the built-in
    // authorities are missing then. No store cached from an earlier
    // connection may take the place of the one they were added to.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addAuthorities);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

bool SetExtraAuthorities(const QByteArray& pem, QString* error)
{
    auto authorities = std::make_shared<Authorities>();
    QString reason;
    if (!parseAuthorities(pem, *authorities, reason)) {
        if (error)
            *error = reason;
        return false;
    }
    ExtraAuthorities::instance().replace(std::move(authorities));
    return true;
}

} // namespace dlm::platform
