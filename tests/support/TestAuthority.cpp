/*
 * Builds a throwaway certificate authority and a server certificate signed by it, using the
 * openssl command in a temporary folder, and keeps the first failure as text. ScopedEnvironment
 * sets or removes one environment variable and restores its earlier state when destroyed. The
 * constructor's steps must run in order, because the authority certificate has to exist before it
 * can sign the server request.
 */
#include "TestAuthority.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

namespace dlm::test {

TestAuthority::TestAuthority(const QString& name)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    const QString key = m_dir.filePath("authority.key");
    const QString request = m_dir.filePath("server.csr");
    const QString extensions = m_dir.filePath("server.ext");
    const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // The chain stops at the first failed step, and openssl() has already stored that step's
    // message. The extensions file gives the signed certificate its loopback names, and -nodes
    // leaves both keys unencrypted.
    if (!writeFile(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        || !openssl(QStringList{"req", "-x509"} + ecKey
                    + QStringList{"-keyout", key, "-out", certificate(), "-days", "2", "-subj", "/CN=" + name,
                                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign"})
        || !openssl(QStringList{"req"} + ecKey
                    + QStringList{"-keyout", serverKey(), "-out", request, "-subj", "/CN=127.0.0.1"})
        || !openssl({"x509", "-req", "-in", request, "-CA", certificate(), "-CAkey", key, "-set_serial", "2",
                     "-days", "2", "-extfile", extensions, "-out", serverCertificate()}))
        return;
    // A failed rehash keeps the message from openssl(). A failed mkpath or copy gets the generic
    // text instead.
    if (!QDir().mkpath(folder()) || !QFile::copy(certificate(), folder() + "/authority.pem")
        || !openssl({"rehash", folder()}))
        m_error = m_error.isEmpty() ? QStringLiteral("no hashed folder") : m_error;
}

bool TestAuthority::openssl(const QStringList& arguments)
{
    const ProcessResult result = runProcess("openssl", arguments, std::chrono::seconds(30));
    if (result.exitCode == 0)
        return true;
    m_error = "openssl " + arguments.join(' ') + ": " + QString::fromUtf8(result.err);
    return false;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const QString& value)
    : m_name(name), m_hadValue(qEnvironmentVariableIsSet(name)), m_oldValue(qgetenv(name))
{
    if (value.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, value.toLocal8Bit());
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_hadValue)
        qputenv(m_name, m_oldValue);
    else
        qunsetenv(m_name);
}

} // namespace dlm::test
