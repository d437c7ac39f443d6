// A certificate authority made for one test with the openssl command, and a
// certificate it signed for the loopback server (127.0.0.1 and localhost).
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace dlm::test {

class TestAuthority {
public:
    explicit TestAuthority(const QString& name = QStringLiteral("Test Authority"));

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString certificate() const { return m_dir.filePath("authority.pem"); }  // PEM, for SSL_CERT_FILE
    QString folder() const { return m_dir.filePath("hashed"); }              // hashed, for SSL_CERT_DIR
    QString serverCertificate() const { return m_dir.filePath("server.pem"); }
    QString serverKey() const { return m_dir.filePath("server.key"); }
    // The reference server's options to serve https with the server certificate.
    QStringList serverArguments() const
    {
        return {"--tls-cert", serverCertificate(), "--tls-key", serverKey()};
    }

private:
    bool openssl(const QStringList& arguments);

    QTemporaryDir m_dir;
    QString m_error;
};

// Sets (or, with an empty value, removes) an environment variable for the
// life of the object; the old value comes back after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QString& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    bool m_hadValue;
    QByteArray m_oldValue;
};

} // namespace dlm::test
