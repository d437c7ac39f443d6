/*
 * Implements the descriptor-relative writing behind ExtractionTarget. Each operation duplicates
 * the root descriptor and opens one folder component at a time with openat and O_NOFOLLOW,
 * creating missing folders and checking each one's owner. The final create, link or unlink then
 * happens relative to an already checked parent descriptor. UniqueFd closes every descriptor on
 * each return path, and error texts are built from errno right after the failing call.
 */
#include "platform/ExtractionTargetPosix.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dlm::platform {
namespace {

// Reads errno, so it must be called before anything else can change it.
QString systemError(const char* what, const QByteArray& name)
{
    return QStringLiteral("%1 %2: %3")
        .arg(QString::fromLatin1(what), QString::fromUtf8(name), QString::fromLocal8Bit(std::strerror(errno)));
}

// Whether the open folder belongs to the user this process runs as.
bool isOwnFolder(int fd, const QByteArray& name, QString& error)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = systemError("cannot inspect", name);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        error = QStringLiteral("folder belongs to another user: %1").arg(QString::fromUtf8(name));
        return false;
    }
    return true;
}

} // namespace

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        // Closes the old descriptor first; the self check keeps a self-move from closing the
        // descriptor it keeps.
        m_fd = other.release();
    }
    return *this;
}

int UniqueFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool UniqueFd::close()
{
    if (m_fd < 0)
        return true;
    const int result = ::close(m_fd);
    // Reset even when close fails, since the descriptor is gone either way and the destructor must
    // not close it a second time.
    m_fd = -1;
    return result == 0;
}

bool ExtractedFile::write(const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(m_fd.get(), data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of zero bytes while data is left would loop forever; it is reported as a full
        // disk so that errno still gives a reason.
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        length -= std::size_t(written);
    }
    return true;
}

bool ExtractedFile::finish(std::optional<unsigned> permissions)
{
    bool ok = true;
    // Only the ordinary permission bits: an archive never makes a file setuid,
    // setgid or sticky.
    if (permissions && ::fchmod(m_fd.get(), mode_t(*permissions & 0777)) != 0)
        ok = false;
    // Closes even when fchmod failed, and fails if either step did.
    return m_fd.close() && ok;
}

std::optional<ExtractionTarget> ExtractionTarget::open(const QString& folder, QString& error)
{
    // For example, "/data/out//" becomes "/data/out", while "/" alone is kept by the size check.
    QByteArray path = QFile::encodeName(folder);
    // A trailing separator would make the system follow a link at the end.
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    UniqueFd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // ELOOP or ENOTDIR: a link or a file where the folder should be.
        error = systemError("cannot open folder", path);
        return std::nullopt;
    }
    if (!isOwnFolder(fd.get(), path, error))
        return std::nullopt;
    return ExtractionTarget(std::move(fd));
}

std::optional<ExtractionTarget> ExtractionTarget::enter(const QList<QByteArray>& parts, QString& error)
{
    // Opening the parent of a made-up child walks every listed folder.
    QList<QByteArray> withChild = parts;
    // The added "x" is never opened, because openParent stops before the last part.
    withChild.append(QByteArray("x"));
    UniqueFd folder = openParent(withChild, error);
    if (!folder.valid())
        return std::nullopt;
    return ExtractionTarget(std::move(folder));
}

UniqueFd ExtractionTarget::openFolder(int parent, const QByteArray& name, QString& error)
{
    UniqueFd folder(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() && errno == ENOENT) {
        // EEXIST means the folder appeared meanwhile; the reopening below still refuses it if it
        // is a link. The mode is reduced by the umask.
        if (::mkdirat(parent, name.constData(), 0777) != 0 && errno != EEXIST) {
            error = systemError("cannot create folder", name);
            return {};
        }
        folder = UniqueFd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder.valid()) {
        // ELOOP or ENOTDIR: a link or a file where a folder should be.
        error = systemError("not a folder inside the target", name);
        return {};
    }
    if (!isOwnFolder(folder.get(), name, error))
        return {};
    return folder;
}

UniqueFd ExtractionTarget::openParent(const QList<QByteArray>& parts, QString& error)
{
    // This is a duplicate, so replacing `current` in the loop closes each intermediate folder but
    // never the root.
    UniqueFd current(::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        error = systemError("cannot duplicate", QByteArray("folder"));
        return {};
    }
    // Every part but the last is opened: {"a","b","f.txt"} opens a, then b, and returns b; a
    // single part returns the duplicated root.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        current = openFolder(current.get(), parts[i], error);
        if (!current.valid())
            return {};
    }
    return current;
}

bool ExtractionTarget::makeDirectory(const QList<QByteArray>& parts, QString& error)
{
    return enter(parts, error).has_value();
}

bool ExtractionTarget::removeExisting(int parent, const QByteArray& name, QString& error)
{
    struct stat existing {};
    // AT_SYMLINK_NOFOLLOW examines a link itself, so a link is removed instead of its target being
    // inspected.
    if (::fstatat(parent, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        error = systemError("cannot inspect", name);
        return false;
    }
    if (S_ISDIR(existing.st_mode)) {
        error = QStringLiteral("a folder is in the way of %1").arg(QString::fromUtf8(name));
        return false;
    }
    // Unlinking (rather than truncating) also keeps a hard link to a file
    // elsewhere from being overwritten.
    if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
        error = systemError("cannot replace", name);
        return false;
    }
    return true;
}

std::optional<ExtractedFile> ExtractionTarget::createFile(const QList<QByteArray>& parts,
                                                          QString& error)
{
    UniqueFd parent = openParent(parts, error);
    if (!parent.valid())
        return std::nullopt;
    const QByteArray& name = parts.last();
    if (!removeExisting(parent.get(), name, error))
        return std::nullopt;
    // O_EXCL with O_NOFOLLOW fails if anything reappeared under the name after the removal,
    // instead of opening through it. The mode is reduced by the umask, and finish() may set it
    // later.
    const int fd = ::openat(parent.get(), name.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = systemError("cannot create", name);
        return std::nullopt;
    }
    return ExtractedFile(UniqueFd(fd));
}

void ExtractionTarget::removeFile(const QList<QByteArray>& parts)
{
    QString ignored;
    UniqueFd parent = openParent(parts, ignored);
    struct stat existing {};
    // Errors are ignored, and only a regular file is unlinked, so a folder or link now under that
    // name stays.
    if (parent.valid() && ::fstatat(parent.get(), parts.last().constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode))
        ::unlinkat(parent.get(), parts.last().constData(), 0);
}

bool ExtractionTarget::createSymlink(const QList<QByteArray>& parts, const QByteArray& linkTarget,
                                     QString& error)
{
    UniqueFd parent = openParent(parts, error);
    if (!parent.valid())
        return false;
    const QByteArray& name = parts.last();
    if (!removeExisting(parent.get(), name, error))
        return false;
    // The link text is stored as given; symlinkat does not check where it points.
    if (::symlinkat(linkTarget.constData(), parent.get(), name.constData()) != 0) {
        error = systemError("cannot create link", name);
        return false;
    }
    return true;
}

} // namespace dlm::platform
