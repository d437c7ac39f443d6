// Whether the installation directory has room for the download before it
// starts: the bytes still to come plus what the archives unpack to.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace dlm::protocol {
class CDownloadInstructions;
}

namespace dlm::run {

// One file of the list as far as space goes.
struct SFileSpace {
    std::int64_t size = 0;           // on the server
    std::int64_t present = 0;        // of it already in the directory
    bool unpack = false;             // an archive that is unpacked there
    std::int64_t unpackedSize = -1;  // what it unpacks to; negative: not known
};

// Bytes the files still need: what is left to download, plus for each
// archive what it unpacks to (its own size where that is not known).
std::int64_t SpaceNeeded(const std::vector<SFileSpace>& files);

// The list's files as they stand in `directory`: a file already there with
// at most its full size counts as present.
std::vector<SFileSpace> FileSpaces(const protocol::CDownloadInstructions& list, const QString& directory);

// Bytes this user may still write on the file system of `directory`; -1
// when that cannot be told.
std::int64_t FreeSpace(const QString& directory);

} // namespace dlm::run
