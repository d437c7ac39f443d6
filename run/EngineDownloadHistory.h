// Hands the download engine's session history to the download log, which
// knows nothing of the engine.
#pragma once

#include "protocol/TaskLog.h"

namespace dlm::engine {
struct SHistoryEntry;
}

namespace dlm::run {

// One engine session as the download log reads it.
protocol::DownloadHistoryEntry ToLogEntry(const engine::SHistoryEntry& session);

// The history of the program's download engine (its flat operations).
class CEngineDownloadHistory : public protocol::IDownloadHistory {
public:
    int GetHistoryCount(int handle) const override;
    int GetHistoryEntry(int handle, int index, protocol::DownloadHistoryEntry& entry) const override;
};

} // namespace dlm::run
