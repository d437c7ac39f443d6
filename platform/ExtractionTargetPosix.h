// Writing unpacked archive entries below one folder on a POSIX file system.
// Every path is walked one component at a time relative to the folder's
// descriptor, and no symbolic link met on the way is followed, so an entry
// can never land outside the folder, whatever the folder already holds. The
// folder itself is never a link, and every folder entered belongs to this
// user: another local user could otherwise swap what was written in it.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

namespace dlm::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    // Closes now and reports whether the close succeeded (a delayed write
    // error may only show here).
    bool close();

private:
    int m_fd = -1;
};

// One file being written; the data goes to disk only through write().
class ExtractedFile {
public:
    explicit ExtractedFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    // False on any write error (disk full, file too large); errno says which.
    bool write(const char* data, std::size_t length);
    // Applies the permission bits (only 0777 of them) when given, closes.
    bool finish(std::optional<unsigned> permissions);

private:
    UniqueFd m_fd;
};

// The extraction folder. Component lists are relative and already checked:
// no empty, "." or ".." parts.
class ExtractionTarget {
public:
    // Opens the folder; fails when its last component is a link, when it is
    // no folder or when it belongs to another user.
    static std::optional<ExtractionTarget> open(const QString& folder, QString& error);

    // The folder `parts` below this one, made where missing, under the same
    // rules as the folders of entries.
    std::optional<ExtractionTarget> enter(const QList<QByteArray>& parts, QString& error);

    bool makeDirectory(const QList<QByteArray>& parts, QString& error);
    // Replaces an existing file or link of that name (never writing through
    // it); a directory of that name is an error.
    std::optional<ExtractedFile> createFile(const QList<QByteArray>& parts, QString& error);
    bool createSymlink(const QList<QByteArray>& parts, const QByteArray& linkTarget,
                       QString& error);
    // Removes a file written by createFile (a failed entry), never following
    // a link on the way.
    void removeFile(const QList<QByteArray>& parts);

private:
    explicit ExtractionTarget(UniqueFd root) : m_root(std::move(root)) {}
    // Opens (creating where missing) every folder but the last part.
    UniqueFd openParent(const QList<QByteArray>& parts, QString& error);
    // Opens the folder `name` in `parent`, creating it where missing; never
    // through a link, never one of another user.
    static UniqueFd openFolder(int parent, const QByteArray& name, QString& error);
    bool removeExisting(int parent, const QByteArray& name, QString& error);

    UniqueFd m_root;
};

} // namespace dlm::platform
