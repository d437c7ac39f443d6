// POSIX implementation of CFolderLock: flock on the folder itself.
#include "platform/FolderLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace dlm::platform {

std::unique_ptr<CFolderLock> CFolderLock::Acquire(const QString& folder, Result& result)
{
    // Failed is the answer unless a later step says otherwise; this covers the empty name and a
    // folder that cannot be opened.
    result = Result::Failed;
    const QByteArray name = QFile::encodeName(folder);
    if (name.isEmpty())
        return nullptr;
    const int descriptor = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    int locked;
    // Retried only when a signal interrupted the call.
    do
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // flock locks belong to the open file description, so a second Acquire in this process
        // opens a new one and also gets InUse.
        result = errno == EWOULDBLOCK ? Result::InUse : Result::Failed;
        ::close(descriptor);
        return nullptr;
    }
    result = Result::Locked;
    return std::unique_ptr<CFolderLock>(new CFolderLock(descriptor));
}

CFolderLock::~CFolderLock()
{
    ::close(m_descriptor);  // releases the lock
}

} // namespace dlm::platform
