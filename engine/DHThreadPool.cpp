/*
 * Forwards the download pool's calls to core::WorkerPool, and turns the worker pool's untyped
 * worker parameter back into the CDHThreadPool that tasks receive. Close signals all registered
 * tasks before stopping the threads.
 */
#include "engine/DHThreadPool.h"

namespace dlm::engine {

void CDHThreadPoolTask::CancelOnPool(CDHThreadPool*, int) {}

void CDHThreadPoolTask::Execute(void* workerParameter, void* overlapped)
{
    // The cast assumes Initialize was given this pool itself as workerParameter.
    ExecuteOnPool(static_cast<CDHThreadPool*>(workerParameter), overlapped);
}

void CDHThreadPoolTask::Cancel(void* workerParameter, int flag)
{
    CancelOnPool(static_cast<CDHThreadPool*>(workerParameter), flag);
}

core::PoolResult CDHThreadPoolBase::Initialize(void* workerParameter, int threadCount)
{
    return m_pool.Initialize(workerParameter, threadCount);
}

core::TaskId CDHThreadPool::QueueTask(CDHThreadPoolTask* task, bool autoDelete)
{
    return m_pool.QueueTask(task, autoDelete);
}

bool CDHThreadPool::CancelTask(core::TaskId id, bool deleteTask, std::uint32_t waitMs)
{
    // WorkerPool takes the wait before the delete flag, the reverse of this method's order.
    return m_pool.CancelTask(id, waitMs, deleteTask, 0);
}

void CDHThreadPool::Close(std::uint32_t maxWaitMs)
{
    // Signalling first lets running tasks stop within Shutdown's bounded wait.
    CancelAllTasks(1);
    Shutdown(maxWaitMs);
}

} // namespace dlm::engine
