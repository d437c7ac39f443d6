// The server-request task pool: the shared pool of the application (4
// threads) and the short-lived local pools of the load checks and the log.
// Built on core::WorkerPool; every task is auto-delete.
#pragma once

#include "core/WorkerPool.h"

#include <cstdint>

namespace dlm::protocol {

class CMLThreadPoolBase;

// Base of every server task: Execute (pool, overlapped) runs on a pool
// thread; Cancel (pool, flag) is called from the cancelling thread after the
// stop event was set. `pool` is the CMLThreadPoolBase given to Initialize.
class CMLThreadPoolTask : public core::WorkerTask {
public:
    bool StopRequested() const { return stopEvent().isSet(); }
};

class CMLThreadPoolBase {
public:
    static constexpr std::uint32_t DefaultTimeoutMs = core::WorkerPool::DefaultTimeoutMs;

    CMLThreadPoolBase() = default;
    // Shuts down (stored timeout) and destroys the tasks that are not running.
    ~CMLThreadPoolBase() = default;
    CMLThreadPoolBase(const CMLThreadPoolBase&) = delete;
    CMLThreadPoolBase& operator=(const CMLThreadPoolBase&) = delete;

    // The worker parameter is handed to each task's Execute; the program
    // always passes the pool itself.
    core::PoolResult Initialize(CMLThreadPoolBase* workerParameter, int threadCount);
    core::PoolResult SetSize(int threads) { return m_pool.SetSize(threads); }
    core::PoolResult GetSize(int* threads) const { return m_pool.GetSize(threads); }
    core::PoolResult SetTimeout(std::uint32_t ms) { return m_pool.SetTimeout(ms); }
    core::PoolResult GetTimeout(std::uint32_t* ms) const { return m_pool.GetTimeout(ms); }

    // Takes the task: its id once posted, or 0 when the pool does not run
    // (the task is then destroyed at once).
    core::TaskId QueueTask(CMLThreadPoolTask* task);
    // 1 when every task has run; 0 when `stop` was set or the time passed.
    int WaitForTasks(std::uint32_t milliseconds, const core::ManualEvent* stop);
    // True when the task is done and destroyed; false when it still ran after
    // `milliseconds` (it stays registered with its stop event set and is
    // destroyed by its worker when it returns).
    bool CancelTask(core::TaskId id, std::uint32_t milliseconds);
    void CancelAllTasks(std::uint32_t milliseconds);
    // Drops queued tasks and stops the threads within `maxWaitMs` per thread.
    void Shutdown(std::uint32_t maxWaitMs);
    // CancelAllTasks(cancelWait), then Shutdown(shutdownWait).
    void Close(std::uint32_t shutdownWaitMs, std::uint32_t cancelWaitMs);

    bool IsInitialized() const { return m_pool.IsInitialized(); }
    std::size_t RegisteredTaskCount() const { return m_pool.RegisteredTaskCount(); }

private:
    core::WorkerPool m_pool;
};

} // namespace dlm::protocol
