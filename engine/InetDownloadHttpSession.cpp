/*
 * Runs HTTP file downloads on a worker pool and tracks each one through a session. AddTransfer
 * gives every transfer its own session, whose operation is initialized, given its output file and
 * attached to a heap-allocated task. QueueTransfer hands that task to the pool, where Execute
 * connects and then reads chunks until the reads stop, a read fails or a stop is seen. Cancelling
 * or removing aborts the operation, then either waits for the pool to cancel the task or detaches
 * the task, and reports the end through the session's OnOperationFinished. An operation and its
 * task point at each other, so the task drops its pointer under its lock before the operation may
 * go.
 */
#include "engine/InetDownloadHttp.h"

#include "engine/MetaFile.h"

#include <QThread>

#include <algorithm>

namespace dlm::engine {

// --- CInetDownloadHttpSession ---------------------------------------------------

CInetDownloadHttpSession::CInetDownloadHttpSession(CMetaRecordStore* records) : m_records(records) {}

CInetDownloadHttpSession::~CInetDownloadHttpSession()
{
    // Passing true suppresses OnOperationEnded, so destroying a session reports nothing to the
    // listener.
    CloseAll(true);
}

int CInetDownloadHttpSession::SetListener(IInetDownloadListener* listener)
{
    m_listener = listener;
    return 1;
}

IINetDownloadOperation* CInetDownloadHttpSession::CreateOperation(
    const QString& url, const QString& objectPath, const QString& targetDirectory, const QString& fileName, const QString& displayName, int fileId)
{
    auto operation = std::make_unique<CInetDownloadHttpFileOperationDecrypt>(m_records);
    // Init and OpenFile must both succeed. On either failure the half-built operation is destroyed
    // first, then CloseAll(false) reports each operation already listed as ended and empties the
    // session, and null is returned.
    if (!operation->Init(this, url, objectPath, displayName, fileId)
        || !operation->OpenFile(targetDirectory, fileName)) {
        operation.reset();
        CloseAll(false);
        return nullptr;
    }
    // Both lists grow together, so the raw-pointer list and the owning list stay aligned entry for
    // entry.
    m_operationPointers.push_back(operation.get());
    m_operations.push_back(std::move(operation));
    return m_operations.back().get();
}

void CInetDownloadHttpSession::OnOperationFinished(IINetDownloadOperation* operation, bool cancelled,
                                                   bool removed)
{
    // A cancel or a removal marks the whole session as stopping, and that forces the Close below
    // whatever the operation's state.
    if (cancelled || removed)
        m_sessionState = SessionStopping;
    // Only an operation with no error code of its own gets a result here, so an earlier failure is
    // never overwritten by success or cancel.
    if (operation->GetErrorCode() == OperationNoError)
        operation->SetResult(cancelled ? StepCancelled : StepSuccess);
    // Removed operations are not reported, the same rule CloseAll(true) follows.
    if (m_listener && !removed)
        m_listener->OnOperationEnded(operation);
    const std::int32_t state = operation->GetState();
    // Close runs for opened or stopping operations, and for every operation once the session is
    // stopping; in other states the operation is left open.
    if (state == OperationOpened || state == OperationStopping || m_sessionState == SessionStopping)
        operation->Close();
}

void CInetDownloadHttpSession::CloseAll(bool removed)
{
    // Each owned operation is reported before the lists are cleared, and clearing destroys the
    // operations, so a pointer returned by CreateOperation is invalid afterwards.
    for (auto& operation : m_operations) {
        if (m_listener && !removed)
            m_listener->OnOperationEnded(operation.get());
    }
    m_operationPointers.clear();
    m_operations.clear();
}

// --- CInetDownloadHttpFileTask -------------------------------------------------

CInetDownloadHttpFileTask::CInetDownloadHttpFileTask(CInetDownloadHttpFileOperation* operation)
    : m_operation(operation)
{
}

CInetDownloadHttpFileTask::~CInetDownloadHttpFileTask()
{
    // Setting the finished event on destruction releases any waiter, even when Execute never ran
    // or never reached its end.
    m_finished.set();
}

void CInetDownloadHttpFileTask::DetachOperation()
{
    // Taking m_taskLock waits out any Connect or ReadChunk that Execute has in progress, so once
    // this returns the task no longer touches the operation.
    std::lock_guard lock(m_taskLock);
    m_operation = nullptr;
}

void CInetDownloadHttpFileTask::Execute()
{
    // Reset first, so a waiter sees the task as unfinished for the whole run.
    m_finished.reset();
    m_result = 2;
    {
        std::lock_guard lock(m_taskLock);
        // Connect runs under m_taskLock, so DetachOperation blocks until it returns. Cancel avoids
        // that wait for a connecting operation by aborting and stopping it instead.
        if (m_operation)
            m_result = m_operation.load()->Connect();
    }
    if (m_result == StepSuccess) {
        // Starting at 1 only lets the first pass run. After that, lastRead is handed to ReadChunk
        // on each pass, and the loop ends once it is no longer positive.
        std::int64_t lastRead = 1;
        while (lastRead > 0) {
            bool paused = false;
            bool haveOperation = false;
            {
                std::lock_guard lock(m_taskLock);
                haveOperation = m_operation != nullptr;
                paused = haveOperation && m_operation.load()->GetState() == OperationPaused;
            }
            // While paused, the task waits on the stop event in short steps and reads nothing; the
            // connection stays open meanwhile. A stop set during the wait ends the pause at once.
            if (paused && !stopEvent().isSet()) {
                stopEvent().wait(20);  // the connection stays open meanwhile
                continue;
            }
            // A stop, or an operation detached by Cancel or DetachOperation, ends the task as
            // cancelled. Finish is called only if the operation is still attached.
            if (stopEvent().isSet() || !haveOperation) {
                m_result = StepCancelled;
                std::lock_guard lock(m_taskLock);
                if (m_operation)
                    m_operation.load()->Finish(StepCancelled);
                break;
            }
            // The lock is held across ReadChunk, so the operation cannot be detached in the middle
            // of a read.
            std::lock_guard lock(m_taskLock);
            // If the operation was detached between the check above and this lock, the next pass
            // sees no operation and cancels.
            if (!m_operation)
                continue;
            const int result = m_operation.load()->ReadChunk(lastRead);
            m_result = result;
            // A negative result is a failure; it stays in m_result and ends the loop.
            if (result < 0)
                break;
        }
    }
    m_finished.set();
}

void CInetDownloadHttpFileTask::Cancel()
{
    // Whatever the state, a blocked connect or read must give up now.
    CInetDownloadHttpFileOperation* operation = m_operation.load();
    // The pointer is read without the lock, because Execute may hold that lock for the whole of a
    // blocked read.
    if (!operation)
        return;
    // The state is sampled before Abort, so the choice below rests on the state the cancel found.
    const bool connecting = operation->GetState() == OperationConnecting;
    operation->Abort();
    if (connecting) {
        operation->Stop();  // the task keeps it; the connect step fails
        return;
    }
    // In any other state the operation is detached and the result set to cancelled under the lock.
    // This waits for a ReadChunk that Abort has not yet ended.
    std::lock_guard lock(m_taskLock);
    m_operation = nullptr;
    m_result = StepCancelled;
}

// --- CInetDownloadTransferSet --------------------------------------------------

CInetDownloadTransferSet::CInetDownloadTransferSet(IInetDownloadListener* listener,
                                                   CMetaRecordStore* records)
    : m_listener(listener), m_records(records)
{
    m_pool.Initialize(DownloadThreads);
}

CInetDownloadTransferSet::~CInetDownloadTransferSet()
{
    // ShutdownTransfers guards itself with m_shutDown, so after an earlier explicit call this one
    // does nothing.
    ShutdownTransfers();
}

CInetDownloadHttpFileOperationDecrypt* CInetDownloadTransferSet::AddTransfer(
    const QString& url, int fileId, const QString& targetDirectory, const QString& fileName)
{
    SDownloadUrl parts;
    // A URL that ParseDownloadUrl rejects creates nothing.
    if (!ParseDownloadUrl(url, parts))
        return nullptr;
    QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    if (!fileName.isEmpty())
        name = fileName;
    // Each transfer gets its own session, which shares the set's listener and record store.
    auto session = std::make_unique<CInetDownloadHttpSession>(m_records);
    session->SetListener(m_listener);
    IINetDownloadOperation* created = session->CreateOperation(
        url, parts.objectPath, targetDirectory, name, name, fileId);
    // On failure the session, which CreateOperation has already emptied, is destroyed when this
    // returns.
    if (!created)
        return nullptr;
    // The cast holds because CreateOperation only ever builds
    // CInetDownloadHttpFileOperationDecrypt.
    auto* operation = static_cast<CInetDownloadHttpFileOperationDecrypt*>(created);
    operation->SetTask(new CInetDownloadHttpFileTask(operation));  // owned by the pool once queued
    // Only the session list is locked. The operation is returned with a task whose pool id is
    // still 0, which marks it as not yet queued.
    std::lock_guard lock(m_sessionsLock);
    m_sessions.push_back(std::move(session));
    return operation;
}

int CInetDownloadTransferSet::QueueTransfer(IINetDownloadOperation* operation)
{
    CInetDownloadHttpFileTask* task = operation ? operation->GetTask() : nullptr;
    // A pool id of 0 means the task was never queued, so a second queue attempt is refused with 0.
    if (!task || task->PoolId() != 0)
        return 0;
    // The id from QueueTask is stored even when it is 0, so after a failed queue the task can be
    // queued again.
    task->SetPoolId(m_pool.QueueTask(task, false));
    return task->PoolId() != 0 ? 1 : 0;
}

IInetDownloadSession* CInetDownloadTransferSet::SessionOf(IINetDownloadOperation* operation)
{
    std::lock_guard lock(m_sessionsLock);
    for (const auto& session : m_sessions) {
        const auto& operations = session->Operations();
        if (std::find(operations.begin(), operations.end(), operation) != operations.end())
            return session.get();
    }
    return nullptr;
}

namespace {

// Cancels and deletes the operation's task; if it is still running after the
// wait, the task lets go of the operation so that it can be destroyed later.
void cancelTaskOf(core::WorkerPool& pool, IINetDownloadOperation* operation)
{
    CInetDownloadHttpFileTask* task = operation->TakeTask();
    if (!task)
        return;
    if (task->PoolId() == 0)
        delete task;  // never handed to the pool: still ours
    else if (!pool.CancelTask(task->PoolId(), 5000, true))
        task->DetachOperation();  // still running; deleted at shutdown
}

// Lets go of the operation's task without waiting for it.
void releaseTaskOf(IINetDownloadOperation* operation)
{
    CInetDownloadHttpFileTask* task = operation->TakeTask();
    if (!task)
        return;
    // Detaching first stops a queued or running task from using the operation. Only a never-queued
    // task is deleted here, because a queued one belongs to the pool.
    task->DetachOperation();
    if (task->PoolId() == 0)
        delete task;
}

} // namespace

int CInetDownloadTransferSet::CancelTransfer(IINetDownloadOperation* operation, int flag)
{
    // An operation found in no session makes this return 0 and is left untouched.
    IInetDownloadSession* session = SessionOf(operation);
    if (!session)
        return 0;
    // Abort comes before the cancel so that a blocked connect or read gives up and the pool's wait
    // can end.
    operation->Abort();
    cancelTaskOf(m_pool, operation);
    // A nonzero flag reports the end as cancelled. Zero reports success, provided the operation
    // has no error code.
    session->OnOperationFinished(operation, flag != 0, false);
    return 1;
}

void CInetDownloadTransferSet::RemoveSession(IInetDownloadSession* session, bool flag)
{
    // With flag set, each task is released without waiting and the end is reported as a removal,
    // so the listener hears nothing. Without it, each task is cancelled with a wait and the
    // listener is told.
    for (IINetDownloadOperation* operation : session->Operations()) {
        operation->Abort();
        if (!flag)
            cancelTaskOf(m_pool, operation);
        else
            releaseTaskOf(operation);
        session->OnOperationFinished(operation, false, flag);
    }
    // The session is taken out of m_sessions under the lock but closed after the lock is released,
    // so CloseAll runs without m_sessionsLock held.
    std::unique_ptr<IInetDownloadSession> owned;
    {
        std::lock_guard lock(m_sessionsLock);
        auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                               [session](const auto& s) { return s.get() == session; });
        // A session that this set does not own is left as it is.
        if (it == m_sessions.end())
            return;
        owned = std::move(*it);
        m_sessions.erase(it);
    }
    owned->CloseAll(flag);
}

void CInetDownloadTransferSet::RemoveAllSessions(bool flag)
{
    // Each pass takes the front session under the lock and removes it without the lock.
    // RemoveSession erases it, so the list shrinks and the loop ends once it is empty.
    for (;;) {
        IInetDownloadSession* first = nullptr;
        {
            std::lock_guard lock(m_sessionsLock);
            if (m_sessions.empty())
                return;
            first = m_sessions.front().get();
        }
        // Marking the session as stopping first makes OnOperationFinished close every operation,
        // whatever its state.
        first->SetSessionState(SessionStopping);
        RemoveSession(first, flag);
    }
}

void CInetDownloadTransferSet::ShutdownTransfers()
{
    if (m_shutDown)
        return;
    // The flag is set before any work, so a second call, such as the destructor's after an
    // explicit one, returns at once.
    m_shutDown = true;
    // Tasks are signalled before the pool is shut down with a bounded wait.
    m_pool.SignalAllTasks();
    m_pool.Shutdown(1000);
    // Tasks that never ran or still run let go of their operations first.
    {
        std::lock_guard lock(m_sessionsLock);
        for (const auto& session : m_sessions)
            for (IINetDownloadOperation* operation : session->Operations())
                releaseTaskOf(operation);
    }
    // The pool deletes its tasks only after every operation has let go of its task, so no deleted
    // task is left pointing at a live operation.
    m_pool.DeleteTasks(true);
    // With true, sessions go without listener calls. Their operations no longer have tasks, so
    // releaseTaskOf does nothing there.
    RemoveAllSessions(true);
}

} // namespace dlm::engine
