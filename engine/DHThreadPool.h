// The download pool: every file transfer runs as a task on a fixed set of
// worker threads, with a registry of handed-over tasks so that one task can
// be cancelled with a bounded wait and all tasks can be told to stop at once.
#pragma once

#include "core/WorkerPool.h"

#include <cstdint>

namespace dlm::engine {

class CDHThreadPool;

// Configuration slots of the pool.
class IThreadPoolConfig {
public:
    virtual ~IThreadPoolConfig() = default;
    virtual core::PoolResult SetSize(int threads) = 0;
    virtual core::PoolResult GetSize(int* threads) const = 0;
    virtual core::PoolResult SetTimeout(std::uint32_t milliseconds) = 0;
    virtual core::PoolResult GetTimeout(std::uint32_t* milliseconds) const = 0;
};

// Base of everything that runs on the download pool. The cancel event is the
// worker pool's stop event; the idle event is clear while the task runs.
class CDHThreadPoolTask : public core::WorkerTask {
public:
    virtual void ExecuteOnPool(CDHThreadPool* pool, void* overlapped) = 0;
    // Called by the cancel paths from the cancelling thread, after the cancel
    // event was set; possibly while ExecuteOnPool runs. Nothing by default.
    virtual void CancelOnPool(CDHThreadPool* pool, int flag);

    const core::ManualEvent& CancelEvent() const { return stopEvent(); }
    const core::ManualEvent& IdleEvent() const { return idleEvent(); }

private:
    void Execute(void* workerParameter, void* overlapped) final;
    void Cancel(void* workerParameter, int flag) final;
};

// The pool itself: threads, pending queue, registry and shutdown.
class CDHThreadPoolBase : public IThreadPoolConfig {
public:
    CDHThreadPoolBase() = default;
    ~CDHThreadPoolBase() override = default;

    // Starts `threadCount` threads handing `workerParameter` to every task.
    // Threads get the default stack size and priority.
    // core::PoolAlreadyInitialized when running.
    core::PoolResult Initialize(void* workerParameter, int threadCount);
    core::PoolResult SetSize(int threads) override { return m_pool.SetSize(threads); }
    core::PoolResult GetSize(int* threads) const override { return m_pool.GetSize(threads); }
    core::PoolResult SetTimeout(std::uint32_t ms) override { return m_pool.SetTimeout(ms); }
    core::PoolResult GetTimeout(std::uint32_t* ms) const override { return m_pool.GetTimeout(ms); }
    // Drops queued tasks and stops the threads, waiting up to `maxWaitMs` per
    // thread (0: the stored timeout). A thread that overruns is detached.
    void Shutdown(std::uint32_t maxWaitMs) { m_pool.Shutdown(maxWaitMs); }

protected:
    core::WorkerPool m_pool;
};

// What the engine holds: the download pool with its task registry.
class CDHThreadPool : public CDHThreadPoolBase {
public:
    static constexpr int DownloadThreads = 5;

    // The task's id when queued; 0 when it could not be (the caller keeps it).
    core::TaskId QueueTask(CDHThreadPoolTask* task, bool autoDelete);
    // Withdraws the task if it has not started, sets its cancel event, calls
    // its CancelOnPool(pool, 0) and waits up to `waitMs` for it to be idle;
    // then unregisters it and destroys it when `deleteTask`. False when it
    // still ran after the wait (it stays registered, its cancel event set).
    bool CancelTask(core::TaskId id, bool deleteTask, std::uint32_t waitMs);
    // Sets every registered task's cancel event and calls its
    // CancelOnPool(pool, flag); waits for nothing.
    void CancelAllTasks(int flag) { m_pool.SignalAllTasks(flag); }
    // Destroys the registered tasks without auto-delete (all when `all`); a
    // task still running is destroyed by its worker when it returns.
    void DeleteTasks(bool all) { m_pool.DeleteTasks(all); }
    // CancelAllTasks(1), then Shutdown(maxWaitMs).
    void Close(std::uint32_t maxWaitMs);

    std::size_t RegisteredTaskCount() const { return m_pool.RegisteredTaskCount(); }
};

} // namespace dlm::engine
