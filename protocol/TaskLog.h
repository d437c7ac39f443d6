// The download log: the document that tells the server which sessions
// transferred each started file, and the task that posts it (step 4).
#pragma once

#include "protocol/DownloadFile.h"
#include "protocol/ServerTask.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace dlm::protocol {

class CDownloaderInfo;
struct SLogResult;

// One transfer session of a file, as the engine's resume record keeps it.
struct DownloadHistoryEntry {
    std::int64_t StartTime = 0;  // seconds since 1970 UTC
    std::int64_t LastTime = 0;
    std::int64_t StartOffset = 0;
    std::int64_t EndOffset = 0;
    std::int64_t Bytes = 0;
    std::int64_t BytesPerSecond = 0;
    QString Url;
    std::int32_t Status = 0;     // 1 progress, 31 request failed, 32 transfer failed
};

// The engine's session history, as the log reads it; the layer that owns
// both the engine and the log hands it over.
class IDownloadHistory {
public:
    virtual ~IDownloadHistory() = default;
    // Number of session entries of the download handle; 0 for an unknown one.
    virtual int GetHistoryCount(int handle) const = 0;
    // 0 and the entry, or -1 for an unknown handle or index.
    virtual int GetHistoryEntry(int handle, int index, DownloadHistoryEntry& entry) const = 0;
};

// Local time as "dd.mm.yyyy hh:mm:ss"; "Invalid DateTime" when it cannot be converted.
QString FormatLogTime(std::int64_t secondsSinceEpoch);

// The download-log document (root "downloadlog", child-element form, no
// declaration) for every file with a download handle, in list order.
void BuildDownloadLog(const CTypedSortableObArray<CDownloadFile*>& files, const IDownloadHistory& history,
                      QString& output);

// "Log=" + escaped base64 of the Windows-1252 text, and a final zero byte.
QByteArray BuildLogBody(const QString& logText);

class CMLThreadPoolTaskLog : public CServerTask {
public:
    static constexpr std::uint32_t WaitMs = 10000;

    // `url` is the expanded step-4 URL (GetStep4Url); it is protected here.
    CMLThreadPoolTaskLog(std::shared_ptr<SLogResult> result, const QString& url, const QString& logText);

    void Execute() override;

private:
    std::shared_ptr<SLogResult> m_result;
    QString m_logText;
};

// The batch hook's sequence: the log task on `pool` (the application's task
// pool), at most WaitMs, then cancelled. Returns the log task's status, which
// it also stores in `info`'s LogStatus. The wait ends early when the pool
// cancels the task (at exit), and at once when the pool does not run.
int SendDownloadLog(core::WorkerPoolRef pool, CDownloaderInfo& info, const QString& logText);

} // namespace dlm::protocol
