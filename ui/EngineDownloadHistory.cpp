/*
 * Adapts the engine's download history to the protocol's entry type: the count is passed through,
 * and an entry is copied field by field only when the engine returns 0; any other result is
 * returned with entry left untouched.
 */
#include "ui/EngineDownloadHistory.h"

#include "engine/DownloadMetaInfo.h"

namespace dlm::ui {

int CEngineDownloadHistory::GetHistoryCount(int handle) const
{
    return engine::GetHistoryCount(handle);
}

int CEngineDownloadHistory::GetHistoryEntry(int handle, int index, protocol::DownloadHistoryEntry& entry) const
{
    engine::SHistoryEntry item;
    const int result = engine::GetHistoryEntry(handle, index, item);
    if (result != 0)
        return result;
    entry.StartTime = item.startTime;
    entry.LastTime = item.lastTime;
    entry.StartOffset = item.startOffset;
    entry.EndOffset = item.endOffset;
    entry.Bytes = item.sessionBytes;
    entry.BytesPerSecond = item.bytesPerSecond;
    entry.Url = item.url;
    entry.Status = item.status;
    return 0;
}

} // namespace dlm::ui
