/*
 * Implements the single-instance lock on top of QLockFile, along with the checks that keep its
 * runtime folder and local connections private to this user. RuntimeFolder prefers
 * $XDG_RUNTIME_DIR and otherwise makes a folder in the cache location, accepting either only when
 * IsPrivateFolder passes. PeerIsSameUser compares the socket peer's credentials with the effective
 * user.
 */
#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dlm::platform {

CInstanceLock::CInstanceLock(const QString& path) : m_file(path)
{
    // Never stale by age: an instance may run for days. Only a holder that
    // no longer runs loses the lock.
    m_file.setStaleLockTime(0);
}

CInstanceLock::~CInstanceLock() = default;

bool CInstanceLock::TryLock()
{
    // A wait of 0 tries once. m_failed is set only for errors other than a held lock, such as
    // missing permission, and is cleared by any other outcome.
    const bool locked = m_file.tryLock(0);
    m_failed = !locked && m_file.error() != QLockFile::LockFailedError;
    return locked;
}

bool CInstanceLock::IsLocked() const { return m_file.isLocked(); }

void CInstanceLock::Unlock()
{
    if (m_file.isLocked())
        m_file.unlock();
}

QString CInstanceLock::RuntimeFolder(QString* reason)
{
    // An unset variable cleans to an empty path, which is not absolute, so the fallback is used.
    const QString runtime = QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (QDir::isAbsolutePath(runtime) && IsPrivateFolder(runtime))
        return runtime + QLatin1Char('/');

    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString folder = cache + QLatin1Char('/') + QLatin1String(FallbackFolderName);
    auto fail = [&](const QString& why) {
        if (reason)
            *reason = QStringLiteral("no private runtime folder: $XDG_RUNTIME_DIR is unset or not private, and %1")
                          .arg(why);
        return QString();
    };
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        return fail(QStringLiteral("there is no cache folder"));
    if (!QDir().mkpath(cache))
        return fail(QStringLiteral("the cache folder %1 cannot be made").arg(cache));
    // EEXIST is accepted here because the check below decides whether an existing folder is
    // usable.
    if (mkdir(QFile::encodeName(folder).constData(), S_IRWXU) != 0 && errno != EEXIST) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        return fail(QStringLiteral("%1 cannot be made: %2").arg(folder, error));
    }
    // An existing one is used only as it would have been made: a planted link
    // or someone else's folder is refused, never repaired.
    if (!IsPrivateFolder(folder))
        return fail(QStringLiteral("%1 is not a folder of this user closed to everyone else").arg(folder));
    return folder + QLatin1Char('/');
}

bool IsPrivateFolder(const QString& path)
{
    struct stat status {};
    if (path.isEmpty() || lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    // Mode 0700 passes; 0750 fails on the group bits.
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool PeerIsSameUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // If SO_PEERCRED fails the result is false, so an unknown peer never counts as the same user.
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

} // namespace dlm::platform
