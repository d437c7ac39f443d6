/*
 * Fetches the step-2 file list and ranks each file's download sources by load. Execute sends the
 * request, opens the envelope and has ReadFileList build the instructions. CheckLoads then queues
 * one CMLThreadPoolTaskRequest per source that has a load check, on the same pool. It runs every
 * queued check itself, waits out one shared deadline, cancels the checks, and sorts each file's
 * sources. Each check writes into its own mutex-guarded CRequestResult, held by both sides.
 * m_checks, under m_checksLock, lets Cancel reach checks queued while CheckLoads runs.
 */
#include "protocol/TaskDownload.h"

#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Envelope.h"

#include <algorithm>
#include <vector>

namespace dlm::protocol {

// ------------------------------------------------------------- CRequestResult

void CRequestResult::Store(bool succeeded, const QString& text, const QByteArray& bytes)
{
    // All three fields change under one lock, so a reader never pairs a new success flag with the
    // previous text or bytes.
    std::lock_guard guard(m_lock);
    m_succeeded = succeeded;
    m_text = text;
    m_bytes = bytes;
}

bool CRequestResult::Succeeded() const
{
    std::lock_guard guard(m_lock);
    return m_succeeded;
}

QString CRequestResult::Text() const
{
    std::lock_guard guard(m_lock);
    return m_text;
}

QByteArray CRequestResult::Bytes() const
{
    std::lock_guard guard(m_lock);
    return m_bytes;
}

// ---------------------------------------------------- CMLThreadPoolTaskRequest

CMLThreadPoolTaskRequest::CMLThreadPoolTaskRequest(const QString& url, std::shared_ptr<CRequestResult> result,
                                                   Target target, Deadline deadline)
    : m_url(url), m_result(std::move(result)), m_target(target), m_deadline(deadline)
{
}

void CMLThreadPoolTaskRequest::Cancel()
{
    m_request.Close();
}

void CMLThreadPoolTaskRequest::Execute()
{
    // A stop before the start stores a failure with empty text; CheckLoads reads empty text as no
    // answer.
    if (stopEvent().isSet()) {
        m_result->Store(false, {}, {});
        return;
    }
    // Deadline::max() means no shared limit. Otherwise the time left is rounded up to whole
    // milliseconds, so 0.4 ms left becomes 1 ms and still sends, while zero or less fails without
    // sending.
    if (m_deadline != Deadline::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Deadline::clock::now());
        if (left.count() <= 0) {
            m_result->Store(false, {}, {});
            return;
        }
        // The smaller of the time left and the default deadline bounds this request, so one check
        // cannot run past the shared deadline.
        m_request.SetLimits({std::min(left, CInternetRequest::DefaultDeadline), CInternetRequest::MaxResponseBytes});
    }
    const QString url = ProtectQuery(m_url);
    // Success needs a return of 1 and non-empty response text; an empty body fails even for the
    // Bytes target, whose stored value is the raw response.
    if (m_request.Send(m_agent, url, CInternetRequest::VerbGet, QString(), nullptr, 3, &stopEvent()) == 1) {
        const QString text = m_request.GetResponseText();
        if (!text.isEmpty()) {
            if (m_target == Target::Text)
                m_result->Store(true, text, {});
            else
                m_result->Store(true, {}, m_request.Response());
            return;
        }
    }
    m_result->Store(false, {}, {});
}

// --------------------------------------------------- CMLThreadPoolTaskDownload

namespace {

// Strips only CR, LF and spaces at the end: "p=\r\n " becomes "p=", leading and inner ones stay,
// and text of nothing but breaks becomes empty.
QString withoutTrailingBreaks(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1) == u'\r' || text.at(end - 1) == u'\n' || text.at(end - 1) == u' '))
        --end;
    text.truncate(end);
    return text;
}

} // namespace

CMLThreadPoolTaskDownload::CMLThreadPoolTaskDownload(core::WorkerPoolRef pool, std::shared_ptr<SFileListResult> result,
                                                     const QString& url)
    : CServerTask(url), m_pool(std::move(pool)), m_result(std::move(result))
{
}

void CMLThreadPoolTaskDownload::Cancel()
{
    // The list request closes first. The ids are copied under the lock and cancelled after it is
    // released, so the pool's cancel runs without m_checksLock held.
    CServerTask::Cancel();
    std::vector<core::TaskId> checks;
    {
        std::lock_guard guard(m_checksLock);
        checks = m_checks;
    }
    // No wait: the task itself waits for its checks once it sees its stop
    // event, and one running on its own thread ends with this cancel.
    for (const core::TaskId id : checks)
        m_pool.CancelTask(id, 0, true);
}

std::unique_ptr<CDownloadInstructions> CMLThreadPoolTaskDownload::ReadFileList(const CPropertySection& root,
                                                                               const core::ManualEvent* stop)
{
    // A missing totalsize gives 0.
    auto list = std::make_unique<CDownloadInstructions>();
    // 64-bit reading: products of 2 GiB and more keep their size.
    list->TotalSize = static_cast<std::uint64_t>(root.Int64(QStringLiteral("totalsize"), 0));
    // Each file entry is read into a fresh CDownloadFile; it joins the list only if it has a name,
    // at least one usable source and no control characters in its texts.
    for (const CPropertySection& entry : root.Section(QStringLiteral("files")).List(QStringLiteral("file"))) {
        auto file = std::make_unique<CDownloadFile>();
        entry.ReadInt(QStringLiteral("id"), file->Id);
        entry.ReadString(QStringLiteral("name"), file->Name);
        entry.ReadString(QStringLiteral("md5"), file->Md5);
        entry.ReadString(QStringLiteral("md5crypted"), file->Md5Crypted);
        entry.ReadBool(QStringLiteral("unpack"), file->Unpack);
        entry.ReadString(QStringLiteral("subfolder"), file->SubFolder);
        entry.ReadBool(QStringLiteral("runfile"), file->RunFile);
        entry.ReadString(QStringLiteral("runparameters"), file->RunParameters);
        entry.ReadBool(QStringLiteral("decrypt"), file->Decrypt);
        entry.ReadInt64(QStringLiteral("filesize"), file->FileSize);
        // Texts that end up in the line-based instructions text must be single lines.
        const bool unsafe = HasControlCharacters(file->Name) || HasControlCharacters(file->SubFolder)
            || HasControlCharacters(file->Md5) || HasControlCharacters(file->Md5Crypted);
        for (const CPropertySection& download :
             entry.Section(QStringLiteral("downloads")).List(QStringLiteral("download"))) {
            auto source = std::make_unique<CDownloadFileUrl>();
            download.ReadString(QStringLiteral("url"), source->Url);
            download.ReadString(QStringLiteral("loadcheck"), source->LoadCheck);
            download.ReadString(QStringLiteral("offsetparam"), source->OffsetParam);
            // Trailing breaks are stripped from the offset parameter as read from the document.
            source->OffsetParam = withoutTrailingBreaks(source->OffsetParam);
            // A source no download may use is left out; the file keeps its others.
            if (!source->Url.isEmpty() && source->IsUsable())
                file->Urls.Add(std::move(source));
            // The stop is checked after every source, so a long list stops within one source; the
            // partial list is discarded and null returned.
            if (stop != nullptr && stop->isSet())
                return nullptr;
        }
        // A repeated id stays in the list: dropping one file here would end
        // in a run reported complete with that file missing, so the list as
        // a whole is refused before anything is downloaded.
        if (!unsafe && !file->Urls.IsEmpty() && !file->Name.isEmpty())
            list->Files.Add(std::move(file));
    }
    // Sorting happens only after every entry is filtered, so the order is by id over the files
    // that were kept.
    list->Files.Sort(&CDownloadFile::CompareId);
    return list;
}

void CMLThreadPoolTaskDownload::CheckLoads(CDownloadInstructions& list)
{
    using Clock = CMLThreadPoolTaskRequest::Deadline::clock;
    // One deadline, fixed before anything is queued, bounds all checks together: with the default
    // 25000 ms, every check shares those 25 s.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_loadCheckWaitMs);
    struct Check {
        CDownloadFileUrl* source;
        std::shared_ptr<CRequestResult> result;
    };
    std::vector<Check> checks;
    std::vector<core::TaskId> ids;
    for (CDownloadFile* file : list.Files) {
        for (CDownloadFileUrl* source : file->Urls) {
            // Only sources with a load check get a task; each task gets its own result object,
            // kept here beside its source.
            if (source->LoadCheck.isEmpty())
                continue;
            auto result = std::make_shared<CRequestResult>();
            checks.push_back({source, result});
            ids.push_back(m_pool.QueueTask(new CMLThreadPoolTaskRequest(
                source->LoadCheck, result, CMLThreadPoolTaskRequest::Target::Text, deadline)));
            // Each id enters m_checks as soon as it is queued, so a Cancel arriving midway reaches
            // the checks queued so far.
            std::lock_guard guard(m_checksLock);
            m_checks.push_back(ids.back());
        }
    }
    // What no worker has taken yet runs here (see the top of the header).
    for (const core::TaskId id : ids) {
        // Running checks here stops at a stop or at the deadline; what is left is covered by the
        // bounded wait below.
        if (stopEvent().isSet() || Clock::now() >= deadline)
            break;
        m_pool.RunQueuedTask(id);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // The wait gets the time still left, clamped at 0 once the deadline has passed; the stop event
    // ends it early.
    m_pool.WaitForTasks(ids, std::uint32_t(std::max<std::int64_t>(0, left.count())), &stopEvent());
    // Every check is cancelled, finished or not, so none goes on after the list task moves on.
    for (const core::TaskId id : ids)
        m_pool.CancelTask(id, 100, true);
    {
        // Cleared so a later Cancel does not reach checks this task no longer waits for.
        std::lock_guard guard(m_checksLock);
        m_checks.clear();
    }
    // Only now the answers are read; a check that outlived its cancel writes
    // into its own result object and never into the list.
    for (const Check& check : checks)
        check.source->LoadResponse = check.result->Text();
    // A source's load comes from its check's answer, else from its load-check text itself. A check
    // that timed out has empty text, so its load is read from the LoadCheck string. Sources
    // without a check keep their load; each file's sources are then sorted by it.
    for (CDownloadFile* file : list.Files) {
        for (CDownloadFileUrl* source : file->Urls) {
            if (!source->LoadResponse.isEmpty())
                source->SetLoadFromText(source->LoadResponse);
            else if (!source->LoadCheck.isEmpty())
                source->SetLoadFromText(source->LoadCheck);
        }
        file->Urls.Sort(&CDownloadFileUrl::CompareLoad);
    }
}

void CMLThreadPoolTaskDownload::Execute()
{
    // Each early return leaves the status its callee set. A stop after reading or checking gives
    // Cancelled and stores no list; the list is stored before the status becomes Done.
    if (!SendToServer(*m_result))
        return;
    CPropertyDocument document;
    if (!ReadEnvelope(m_request, m_result->Status, document))
        return;
    std::unique_ptr<CDownloadInstructions> list =
        ReadFileList(document.Root(QLatin1String(EnvelopeRoot)), &stopEvent());
    if (!list || stopEvent().isSet()) {
        m_result->Status = StatusCancelled;
        return;
    }
    CheckLoads(*list);
    if (stopEvent().isSet()) {
        m_result->Status = StatusCancelled;
        return;
    }
    m_result->FileList = std::move(list);
    m_result->Status = StatusDone;
}

} // namespace dlm::protocol
