/*
 * Turns the engine's session history into the entries the download log reads. The class forwards
 * the count as is and converts each entry through ToLogEntry.
 */
#include "run/EngineDownloadHistory.h"

#include "engine/DownloadMetaInfo.h"

namespace dlm::run {

protocol::DownloadHistoryEntry ToLogEntry(const engine::SHistoryEntry& session)
{
    protocol::DownloadHistoryEntry entry;
    entry.StartTime = session.startTime;
    entry.LastTime = session.lastTime;
    entry.StartOffset = session.startOffset;
    entry.EndOffset = session.endOffset;
    entry.Bytes = session.sessionBytes;
    entry.BytesPerSecond = session.bytesPerSecond;
    entry.Url = session.url;
    entry.Status = session.status;
    return entry;
}

int CEngineDownloadHistory::GetHistoryCount(int handle) const
{
    return engine::GetHistoryCount(handle);
}

int CEngineDownloadHistory::GetHistoryEntry(int handle, int index, protocol::DownloadHistoryEntry& entry) const
{
    engine::SHistoryEntry item;
    const int result = engine::GetHistoryEntry(handle, index, item);
    // A non-zero engine result is passed on unchanged, and `entry` is left as it was.
    if (result != 0)
        return result;
    entry = ToLogEntry(item);
    return 0;
}

} // namespace dlm::run
