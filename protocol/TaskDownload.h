// The download-list task (step 2): reads the file list, asks each source's
// load check how busy it is, orders the sources by load and stores the list
// in the downloader record, then sets FileListStatus. Also the generic
// request task that runs one load check.
#pragma once

#include "protocol/InternetRequest.h"
#include "protocol/ThreadPool.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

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
class CMLThreadPoolTaskRequest : public CMLThreadPoolTask {
public:
    enum class Target { Text, Bytes };
    CMLThreadPoolTaskRequest(const QString& url, std::shared_ptr<CRequestResult> result,
                             Target target = Target::Text);

    void Execute(void* pool, void* overlapped) override;
    void Cancel(void* pool, int flag) override;

private:
    QString m_url;
    QString m_agent = QString::fromLatin1(DownloaderAgent);
    std::shared_ptr<CRequestResult> m_result;
    Target m_target;
    CInternetRequest m_request;
};

class CMLThreadPoolTaskDownload : public CMLThreadPoolTask {
public:
    static constexpr std::uint32_t LoadCheckWaitMs = 25000;

    // `url` is the expanded step-2 URL (GetStep2Url); it is protected here.
    // Status and list go to `result` (CDownloaderInfo::NewFileList).
    CMLThreadPoolTaskDownload(std::shared_ptr<SFileListResult> result, const QString& url);

    void Execute(void* pool, void* overlapped) override;
    void Cancel(void* pool, int flag) override;

    // The file model of a download-list document (sources not yet load-checked,
    // files sorted by id). Null when the stop event was set while reading.
    static std::unique_ptr<CDownloadInstructions> ReadFileList(const CPropertySection& root,
                                                               const core::ManualEvent* stop);
    // Runs the load checks on a local pool and orders every file's sources.
    static void CheckLoads(CDownloadInstructions& list, const core::ManualEvent* stop,
                           std::uint32_t waitMs = LoadCheckWaitMs);

private:
    std::shared_ptr<SFileListResult> m_result;
    QString m_url;
    QString m_agent = QString::fromLatin1(DownloaderAgent);
    CInternetRequest m_request;
};

} // namespace dlm::protocol
