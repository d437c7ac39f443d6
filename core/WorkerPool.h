// The worker-thread pool under the server-request pool and the download pool:
// a fixed set of threads taking tasks from one FIFO queue, a registry of the
// tasks handed to the pool, cancellation with bounded waits and a bounded
// shutdown.
//
// Use:
//   class MyTask : public dlm::core::WorkerTask {
//       void Execute() override {
//           if (stopEvent().isSet()) return;      // cancelled before it ran
//           ... blocking work that checks stopEvent() ...
//       }
//       void Cancel() override {
//           ... abort blocking calls (close the connection); any thread ...
//       }
//   };
//   WorkerPool pool;
//   pool.Initialize(4);                            // 4 threads
//   TaskId id = pool.QueueTask(new MyTask);        // auto-delete: pool owns it
//   pool.WaitForTasks(25000, &someStopEvent);      // 1 when all ran
//   pool.CancelAllTasks(100, true);                // stop what still runs
//   pool.Shutdown(1000);                           // bounded; drops queued tasks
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
// Threads cannot be killed on POSIX. A worker still inside its task when the
// wait of Shutdown is over is detached: it keeps the pool's inner state alive
// and leaves as soon as its Execute returns (tasks make every blocking call
// abortable from Cancel), destroying its task if that has auto-delete. A task
// that queues further tasks holds a WorkerPoolRef, never the pool itself, so
// that even when it runs late it finds the pool shut down, not freed.
//
// Results follow the HRESULT convention (a negative value is an error), so
// that the numbers the pools report read the same as on other platforms:
// PoolOk (0) or a negative PoolResult.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace dlm::core {

using PoolResult = std::int32_t;
// Names a queued task; 0 names none.
using TaskId = std::uint64_t;
inline constexpr PoolResult PoolOk = 0;
inline constexpr PoolResult PoolFail = static_cast<PoolResult>(0x80004005u);          // E_FAIL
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

// Base of everything that runs on a WorkerPool.
class WorkerTask {
public:
    WorkerTask();
    // Sets both events, so that nobody stays blocked on a task that is gone.
    virtual ~WorkerTask();
    WorkerTask(const WorkerTask&) = delete;
    WorkerTask& operator=(const WorkerTask&) = delete;

    // Runs on a worker thread (or on the thread of RunQueuedTask).
    virtual void Execute() = 0;
    // Called by the pool's cancel paths, from the cancelling thread, after the
    // stop event was set; possibly while Execute runs on its worker.
    virtual void Cancel();

    // Set when the task is asked to stop; clear at construction.
    const ManualEvent& stopEvent() const { return m_stop; }
    // Clear while Execute runs, set otherwise.
    const ManualEvent& idleEvent() const { return m_idle; }

private:
    ManualEvent m_stop{false};
    ManualEvent m_idle{true};
};

// What a task needs to hand work to the pool it runs on and wait for it.
// Copies share the pool's inner state: after the pool is shut down or
// destroyed a copy still answers, as a pool that is not running.
class WorkerPoolRef {
public:
    // Registers the task, appends it to the queue and returns its id. 0 for a
    // null task, a task that is registered already, or a pool that is not
    // running. A refused auto-delete task is destroyed (unless it is the one
    // registered already); a refused other task stays the caller's.
    TaskId QueueTask(WorkerTask* task, bool autoDelete = true);

    // Withdraws the task if it has not started (it then never runs), sets its
    // stop event, calls its Cancel and waits up to `waitMs` for it to be idle.
    // Then it leaves the registry and is destroyed when `deleteTask`. False
    // when it was still running after the wait: it stays registered with its
    // stop event set. True at once for an id that is not registered (any more).
    bool CancelTask(TaskId id, std::uint32_t waitMs, bool deleteTask);

    // 1 when none of `ids` is registered any more; 0 when `stop` was set or
    // `milliseconds` passed first. Checks at least every 100 ms.
    int WaitForTasks(std::span<const TaskId> ids, std::uint32_t milliseconds, const ManualEvent* stop);

    // Runs the task on the calling thread, as its worker would have, when it
    // is still queued; false when a worker took it already, it was withdrawn
    // or it is unknown. Lets a task that waits for tasks it queued do their
    // work itself when every other thread of the pool is busy.
    bool RunQueuedTask(TaskId id);

protected:
    struct Core;
    explicit WorkerPoolRef(std::shared_ptr<Core> core);

    std::shared_ptr<Core> m_core;
};

class WorkerPool : public WorkerPoolRef {
public:
    // What the destructor waits for the threads at most.
    static constexpr std::uint32_t DestroyWaitMs = 36000;

    WorkerPool();
    // Signals every registered task to stop (stop event and Cancel), then
    // Shutdown(DestroyWaitMs), then destroys every registered task that is
    // not running.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `threadCount` (at least 1) threads. PoolAlreadyInitialized when
    // the pool runs already (nothing changes then).
    PoolResult Initialize(int threadCount);
    bool IsInitialized() const;

    // A handle for tasks that queue further tasks on this pool.
    WorkerPoolRef Ref() const { return static_cast<const WorkerPoolRef&>(*this); }

    // CancelTask for every registered task, each waited for at most `waitMs`.
    void CancelAllTasks(std::uint32_t waitMs, bool deleteTasks);
    // Sets the stop event and calls Cancel of every registered task; no wait.
    void SignalAllTasks();
    // Destroys the registered tasks that have no auto-delete (all of them
    // when `all`); a running one is handed to its worker to destroy.
    void DeleteTasks(bool all);

    // 1 when no task is registered any more; 0 when `stop` was set or
    // `milliseconds` passed first. Checks at least every 100 ms.
    int WaitForTasks(std::uint32_t milliseconds, const ManualEvent* stop);
    using WorkerPoolRef::WaitForTasks;
    std::size_t RegisteredTaskCount() const;

    // Drops the queued tasks (they stay registered, unrun), lets every thread
    // finish its task and waits up to `maxWaitMs` for all of them together;
    // threads still busy then are detached. Does nothing when not
    // initialised; Initialize may follow.
    void Shutdown(std::uint32_t maxWaitMs);

private:
    std::mutex m_lifeLock;  // serialises Initialize and Shutdown
};

} // namespace dlm::core
