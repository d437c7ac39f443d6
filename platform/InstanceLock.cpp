#include "platform/InstanceLock.h"

#include <QDir>
#include <QStandardPaths>

#include <sys/socket.h>
#include <unistd.h>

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

QString CInstanceLock::RuntimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

bool PeerIsSameUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

} // namespace dlm::platform
