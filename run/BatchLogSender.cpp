/*
 * Builds and sends the download log when the engine reports a finished batch, running on the
 * engine's batch thread. Files come from the snapshot the page publishes under m_lock and are
 * copied into fresh CDownloadFile objects. Sessions come from the report through CReportHistory.
 */
#include "run/BatchLogSender.h"

#include "engine/DownloadMetaInfo.h"
#include "protocol/DownloadFile.h"
#include "protocol/TaskLog.h"
#include "run/EngineDownloadHistory.h"

namespace dlm::run {

namespace {

// The sessions of a batch report, as the log reads them.
class CReportHistory : public protocol::IDownloadHistory {
public:
    // Keeps only a reference to the report, so it is valid only during the OnBatchComplete call
    // that creates it.
    explicit CReportHistory(const engine::SBatchReport& report) : m_report(report) {}

    int GetHistoryCount(int handle) const override
    {
        const engine::SBatchFile* file = m_report.FileOf(handle);
        return file ? static_cast<int>(file->sessions.size()) : 0;
    }
    int GetHistoryEntry(int handle, int index, protocol::DownloadHistoryEntry& entry) const override
    {
        const engine::SBatchFile* file = m_report.FileOf(handle);
        // An unknown handle or an index outside the session list gives -1 and leaves entry
        // untouched.
        if (!file || index < 0 || index >= static_cast<int>(file->sessions.size()))
            return -1;
        entry = ToLogEntry(file->sessions[static_cast<std::size_t>(index)]);
        return 0;
    }

private:
    const engine::SBatchReport& m_report;
};

} // namespace

void CBatchLogSender::Publish(std::vector<SLogFile> files)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_files = std::move(files);
}

std::vector<SLogFile> CBatchLogSender::Snapshot() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Returns a copy, so the lock is released before the log is built.
    return m_files;
}

int CBatchLogSender::OnBatchComplete(const engine::SBatchReport& report)
{
    int expected = 0;
    // Only the call that turns 0 into 1 goes on; an overlapping batch returns 0 at once, and its
    // report is not logged.
    if (!m_running.compare_exchange_strong(expected, 1))
        return 0;
    protocol::CTypedSortableObArray<protocol::CDownloadFile*> files;
    for (const SLogFile& entry : Snapshot()) {
        auto file = std::make_unique<protocol::CDownloadFile>();
        file->Id = entry.id;
        file->Name = entry.name;
        file->Handle = entry.handle;
        file->LocalPath = entry.localPath;
        files.Add(std::move(file));
    }
    QString log;
    BuildDownloadLog(files, CReportHistory(report), log);
    protocol::SendDownloadLog(m_pool, m_info, log);
    m_running.store(0);
    return 1;
}

} // namespace dlm::run
