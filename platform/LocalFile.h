// A local file opened for reading and writing at explicit offsets, with the
// flush that makes written data durable before a record claims it.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

namespace dlm::platform {

class CLocalFile {
public:
    enum class Mode {
        OpenAlways,    // create when missing, keep the content
        CreateAlways,  // create or truncate to 0
        OpenExisting,  // fail when missing
    };

    // Null when the file cannot be opened for reading and writing.
    static std::unique_ptr<CLocalFile> Open(const QString& path, Mode mode);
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

private:
    explicit CLocalFile(int descriptor) : m_descriptor(descriptor) {}
    int m_descriptor;
};

} // namespace dlm::platform
