/*
 * Builds and posts the step-4 download log. BuildDownloadLog turns each file with a download
 * handle into a file element, with one session per entry the IDownloadHistory reports.
 * BuildLogBody wraps the text as a form body, and CMLThreadPoolTaskLog posts it. SendDownloadLog
 * queues that task, waits a bounded time, cancels it and copies its status into the downloader
 * record.
 */
#include "protocol/TaskLog.h"

#include "protocol/DownloaderInfo.h"
#include "protocol/PropertyDocument.h"

#include "core/Windows1252.h"

#include <QDateTime>

namespace dlm::protocol {

namespace {
// The engine hands URLs out through a buffer of this many characters.
constexpr int UrlBufferCharacters = 4096;
}

QString FormatLogTime(std::int64_t secondsSinceEpoch)
{
    // The range the platform's time conversion accepts: 1970 up to the year 3000.
    constexpr std::int64_t latest = 32535215999;
    // Values outside this range give "Invalid DateTime" without any conversion; 0 formats as
    // 01.01.1970 00:00:00 UTC shown in local time.
    if (secondsSinceEpoch < 0 || secondsSinceEpoch > latest)
        return QStringLiteral("Invalid DateTime");
    const QDateTime time = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toLocalTime();
    if (!time.isValid())
        return QStringLiteral("Invalid DateTime");
    return time.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

void BuildDownloadLog(const CTypedSortableObArray<CDownloadFile*>& files, const IDownloadHistory& history,
                      QString& output)
{
    CPropertyDocument document = CPropertyDocument::Create(QStringLiteral("downloadlog"), false);
    CPropertySection root = document.RootElement();
    CPropertySection list = root.OpenSection(QStringLiteral("downloadfiles"));
    for (const CDownloadFile* file : files) {
        // A handle of 0 marks a file without a download; it gets no entry.
        if (file->Handle == 0)
            continue;
        CPropertySection entry = list.AppendEntry(QStringLiteral("file"));
        entry.WriteInt(QStringLiteral("id"), file->Id);
        entry.WriteString(QStringLiteral("filename"), file->Name);
        const int count = history.GetHistoryCount(file->Handle);
        CPropertySection sessions = entry.OpenSection(QStringLiteral("sessions"));
        for (int index = 0; index < count; ++index) {
            // The session element is appended before the lookup, so a failed lookup still leaves
            // an empty session; the session count stays equal to the history count.
            CPropertySection session = sessions.AppendEntry(QStringLiteral("session"));
            DownloadHistoryEntry item;
            if (history.GetHistoryEntry(file->Handle, index, item) != 0)
                continue;
            session.WriteString(QStringLiteral("start"), FormatLogTime(item.StartTime));
            session.WriteString(QStringLiteral("end"), FormatLogTime(item.LastTime));
            // A 5000-character URL keeps its first 4095 characters.
            session.WriteString(QStringLiteral("url"), item.Url.left(UrlBufferCharacters - 1));
            session.WriteInt(QStringLiteral("status"), item.Status);
            session.WriteString(QStringLiteral("targetpath"), file->LocalPath);
        }
    }
    output = document.ToXml(false);
}

QByteArray BuildLogBody(const QString& logText)
{
    // The text goes to Windows-1252, then base64, then URL escaping, and the body ends with one
    // zero byte after the escaped text.
    const QByteArray base64 = core::ToWindows1252(logText).toBase64();
    QByteArray body = QByteArrayLiteral("Log=") + EscapeUrlText(base64);
    body.append('\0');
    return body;
}

CMLThreadPoolTaskLog::CMLThreadPoolTaskLog(std::shared_ptr<SLogResult> result, const QString& url,
                                           const QString& logText)
    : CServerTask(url), m_result(std::move(result)), m_logText(logText)
{
}

void CMLThreadPoolTaskLog::Execute()
{
    const QByteArray body = BuildLogBody(m_logText);
    // Only an answered request sets Done; otherwise SendToServer has already stored Cancelled or
    // RequestFailed. The response body is not read.
    if (SendToServer(*m_result, CInternetRequest::VerbPost, &body))
        m_result->Status = StatusDone;
}

int SendDownloadLog(core::WorkerPoolRef pool, CDownloaderInfo& info, const QString& logText)
{
    auto result = std::make_shared<SLogResult>();
    const core::TaskId ids[] = {pool.QueueTask(new CMLThreadPoolTaskLog(result, info.GetStep4Url(), logText))};
    // A null stop event means only the WaitMs bound or the pool ends the wait.
    pool.WaitForTasks(ids, CMLThreadPoolTaskLog::WaitMs, nullptr);
    // A task still sending is stopped; one the cancel cannot end at once
    // writes only into its own result, which it keeps alive.
    pool.CancelTask(ids[0], 100, true);
    // Read after the cancel; the shared result outlives a task that is still running.
    const int status = result->Status.load();
    info.LogStatus = status;
    return status;
}

} // namespace dlm::protocol
