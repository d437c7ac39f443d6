// The worker-thread pool shared by the server-request pool and the download
// pool: a fixed set of threads taking tasks from one FIFO queue, a registry of
// the tasks handed to the pool, cancellation with bounded waits and shutdown
// through shutdown markers.
//
// Use:
//   class MyTask : public dlm::core::WorkerTask {
//       void Execute(void* workerParameter, void* overlapped) override {
//           if (stopEvent().isSet()) return;      // cancelled before it ran
//           ... blocking work that checks stopEvent() ...
//       }
//       void Cancel(void* workerParameter, int flag) override {
//           ... abort blocking calls (close the connection); any thread ...
//       }
//   };
//   WorkerPool pool;
//   pool.Initialize(&pool, 4);                   // 4 threads
//   TaskId id = pool.QueueTask(new MyTask, true); // auto-delete: pool owns it
//   pool.WaitForTasks(25000, &someStopEvent);    // 1 when all ran
//   pool.CancelAllTasks(100, true, 1);           // stop what still runs
//   pool.Shutdown(1000);                         // bounded; drops queued tasks
//
// Ownership: a queued task belongs to the pool's registry. A task with
// auto-delete is destroyed by its worker right after Execute; other tasks stay
// registered until CancelTask(..., deleteTask = true) or DeleteTasks. A task is
// never destroyed while its Execute or its Cancel runs: whoever would destroy
// it then leaves that to the thread still using it. Tasks are named by the id
// QueueTask returns, so a stale id never reaches a task queued later at the
// same address.
//
// Locks: Execute, Cancel and task destructors always run without any lock of
// the pool held, so a task may take its own locks in them and call the pool.
//
// Threads cannot be killed on POSIX. A worker that does not finish within the
// bounded waits of Shutdown is detached; it keeps the pool's inner state alive
// and leaves as soon as its Execute returns (tasks must make every blocking
// call abortable from Cancel). Such a late task must not use the worker
// parameter or anything its owner frees after Shutdown.
//
// Results follow the HRESULT convention (a negative value is an error), so
// that the numbers the pools report read the same as on other platforms:
// PoolOk (0) or a negative PoolResult.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace dlm::core {

using PoolResult = std::int32_t;
// Names a queued task; 0 names none.
using TaskId = std::uint64_t;
inline constexpr PoolResult PoolOk = 0;
inline constexpr PoolResult PoolFail = static_cast<PoolResult>(0x80004005u);          // E_FAIL
inline constexpr PoolResult PoolNullPointer = static_cast<PoolResult>(0x80004003u);   // E_POINTER
inline constexpr PoolResult PoolWaitTimeout = static_cast<PoolResult>(0x80070102u);   // WAIT_TIMEOUT
inline constexpr PoolResult PoolAlreadyInitialized = static_cast<PoolResult>(0x800704DFu);  // 1247
// An operating-system error number as a PoolResult (0x8007xxxx).
PoolResult PoolResultFromError(int error);

// A manual-reset event. Copies share one event (like a duplicated handle), so
// a waiter keeps it alive even when the object that created it is destroyed.
class ManualEvent {
public:
    explicit ManualEvent(bool initiallySet = false);

    void set() const;
    void reset() const;
    bool isSet() const;
    // True when the event is set within `milliseconds`.
    bool wait(std::uint32_t milliseconds) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

class WorkerPool;

// Base of everything that runs on a WorkerPool.
class WorkerTask {
public:
    WorkerTask();
    // Sets both events, so that nobody stays blocked on a task that is gone.
    virtual ~WorkerTask();
    WorkerTask(const WorkerTask&) = delete;
    WorkerTask& operator=(const WorkerTask&) = delete;

    // Runs on a worker thread; `workerParameter` is the one given to
    // Initialize, `overlapped` is always null.
    virtual void Execute(void* workerParameter, void* overlapped) = 0;
    // Called by the pool's cancel paths, from the cancelling thread, after the
    // stop event was set; possibly while Execute runs on its worker.
    virtual void Cancel(void* workerParameter, int flag);

    // Set when the task is asked to stop; clear at construction.
    const ManualEvent& stopEvent() const { return m_stop; }
    // Clear while Execute runs, set otherwise.
    const ManualEvent& idleEvent() const { return m_idle; }

private:
    ManualEvent m_stop{false};
    ManualEvent m_idle{true};
};

class WorkerPool {
public:
    static constexpr std::uint32_t DefaultTimeoutMs = 36000;

    WorkerPool();
    // Signals every registered task to stop (stop event and Cancel), then
    // Shutdown(0), then destroys every registered task that is not running.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `threadCount` threads (rules of SetSize). PoolAlreadyInitialized
    // when the pool runs already (nothing changes then).
    PoolResult Initialize(void* workerParameter, int threadCount);
    bool IsInitialized() const;
    // n > 0: n threads; n <= 0: -n threads per processor, 0 meaning 2 per
    // processor. Waits up to the stored timeout for each thread to start or
    // leave; PoolWaitTimeout leaves the count partly changed.
    PoolResult SetSize(int threads);
    PoolResult GetSize(int* threads) const;
    PoolResult SetTimeout(std::uint32_t milliseconds);
    PoolResult GetTimeout(std::uint32_t* milliseconds) const;

    // Registers the task, appends it to the queue and returns its id. 0 for a
    // null task, a task that is registered already, or a pool that is not
    // initialised; the pool then did not take the task.
    TaskId QueueTask(WorkerTask* task, bool autoDelete);

    // Withdraws the task if it has not started (it then never runs), sets its
    // stop event, calls its Cancel(parameter, cancelFlag) and waits up to
    // `waitMs` for it to be idle. Then it leaves the registry and is destroyed
    // when `deleteTask`. False when it was still running after the wait: it
    // stays registered with its stop event set. True at once for an id that
    // is not registered (any more).
    bool CancelTask(TaskId id, std::uint32_t waitMs, bool deleteTask, int cancelFlag);
    // CancelTask for every registered task, each waited for at most `waitMs`.
    void CancelAllTasks(std::uint32_t waitMs, bool deleteTasks, int cancelFlag);
    // Sets the stop event and calls Cancel of every registered task; no wait.
    void SignalAllTasks(int cancelFlag);
    // Destroys the registered tasks that have no auto-delete (all of them
    // when `all`); a running one is handed to its worker to destroy.
    void DeleteTasks(bool all);

    // 1 when no task is registered any more; 0 when `stop` was set or
    // `milliseconds` passed first. Checks at least every 100 ms.
    int WaitForTasks(std::uint32_t milliseconds, const ManualEvent* stop);
    std::size_t RegisteredTaskCount() const;

    // Drops the queued tasks, asks every thread to leave and waits up to
    // `maxWaitMs` per thread (0: the stored timeout); threads still busy then
    // are detached. Does nothing when not initialised; Initialize may follow.
    void Shutdown(std::uint32_t maxWaitMs);

private:
    struct State;
    struct Generation;
    friend struct WorkerPoolThreads;
    PoolResult Resize(int threads, std::uint32_t waitMs);

    mutable std::mutex m_resizeLock;  // thread map, resizing, shutdown
    std::shared_ptr<State> m_state;
    std::shared_ptr<Generation> m_generation;  // null when not initialised
    void* m_workerParameter = nullptr;
    std::atomic<std::uint32_t> m_timeoutMs{DefaultTimeoutMs};
};

} // namespace dlm::core
