// Which certificate authorities an https transfer trusts: the system's, as
// OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR name them or else as this computer
// keeps them, plus the authorities a vendor built into the program.
#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

namespace dlm::platform {

// Where the system's authorities are read from: a bundle file and a folder
// of hashed certificates; each empty when none was found (libcurl's own
// default then stays).
struct SystemTrust {
    QByteArray bundle;
    QByteArray folder;
};
// SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR when set; otherwise
// the first bundle and folder of the well-known locations that exists. A
// program built on one distribution carries that distribution's compiled-in
// path, which another one may not have.
SystemTrust FindSystemTrust();

// Sets the trust on a transfer: the system's authorities and the built-in
// ones beside them.
void ApplyTlsTrust(CURL* easy);

// Replaces the built-in authorities (PEM certificates, one or more; empty:
// none) for every transfer that connects from now on. Tests use it; the
// program keeps what was compiled in. False, with the reason, when the text
// holds no certificate or one that does not parse; nothing changes then.
bool SetExtraAuthorities(const QByteArray& pem, QString* error = nullptr);

} // namespace dlm::platform
