// Sends the download log when the engine reports a completed batch pass.
// The engine calls the hook on a batch thread, so the hook never touches the
// page: it reads a snapshot of the file list that the page publishes under a
// lock, and the sessions the engine hands over with the report. The engine's
// hook holds this object, so it outlives every call.
#pragma once

#include "core/WorkerPool.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace dlm::protocol {
class CDownloaderInfo;
}
namespace dlm::engine {
struct SBatchReport;
}

namespace dlm::run {

struct SLogFile {
    std::int32_t id = 0;
    QString name;
    std::int32_t handle = 0;
    QString localPath;
    bool operator==(const SLogFile&) const = default;
};

class CBatchLogSender {
public:
    // `info` outlives every batch thread of the engine; the log is sent on
    // `taskPool` (the application's task pool).
    CBatchLogSender(protocol::CDownloaderInfo& info, core::WorkerPoolRef taskPool)
        : m_info(info), m_pool(std::move(taskPool)) {}

    // The page's files as the log shows them (user-interface thread).
    void Publish(std::vector<SLogFile> files);
    std::vector<SLogFile> Snapshot() const;

    // The batch hook: builds the log and sends it on the task pool with a
    // bounded wait. 1 when it sent, 0 when another call was running.
    int OnBatchComplete(const engine::SBatchReport& report);

private:
    protocol::CDownloaderInfo& m_info;
    core::WorkerPoolRef m_pool;
    mutable std::mutex m_lock;
    std::vector<SLogFile> m_files;
    std::atomic<int> m_running{0};
};

} // namespace dlm::run
