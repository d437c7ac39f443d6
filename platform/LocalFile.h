// A local file opened for reading and writing at explicit offsets, with the
// flush that makes written data durable before a record claims it. A
// symbolic link is never followed: a link at the path fails the open.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

namespace dlm::platform {

// For tests: every open, write, flush and truncation of a CLocalFile that
// succeeded, reported on the thread that made it, so that a test can tell
// what a kill or a power loss at any moment would leave on disk.
struct SFileEvent {
    enum class Kind { Opened, Written, Synced, Truncated };
    Kind kind;
    const QString& path;
    std::int64_t offset = 0;  // Written: where; Truncated: the new size; Opened: the size found
    const char* data = nullptr;  // Written: the bytes
    std::int64_t length = 0;     // Written: how many
};
using FileWatch = void (*)(const SFileEvent& event);
// Null, the default, watches nothing. Set while no file is being used.
void SetFileWatch(FileWatch watch);

class CLocalFile {
public:
    enum class Mode {
        OpenAlways,    // create when missing, keep the content
        CreateAlways,  // create or truncate to 0
        OpenExisting,  // fail when missing
        ReadExisting,  // fail when missing; reading only
    };

    // Null when the file cannot be opened (for reading and writing, unless
    // the mode says reading only) or is not a regular file; errno then says why.
    static std::unique_ptr<CLocalFile> Open(const QString& path, Mode mode);
    // A new, empty file; null when anything (even a dangling link) already
    // has the name, with errno EEXIST, or on any other error.
    static std::unique_ptr<CLocalFile> CreateNew(const QString& path);
    ~CLocalFile();
    CLocalFile(const CLocalFile&) = delete;
    CLocalFile& operator=(const CLocalFile&) = delete;

    // A second handle of the same open file; null on failure.
    std::unique_ptr<CLocalFile> Duplicate() const;
    // -1 when the size cannot be read.
    std::int64_t Size() const;
    // Bytes written; fewer than `length` when the disk is full or on error.
    std::int64_t WriteAt(std::int64_t offset, const void* data, std::int64_t length);
    // Bytes read; fewer at the end of the file or on error.
    std::int64_t ReadAt(std::int64_t offset, void* data, std::int64_t length) const;
    bool Truncate(std::int64_t size);
    // Everything written so far reaches the disk before this returns true.
    bool DataSync();
    // The system error (errno) of the last call that failed; 0 before one.
    int LastError() const { return m_lastError; }

private:
    static std::unique_ptr<CLocalFile> OpenWith(const QString& path, int flags);
    CLocalFile(int descriptor, const QString& path) : m_descriptor(descriptor), m_path(path) {}
    int m_descriptor;
    const QString m_path;  // as opened, for the watch
    mutable int m_lastError = 0;
};

// What a failed file operation's system error means, for messages: "disk
// full" for a full disk or quota, else the system's own text.
QString SystemErrorText(int error);
// Whether the system error says the disk (or the user's quota) is full.
bool IsDiskFullError(int error);

} // namespace dlm::platform
