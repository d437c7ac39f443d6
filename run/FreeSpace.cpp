/*
 * Estimates the disk space a download list still needs and reads the space free on the target's
 * volume. FileSpaces reads which bytes are already on disk, SpaceNeeded adds up what is missing,
 * and FreeSpace gives the other side of the comparison.
 */
#include "run/FreeSpace.h"

#include "protocol/DownloadFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

namespace dlm::run {

std::int64_t SpaceNeeded(const std::vector<SFileSpace>& files)
{
    std::int64_t needed = 0;
    for (const SFileSpace& file : files) {
        // Size 1000 with 400 present and an unknown unpacked size (-1) needs 600 + 1000 = 1600. A
        // negative size counts as 0.
        const std::int64_t size = std::max<std::int64_t>(0, file.size);
        needed += size - std::clamp<std::int64_t>(file.present, 0, size);
        if (file.unpack)
            needed += file.unpackedSize >= 0 ? file.unpackedSize : size;
    }
    return needed;
}

std::vector<SFileSpace> FileSpaces(const protocol::CDownloadInstructions& list, const QString& directory)
{
    std::vector<SFileSpace> spaces;
    const QDir folder(directory);
    for (const protocol::CDownloadFile* file : list.Files) {
        SFileSpace space;
        space.size = file->FileSize;
        space.unpack = file->Unpack;
        const QFileInfo local(folder.filePath(file->Name));
        // Bytes count as present only for a regular file that is not a link and is no larger than
        // expected; any other file counts as 0 present.
        if (!file->Name.isEmpty() && local.isFile() && !local.isSymLink() && local.size() <= file->FileSize)
            space.present = local.size();
        spaces.push_back(space);
    }
    return spaces;
}

std::int64_t FreeSpace(const QString& directory)
{
    const QStorageInfo storage(directory);
    // -1 signals an unknown or unready volume, never a real amount.
    if (!storage.isValid() || !storage.isReady())
        return -1;
    return storage.bytesAvailable();
}

} // namespace dlm::run
