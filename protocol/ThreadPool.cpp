/*
 * Forwards each operation to the wrapped core::WorkerPool. Two methods add behaviour of their own:
 * QueueTask destroys a task the pool refused, and Close orders a cancel before the shutdown.
 */
#include "protocol/ThreadPool.h"

namespace dlm::protocol {

core::PoolResult CMLThreadPoolBase::Initialize(CMLThreadPoolBase* workerParameter, int threadCount)
{
    return m_pool.Initialize(workerParameter, threadCount);
}

core::TaskId CMLThreadPoolBase::QueueTask(CMLThreadPoolTask* task)
{
    const core::TaskId id = m_pool.QueueTask(task, true);
    // An id of 0 means the pool did not take the task, so it is destroyed here; the caller must
    // not use the pointer after this call in either case.
    if (id == 0)
        delete task;
    return id;
}

int CMLThreadPoolBase::WaitForTasks(std::uint32_t milliseconds, const core::ManualEvent* stop)
{
    return m_pool.WaitForTasks(milliseconds, stop);
}

bool CMLThreadPoolBase::CancelTask(core::TaskId id, std::uint32_t milliseconds)
{
    return m_pool.CancelTask(id, milliseconds, true, 1);
}

void CMLThreadPoolBase::CancelAllTasks(std::uint32_t milliseconds)
{
    m_pool.CancelAllTasks(milliseconds, true, 1);
}

void CMLThreadPoolBase::Shutdown(std::uint32_t maxWaitMs)
{
    m_pool.Shutdown(maxWaitMs);
}

void CMLThreadPoolBase::Close(std::uint32_t shutdownWaitMs, std::uint32_t cancelWaitMs)
{
    // Running tasks first get their stop event and up to cancelWaitMs. Only then does Shutdown
    // drop what is queued and stop the threads.
    CancelAllTasks(cancelWaitMs);
    Shutdown(shutdownWaitMs);
}

} // namespace dlm::protocol
