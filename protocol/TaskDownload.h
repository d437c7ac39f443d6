// The download-list task (step 2): reads the file list, asks each source's
// load check how busy it is, orders the sources by load and stores the list
// in the downloader record, then sets FileListStatus. Also the generic
// request task that runs one load check.
//
// The load checks run on the pool the list task runs on (the application's
// task pool), not on a pool of their own. The list task waits for them, so
// while it waits it runs itself every check no worker has taken yet: the
// checks progress however many threads the pool has and however many of them
// are busy, and no thread count has to be reasoned about.
#pragma once

#include "protocol/ServerTask.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace dlm::protocol {

class CDownloadInstructions;
struct SFileListResult;
class CPropertySection;

// Where a request task leaves its answer. Shared with the task, so that a task
// that outlives its pool's bounded waits never writes into freed memory.
class CRequestResult {
public:
    void Store(bool succeeded, const QString& text, const QByteArray& bytes);
    bool Succeeded() const;
    QString Text() const;
    QByteArray Bytes() const;

private:
    mutable std::mutex m_lock;
    bool m_succeeded = false;
    QString m_text;
    QByteArray m_bytes;
};

// GET of one URL with its query protected; the response text (or, for a
// non-text target, the bytes) goes to the result.
class CMLThreadPoolTaskRequest : public core::WorkerTask {
public:
    enum class Target { Text, Bytes };
    using Deadline = std::chrono::steady_clock::time_point;
    // No attempt starts or goes on after `deadline`, whoever runs the task.
    CMLThreadPoolTaskRequest(const QString& url, std::shared_ptr<CRequestResult> result,
                             Target target = Target::Text, Deadline deadline = Deadline::max());

    void Execute() override;
    void Cancel() override;

private:
    QString m_url;
    QString m_agent = QString::fromLatin1(DownloaderAgent);
    std::shared_ptr<CRequestResult> m_result;
    Target m_target;
    Deadline m_deadline;
    CInternetRequest m_request;
};

class CMLThreadPoolTaskDownload : public CServerTask {
public:
    static constexpr std::uint32_t LoadCheckWaitMs = 25000;

    // `url` is the expanded step-2 URL (GetStep2Url); it is protected here.
    // Status and list go to `result` (CDownloaderInfo::NewFileList). `pool`
    // is the pool the task is queued on; its load checks run there too.
    CMLThreadPoolTaskDownload(core::WorkerPoolRef pool, std::shared_ptr<SFileListResult> result, const QString& url);

    // Stops the list request and every load check of the task.
    void Cancel() override;
    void Execute() override;

    // How long the load checks may take together (LoadCheckWaitMs until
    // set); tests shorten it. Before the task is queued.
    void SetLoadCheckWait(std::uint32_t milliseconds) { m_loadCheckWaitMs = milliseconds; }

    // The file model of a download-list document (sources not yet load-checked,
    // files sorted by id). Null when the stop event was set while reading.
    static std::unique_ptr<CDownloadInstructions> ReadFileList(const CPropertySection& root,
                                                               const core::ManualEvent* stop);

private:
    // Runs the load checks and orders every file's sources by load.
    void CheckLoads(CDownloadInstructions& list);

    core::WorkerPoolRef m_pool;
    std::shared_ptr<SFileListResult> m_result;
    std::uint32_t m_loadCheckWaitMs = LoadCheckWaitMs;
    std::mutex m_checksLock;
    std::vector<core::TaskId> m_checks;  // the load checks queued so far, for Cancel
};

} // namespace dlm::protocol
