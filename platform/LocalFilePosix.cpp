// POSIX implementation of CLocalFile.
#include "platform/LocalFile.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dlm::platform {

namespace {

// The hook that every Report reads. It is atomic, so a watch set on one thread is seen by the
// threads that use files without a lock.
std::atomic<FileWatch> g_watch{nullptr};

void Report(const SFileEvent& event)
{
    // The hook is loaded once, so the function that was checked for null is the one called. The
    // acquire load pairs with the release store in SetFileWatch.
    if (const FileWatch watch = g_watch.load(std::memory_order_acquire))
        watch(event);
}

} // namespace

void SetFileWatch(FileWatch watch)
{
    g_watch.store(watch, std::memory_order_release);
}

std::unique_ptr<CLocalFile> CLocalFile::OpenWith(const QString& path, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    // An empty encoded name is reported as ENOENT and never reaches open.
    if (name.isEmpty()) {
        errno = ENOENT;
        return nullptr;
    }
    // An open interrupted by a signal is retried. O_NOFOLLOW makes a link at the last component
    // fail, and O_CLOEXEC keeps the descriptor out of started programs. 0644 applies only when
    // O_CREAT makes the file.
    int descriptor;
    do
        descriptor = ::open(name.constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    // fstat looks at the object actually opened, not the path, so nothing can swap the name in
    // between. Every non-regular kind reports EISDIR, which is set after close because close may
    // change errno.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        errno = EISDIR;
        return nullptr;
    }
    // The size found goes in the offset field; after CreateAlways's O_TRUNC it is 0.
    Report({SFileEvent::Kind::Opened, path, std::int64_t(info.st_size)});
    return std::unique_ptr<CLocalFile>(new CLocalFile(descriptor, path));
}

std::unique_ptr<CLocalFile> CLocalFile::Open(const QString& path, Mode mode)
{
    switch (mode) {
    case Mode::OpenAlways: return OpenWith(path, O_RDWR | O_CREAT);
    case Mode::CreateAlways: return OpenWith(path, O_RDWR | O_CREAT | O_TRUNC);
    case Mode::OpenExisting: return OpenWith(path, O_RDWR);
    case Mode::ReadExisting: return OpenWith(path, O_RDONLY);
    }
    return nullptr;
}

std::unique_ptr<CLocalFile> CLocalFile::CreateNew(const QString& path)
{
    // Because the link is not followed, O_EXCL with O_CREAT fails with EEXIST for any existing
    // name, a dangling link included.
    return OpenWith(path, O_RDWR | O_CREAT | O_EXCL);
}

QString SystemErrorText(int error)
{
    if (IsDiskFullError(error))
        return QStringLiteral("disk full");
    return QString::fromLocal8Bit(std::strerror(error));
}

bool IsDiskFullError(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

CLocalFile::~CLocalFile()
{
    ::close(m_descriptor);
}

std::unique_ptr<CLocalFile> CLocalFile::Duplicate() const
{
    // The new descriptor is the lowest free one and has close-on-exec set. The shared file offset
    // does not matter because every transfer uses pread or pwrite.
    const int descriptor = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0)
        return nullptr;
    return std::unique_ptr<CLocalFile>(new CLocalFile(descriptor, m_path));
}

std::int64_t CLocalFile::Size() const
{
    struct stat info {};
    if (::fstat(m_descriptor, &info) != 0)
        return -1;
    return std::int64_t(info.st_size);
}

std::int64_t CLocalFile::WriteAt(std::int64_t offset, const void* data, std::int64_t length)
{
    const auto* bytes = static_cast<const char*>(data);
    std::int64_t done = 0;
    // pwrite may write less than asked, so each pass resumes at offset + done. For example, 100
    // bytes written as 60 and then 40 reach offset+60 on the second pass.
    while (done < length) {
        const ssize_t written = ::pwrite(m_descriptor, bytes + done, size_t(length - done),
                                         off_t(offset + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes makes no progress and sets no errno, so it is recorded as a
            // full disk.
            m_lastError = written < 0 ? errno : ENOSPC;
            break;
        }
        done += written;
    }
    // Even a partial write is reported, with exactly the bytes that went out, so a test knows what
    // could be on disk.
    if (done > 0)
        Report({SFileEvent::Kind::Written, m_path, offset, static_cast<const char*>(data), done});
    return done;
}

std::int64_t CLocalFile::ReadAt(std::int64_t offset, void* data, std::int64_t length) const
{
    auto* bytes = static_cast<char*>(data);
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(m_descriptor, bytes + done, size_t(length - done),
                                    off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            m_lastError = errno;
        // A return of 0 is the end of the file. The count read so far is returned, and no error is
        // recorded.
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

bool CLocalFile::Truncate(std::int64_t size)
{
    int result;
    do
        result = ::ftruncate(m_descriptor, off_t(size));
    while (result != 0 && errno == EINTR);
    if (result != 0)
        m_lastError = errno;
    else
        Report({SFileEvent::Kind::Truncated, m_path, size});
    return result == 0;
}

bool CLocalFile::DataSync()
{
    int result;
    // fdatasync flushes the data and the metadata needed to read it back, such as the size. Synced
    // is reported only once it has succeeded.
    do
        result = ::fdatasync(m_descriptor);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        m_lastError = errno;
    else
        Report({SFileEvent::Kind::Synced, m_path});
    return result == 0;
}

} // namespace dlm::platform
