/*
 * Exercises WorkerPool, which runs WorkerTask objects from one queue on the number of threads
 * given to Initialize and keeps each task registered under a non-zero TaskId. Tasks queued with
 * auto-delete are destroyed by the pool. The others stay registered until DeleteTasks runs or a
 * cancel removes them. GateTask is the common probe: it blocks on a gate event, optionally ends on
 * its stop event, and reports its id, Cancel calls and destruction to a shared Journal. The tests
 * cover run order, cancelling queued and running tasks, bounded waits and shutdowns, stale ids at
 * reused addresses, and tasks that outlive their pool.
 */
#include "core/WorkerPool.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using namespace dlm::core;
using dlm::test::waitUntil;

namespace {

// What the tasks of one test did; shared so that late (detached) tasks can
// still report after the test's pool is gone.
struct Journal {
    // Guards ran only; the two counters are atomics, since workers and detached threads bump them
    // without the lock.
    std::mutex lock;
    std::vector<int> ran;
    std::atomic<int> destroyed{0};
    std::atomic<int> cancels{0};
    void record(int id)
    {
        std::lock_guard guard(lock);
        ran.push_back(id);
    }
    // Returns a copy, so that comparisons happen outside the lock while workers may still append.
    std::vector<int> order()
    {
        std::lock_guard guard(lock);
        return ran;
    }
};

// Runs until its gate opens; with `obeyStop` its Cancel opens the gate.
class GateTask : public WorkerTask {
public:
    // The tests rely on copies of a ManualEvent sharing one state, so a copy set elsewhere opens
    // this gate.
    GateTask(std::shared_ptr<Journal> journal, int id, ManualEvent gate, bool obeyStop = true)
        : m_journal(std::move(journal)), m_id(id), m_gate(std::move(gate)), m_obeyStop(obeyStop) {}
    ~GateTask() override { ++m_journal->destroyed; }
    void Execute() override
    {
        // Set before blocking, so a test waiting on it knows a worker has taken this very task.
        started.set();
        // Polls the gate every 10 ms so that the stop event can be checked in between; a stopped
        // task still records its id below.
        while (!m_gate.wait(10)) {
            if (m_obeyStop && stopEvent().isSet())
                break;
        }
        m_journal->record(m_id);
    }
    // Only counts the call; what ends Execute is the stop event, which the pool sets.
    void Cancel() override { ++m_journal->cancels; }
    ManualEvent started;

private:
    std::shared_ptr<Journal> m_journal;
    int m_id;
    ManualEvent m_gate;
    bool m_obeyStop;
};

// Already set, so Execute records its id and returns at once.
ManualEvent openGate() { return ManualEvent(true); }

// A task that always lives at one address, so a task made after the last one
// was freed certainly reuses it. Its delete gives the memory back, says so by
// `freed` and returns only once `release` is set: the pool has not yet
// finished with the task that lived there.
class SameAddressTask : public GateTask {
public:
    using GateTask::GateTask;
    // Allocation comes from one static slot; a second new while the slot is taken throws
    // bad_alloc, so at most one such task lives at a time.
    static void* operator new(std::size_t size)
    {
        if (size > sizeof(slot) || inUse.exchange(true))
            throw std::bad_alloc();
        return slot;
    }
    // The slot is marked free before blocking, so a new task can take the address while the
    // deleting worker is still held here for up to 10 s.
    static void operator delete(void*)
    {
        inUse = false;
        freed.set();
        release.wait(10000);
    }
    static inline ManualEvent freed{false};
    // Starts set, so delete returns at once unless a test resets it.
    static inline ManualEvent release{true};

private:
    // Aligned for any type; 512 bytes must hold the whole object, which operator new checks.
    alignas(std::max_align_t) static inline unsigned char slot[512];
    static inline std::atomic<bool> inUse{false};
};

} // namespace

TEST(WorkerPool, RunsTasksInQueueOrderAndDestroysAutoDeleteTasks)
{
    auto journal = std::make_shared<Journal>();
    WorkerPool pool;
    // A single thread makes the queue order the run order.
    ASSERT_EQ(pool.Initialize(1), PoolOk);
    for (int id = 1; id <= 20; ++id)
        ASSERT_NE(pool.QueueTask(new GateTask(journal, id, openGate()), true), 0u);
    // WaitForTasks gives 1 once nothing is registered, which for auto-delete tasks means all 20
    // are destroyed.
    ASSERT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    std::vector<int> expected;
    for (int id = 1; id <= 20; ++id)
        expected.push_back(id);
    EXPECT_EQ(journal->order(), expected);
    EXPECT_EQ(journal->destroyed, 20);
    EXPECT_EQ(pool.RegisteredTaskCount(), 0u);
}

TEST(WorkerPool, TasksWithoutAutoDeleteStayRegisteredUntilDeleted)
{
    auto journal = std::make_shared<Journal>();
    WorkerPool pool;
    pool.Initialize(2);
    auto* task = new GateTask(journal, 1, openGate());
    pool.QueueTask(task, false);
    // The record happens inside Execute, so idleEvent is checked as well to be sure the worker is
    // through with the task.
    ASSERT_TRUE(waitUntil([&] { return journal->order().size() == 1 && task->idleEvent().isSet(); }));
    EXPECT_EQ(pool.RegisteredTaskCount(), 1u);
    // An idle but undeleted task keeps the wait from ending, so it times out with 0.
    EXPECT_EQ(pool.WaitForTasks(150, nullptr), 0);  // still registered
    pool.DeleteTasks(false);
    EXPECT_EQ(journal->destroyed, 1);
    EXPECT_EQ(pool.RegisteredTaskCount(), 0u);
}

TEST(WorkerPool, StartsOnceAndAgainAfterAShutdown)
{
    WorkerPool pool;
    // Zero threads is refused and leaves the pool uninitialized.
    EXPECT_EQ(pool.Initialize(0), PoolFail);
    EXPECT_FALSE(pool.IsInitialized());
    ASSERT_EQ(pool.Initialize(1), PoolOk);
    EXPECT_EQ(pool.Initialize(1), PoolAlreadyInitialized);

    auto journal = std::make_shared<Journal>();
    pool.QueueTask(new GateTask(journal, 1, openGate()), true);
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    pool.Shutdown(1000);
    EXPECT_FALSE(pool.IsInitialized());
    // After Shutdown the pool starts again, with another thread count, and keeps running tasks.
    ASSERT_EQ(pool.Initialize(2), PoolOk);
    pool.QueueTask(new GateTask(journal, 2, openGate()), true);
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    EXPECT_EQ(journal->order(), (std::vector<int>{1, 2}));
}

TEST(WorkerPool, ATaskCancelledBeforeItRanNeverRunsAndCancelDoesNotWait)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    WorkerPool pool;
    pool.Initialize(1);
    // Ignoring its stop event, the blocker holds the only thread, so task 2 stays queued.
    auto* blocker = new GateTask(journal, 1, gate, false);
    pool.QueueTask(blocker, true);
    ASSERT_TRUE(blocker->started.wait(5000));
    auto* queued = new GateTask(journal, 2, openGate());
    const TaskId queuedId = pool.QueueTask(queued, true);

    QElapsedTimer timer;
    timer.start();
    // A queued task is withdrawn and, with auto-delete, destroyed on the spot; the call does not
    // use up its 5000 ms.
    EXPECT_TRUE(pool.CancelTask(queuedId, 5000, true));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(journal->destroyed, 1);

    gate.set();
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    // Only the blocker ran: the cancelled task never reached Execute.
    EXPECT_EQ(journal->order(), std::vector<int>{1});
}

TEST(WorkerPool, CancellingARunningTask)
{
    struct Case {
        const char* name;
        bool obeysStop;
        bool expectDone;
    };
    // A task that obeys its stop event ends within the 300 ms, so CancelTask returns true and the
    // task is destroyed and unregistered. One that ignores it makes CancelTask time out with false
    // and stay registered. Its Cancel is called and its stop event set in both cases.
    for (const Case& c : {Case{"task that stops", true, true}, Case{"task that overruns", false, false}}) {
        SCOPED_TRACE(c.name);
        auto journal = std::make_shared<Journal>();
        ManualEvent gate;
        WorkerPool pool;
        pool.Initialize(2);
        auto* task = new GateTask(journal, 1, gate, c.obeysStop);
        const TaskId id = pool.QueueTask(task, true);
        ASSERT_TRUE(task->started.wait(5000));
        // Copied beforehand because the task may already be destroyed when the check runs.
        const ManualEvent stop = task->stopEvent();
        EXPECT_EQ(pool.CancelTask(id, 300, true), c.expectDone);
        EXPECT_TRUE(stop.isSet());
        EXPECT_EQ(journal->cancels, 1);
        if (c.expectDone) {
            EXPECT_EQ(journal->destroyed, 1);
            EXPECT_EQ(pool.RegisteredTaskCount(), 0u);
        } else {
            EXPECT_EQ(journal->destroyed, 0);
            EXPECT_EQ(pool.RegisteredTaskCount(), 1u);
            gate.set();  // its worker destroys it once Execute returns
            EXPECT_TRUE(waitUntil([&] { return journal->destroyed == 1; }));
        }
    }
}

TEST(WorkerPool, WaitForTasksEndsOnStopOrTimeout)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    WorkerPool pool;
    pool.Initialize(1);
    QElapsedTimer timer;
    timer.start();
    // With nothing registered, the wait returns 1 at once despite its 25 s timeout.
    EXPECT_EQ(pool.WaitForTasks(25000, nullptr), 1);
    EXPECT_LT(timer.elapsed(), 1000);

    pool.QueueTask(new GateTask(journal, 1, gate, false), true);
    timer.restart();
    // A running task makes it wait the full 200 ms and return 0; 190 leaves room for timer
    // granularity.
    EXPECT_EQ(pool.WaitForTasks(200, nullptr), 0);
    EXPECT_GE(timer.elapsed(), 190);

    ManualEvent stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.set();
    });
    timer.restart();
    // The stop event, set after about 100 ms, ends the wait early with 0.
    EXPECT_EQ(pool.WaitForTasks(25000, &stop), 0);
    EXPECT_LT(timer.elapsed(), 5000);
    stopper.join();
    // Opening the gate lets the task finish, so the last wait can succeed.
    gate.set();
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
}

TEST(WorkerPool, ShutdownDropsQueuedTasksWithoutRunningThem)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    {
        WorkerPool pool;
        pool.Initialize(1);
        auto* blocker = new GateTask(journal, 1, gate, false);
        pool.QueueTask(blocker, true);
        ASSERT_TRUE(blocker->started.wait(5000));
        // Tasks 2 to 5 queue behind the blocker on the only thread.
        for (int id = 2; id <= 5; ++id)
            pool.QueueTask(new GateTask(journal, id, openGate()), true);
        // Returns after its 200 ms with the blocker still running.
        pool.Shutdown(200);
        EXPECT_FALSE(pool.IsInitialized());
    }  // the queued tasks are destroyed with the pool; the blocker by its worker
    EXPECT_EQ(journal->destroyed, 4);
    gate.set();
    // Opening the gate lets the blocker finish and be destroyed by its worker, and the order shows
    // the dropped tasks never ran.
    EXPECT_TRUE(waitUntil([&] { return journal->destroyed == 5; }));
    EXPECT_EQ(journal->order(), std::vector<int>{1});
}

TEST(WorkerPool, ShutdownIsBoundedWhenATaskOverrunsAndTheTaskEndsSafelyLater)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    // Should the shutdown wait for the stuck tasks after all, this ends them
    // later, so that the test fails on the time instead of hanging.
    struct Watchdog {
        ManualEvent over;
        std::thread thread;
        ~Watchdog()
        {
            over.set();
            thread.join();
        }
    } watchdog{ManualEvent(), std::thread()};
    watchdog.thread = std::thread([gate, over = watchdog.over] {
        if (!over.wait(10000))
            gate.set();
    });
    QElapsedTimer timer;
    {
        WorkerPool pool;
        pool.Initialize(2);
        auto* stuck = new GateTask(journal, 1, gate, false);
        pool.QueueTask(stuck, true);
        ASSERT_TRUE(stuck->started.wait(5000));
        // Without auto-delete, and also ignoring stop, this task takes the second thread.
        pool.QueueTask(new GateTask(journal, 2, gate, false), false);  // runs on the second thread
        timer.start();
        // Both calls time out on the two tasks, and together they must stay well under 3 s.
        pool.CancelAllTasks(100, true);
        pool.Shutdown(300);
        EXPECT_LT(timer.elapsed(), 3000);
    }  // pool gone while both tasks still run on detached workers
    // Neither task is destroyed while it still runs.
    EXPECT_EQ(journal->destroyed, 0);
    gate.set();
    // Once Execute returns, each worker destroys its task, the one queued without auto-delete too,
    // since the pool is gone.
    EXPECT_TRUE(waitUntil([&] { return journal->destroyed == 2; }));
}

TEST(WorkerPool, DestroyingATaskWakesWhoWaitsOnItsEvents)
{
    auto journal = std::make_shared<Journal>();
    auto* task = new GateTask(journal, 1, openGate());
    const ManualEvent stop = task->stopEvent();
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = stop.wait(20000); });
    // Destroying the task releases its events, so the waiter's 20 s wait returns true at once.
    delete task;
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(WorkerPool, QueueingRefusesNullAndTwiceQueuedTasks)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    WorkerPool pool;
    pool.Initialize(1);
    // A null task is refused with id 0.
    EXPECT_EQ(pool.QueueTask(nullptr, true), 0u);
    auto* task = new GateTask(journal, 1, gate);
    EXPECT_NE(pool.QueueTask(task, true), 0u);
    // Queueing the same task again, while it is still registered, is refused as well; the task
    // still runs once.
    EXPECT_EQ(pool.QueueTask(task, true), 0u);
    gate.set();
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    EXPECT_EQ(journal->destroyed, 1);
    EXPECT_EQ(journal->order(), std::vector<int>{1});

    // A pool that does not run destroys the auto-delete task it refuses and
    // leaves any other one to the caller.
    pool.Shutdown(1000);
    EXPECT_EQ(pool.QueueTask(new GateTask(journal, 2, openGate()), true), 0u);
    EXPECT_EQ(journal->destroyed, 2);
    auto* kept = new GateTask(journal, 3, openGate());
    EXPECT_EQ(pool.QueueTask(kept, false), 0u);
    EXPECT_EQ(journal->destroyed, 2);
    delete kept;
}

TEST(WorkerPool, ManyThreadsCancellingAndQueueingConcurrently)
{
    auto journal = std::make_shared<Journal>();
    WorkerPool pool;
    pool.Initialize(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // 4 producers queue 50 tasks each, 200 in all; every third one (i = 0, 3, ..., 48, 17 per
        // producer) is cancelled right away.
        producers.emplace_back([&, p] {
            for (int i = 0; i < 50; ++i) {
                auto* task = new GateTask(journal, p * 100 + i, openGate());
                const TaskId id = pool.QueueTask(task, true);
                if (i % 3 == 0)
                    pool.CancelTask(id, 1000, true);  // may already be gone: fine
            }
        });
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(pool.WaitForTasks(20000, nullptr), 1);
    // Cancelled or run, every one of the 200 auto-delete tasks is destroyed.
    EXPECT_EQ(journal->destroyed, 200);
}

namespace {

// Its Cancel asks the pool something from another thread and notes whether
// the answer came: it cannot while the cancelling thread holds a pool lock.
class ProbingTask : public GateTask {
public:
    ProbingTask(std::shared_ptr<Journal> journal, WorkerPool& pool, ManualEvent gate)
        : GateTask(std::move(journal), 1, std::move(gate)), m_pool(pool) {}
    // A detached thread calls RegisteredTaskCount and is given 3 s. If the cancelling thread held
    // a pool lock, that call could not return and this Cancel counts as blocked.
    void Cancel() override
    {
        GateTask::Cancel();
        ManualEvent answered;
        std::thread([pool = &m_pool, answered] {
            pool->RegisteredTaskCount();
            answered.set();
        }).detach();
        if (answered.wait(3000))
            ++freeCalls;
        else
            ++blockedCalls;
        // Kept so that the test can wait for every probe thread, which uses the pool through a
        // pointer, before the pool is destroyed.
        m_asked.push_back(answered);
    }
    // The probes of every call; wait for them before the pool goes.
    bool probesAnswered() const
    {
        for (const ManualEvent& e : m_asked)
            if (!e.wait(20000))
                return false;
        return true;
    }
    std::atomic<int> freeCalls{0};
    std::atomic<int> blockedCalls{0};

private:
    WorkerPool& m_pool;
    std::vector<ManualEvent> m_asked;
};

} // namespace

TEST(WorkerPool, CancelCallbacksRunWithoutThePoolsLocks)
{
    auto journal = std::make_shared<Journal>();
    WorkerPool pool;
    pool.Initialize(2);
    ManualEvent gate;
    auto* first = new ProbingTask(journal, pool, gate);
    auto* second = new ProbingTask(journal, pool, gate);
    // Neither has auto-delete, so both outlive the cancels and the test deletes them itself.
    const TaskId firstId = pool.QueueTask(first, false);
    pool.QueueTask(second, false);
    ASSERT_TRUE(first->started.wait(5000) && second->started.wait(5000));

    // The task obeys its stop event, so it ends within the timeout.
    EXPECT_TRUE(pool.CancelTask(firstId, 5000, false));  // one task
    // CancelTask has removed first from the registry, so only second's Cancel runs here: 1 + 1 = 2
    // free calls.
    pool.SignalAllTasks();                                    // every task
    EXPECT_EQ(first->blockedCalls + second->blockedCalls, 0);
    EXPECT_EQ(first->freeCalls + second->freeCalls, 2);
    EXPECT_TRUE(first->probesAnswered() && second->probesAnswered());
    delete first;  // taken out of the registry by CancelTask without deleting
    // Destroys second, the only task still registered.
    pool.DeleteTasks(true);
}

TEST(WorkerPool, DestroyingAPoolStopsItsRunningTasksBeforeWaitingForThem)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;  // never opened: only the stop event ends the task
    QElapsedTimer timer;
    {
        WorkerPool pool;  // DestroyWaitMs (36 s) bounds the wait for the threads
        pool.Initialize(1);
        auto* task = new GateTask(journal, 1, gate);
        pool.QueueTask(task, true);
        ASSERT_TRUE(task->started.wait(5000));
        timer.start();
    }
    // The destructor sets the stop event of the running task, so the task ends long before any
    // fixed bound.
    EXPECT_LT(timer.elapsed(), 10000);
    // The destructor called the task's Cancel exactly once.
    EXPECT_EQ(journal->cancels, 1);
    EXPECT_TRUE(waitUntil([&] { return journal->destroyed == 1; }));
}

TEST(WorkerPool, AStaleIdNeverReachesATaskQueuedLater)
{
    auto journal = std::make_shared<Journal>();
    WorkerPool pool;
    pool.Initialize(1);
    // Set so that deleting the first task does not block.
    SameAddressTask::release.set();
    auto* done = new SameAddressTask(journal, 1, openGate());
    const TaskId doneId = pool.QueueTask(done, true);
    // The auto-delete task is destroyed by now and its slot is free.
    ASSERT_TRUE(pool.WaitForTasks(10000, nullptr));

    ManualEvent gate;
    auto* later = new SameAddressTask(journal, 2, gate);
    // Confirms that the new task really took the old address.
    ASSERT_EQ(static_cast<WorkerTask*>(later), static_cast<WorkerTask*>(done));
    const TaskId laterId = pool.QueueTask(later, true);
    ASSERT_NE(laterId, 0u);
    ASSERT_NE(laterId, doneId);
    ASSERT_TRUE(later->started.wait(5000));
    // The stale id reports success but reaches nothing: the later task gets neither its stop event
    // nor a Cancel call.
    EXPECT_TRUE(pool.CancelTask(doneId, 100, true));
    EXPECT_FALSE(later->stopEvent().isSet());
    EXPECT_EQ(journal->cancels, 0);
    gate.set();
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
}

// The window between a task's memory going back and its entry leaving the
// registry: a task made at that address meanwhile is queued and runs, while
// a waiter still sees the old one until the pool is done with it.
TEST(WorkerPool, ATaskAtTheAddressOfOneBeingFreedIsQueued)
{
    auto journal = std::make_shared<Journal>();
    WorkerPool pool;
    pool.Initialize(1);
    // Reset so that the delete of the first task frees the slot and then holds its worker.
    SameAddressTask::freed.reset();
    SameAddressTask::release.reset();
    const TaskId firstId = pool.QueueTask(new SameAddressTask(journal, 1, openGate()), true);
    // The memory is back, but the worker is held in delete, so the first id is still registered
    // and a wait of 0 ms returns 0.
    ASSERT_TRUE(SameAddressTask::freed.wait(10000));
    const TaskId firstIds[] = {firstId};
    EXPECT_EQ(pool.WaitForTasks(firstIds, 0, nullptr), 0);

    auto* second = new SameAddressTask(journal, 2, openGate());
    // Queued at the address of an entry still registered, it must get its own non-zero id.
    const TaskId secondId = pool.QueueTask(second, true);
    // Lets the worker finish with the first task, after which the second one runs.
    SameAddressTask::release.set();
    ASSERT_NE(secondId, 0u);
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    EXPECT_EQ(journal->order(), (std::vector<int>{1, 2}));
    EXPECT_EQ(journal->destroyed, 2);
}

TEST(WorkerPool, SignallingAllThenShuttingDownStopsRunningTasksAndDropsQueuedOnes)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;  // never opened: only the stop event ends the running task
    WorkerPool pool;
    pool.Initialize(1);
    auto* running = new GateTask(journal, 1, gate);
    // Neither task has auto-delete, so both stay registered through the shutdown.
    pool.QueueTask(running, false);
    ASSERT_TRUE(running->started.wait(5000));
    pool.QueueTask(new GateTask(journal, 2, openGate()), false);
    QElapsedTimer timer;
    timer.start();
    // Calls Cancel on the running task and the queued one and sets their stop events; Shutdown
    // then drops the queued task.
    pool.SignalAllTasks();
    pool.Shutdown(5000);
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(journal->cancels, 2);
    EXPECT_EQ(journal->order(), std::vector<int>{1});  // the queued one never ran
    EXPECT_EQ(journal->destroyed, 0);                   // neither has auto-delete
    // Destroys both tasks that stayed registered after the shutdown.
    pool.DeleteTasks(true);
    EXPECT_EQ(journal->destroyed, 2);
    EXPECT_EQ(pool.RegisteredTaskCount(), 0u);
}

TEST(WorkerPool, AQueuedTaskRunsOnTheCallingThreadWhenNoWorkerTookIt)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    WorkerPool pool;
    pool.Initialize(1);
    auto* blocker = new GateTask(journal, 1, gate, false);
    const TaskId blockerId = pool.QueueTask(blocker, true);
    ASSERT_TRUE(blocker->started.wait(5000));

    struct WhereItRan : GateTask {
        using GateTask::GateTask;
        void Execute() override
        {
            thread = std::this_thread::get_id();
            GateTask::Execute();
        }
        std::thread::id thread;
    };
    auto* queued = new WhereItRan(journal, 2, openGate());
    const TaskId queuedId = pool.QueueTask(queued, false);
    // A task still waiting in the queue is taken out and executed on the calling thread.
    ASSERT_TRUE(pool.RunQueuedTask(queuedId));
    EXPECT_EQ(queued->thread, std::this_thread::get_id());
    EXPECT_EQ(journal->order(), std::vector<int>{2});
    // RunQueuedTask returns false for a task that already ran, one a worker holds, and one a
    // cancel has withdrawn.
    EXPECT_FALSE(pool.RunQueuedTask(queuedId));   // ran already
    EXPECT_FALSE(pool.RunQueuedTask(blockerId));  // its worker has it

    // One withdrawn by a cancel is not run either.
    const TaskId cancelledId = pool.QueueTask(new GateTask(journal, 3, openGate()), true);
    EXPECT_TRUE(pool.CancelTask(cancelledId, 1000, true));
    EXPECT_FALSE(pool.RunQueuedTask(cancelledId));

    gate.set();
    // Takes the finished non-auto-delete task out of the registry, so the wait for all tasks can
    // end.
    EXPECT_TRUE(pool.CancelTask(queuedId, 1000, true));
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
    EXPECT_EQ(journal->order(), (std::vector<int>{2, 1}));  // the blocker once, on its worker
}

TEST(WorkerPool, WaitingForSomeTasksIgnoresTheOthers)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent blockerGate;
    ManualEvent gate;
    WorkerPool pool;
    // Three threads, so the blocker and both waited-for tasks all run at once.
    pool.Initialize(3);
    pool.QueueTask(new GateTask(journal, 1, blockerGate, false), true);
    const TaskId ids[] = {pool.QueueTask(new GateTask(journal, 2, gate, false), true),
                          pool.QueueTask(new GateTask(journal, 3, gate, false), true)};

    // Only the listed ids are waited for, and both still run, so the wait times out with 0.
    EXPECT_EQ(pool.WaitForTasks(ids, 150, nullptr), 0);  // they still run
    ManualEvent stop(true);
    QElapsedTimer timer;
    timer.start();
    // A stop event that is already set ends the wait at once with 0.
    EXPECT_EQ(pool.WaitForTasks(ids, 20000, &stop), 0);
    EXPECT_LT(timer.elapsed(), 5000);

    gate.set();
    EXPECT_EQ(pool.WaitForTasks(ids, 10000, nullptr), 1);
    EXPECT_EQ(pool.RegisteredTaskCount(), 1u);  // the blocker, not waited for
    blockerGate.set();
    EXPECT_EQ(pool.WaitForTasks(10000, nullptr), 1);
}

namespace {

// Left running past its pool's shutdown, it then hands one more task to the
// pool through its handle and waits for it.
class QueuesWhenReleased : public GateTask {
public:
    struct Outcome {
        // Start at values no run gives, so the test can tell that the task wrote them.
        std::atomic<TaskId> queued{99};
        std::atomic<int> waited{-1};
        ManualEvent done;
    };
    // Keeps a handle from Ref() instead of the pool, and the handle stays usable after the pool
    // object is destroyed.
    QueuesWhenReleased(std::shared_ptr<Journal> journal, WorkerPoolRef pool, ManualEvent gate)
        : GateTask(journal, 1, std::move(gate), false), m_journal(std::move(journal)), m_pool(std::move(pool)) {}
    void Execute() override
    {
        // After its gate opens, the task queues one more task through the handle and waits on that
        // task's id.
        GateTask::Execute();
        const TaskId ids[] = {m_pool.QueueTask(new GateTask(m_journal, 2, openGate()), true)};
        outcome->queued = ids[0];
        outcome->waited = m_pool.WaitForTasks(ids, 20000, nullptr);
        outcome->done.set();
    }
    // Shared so the test can read it after the task has been destroyed.
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

private:
    std::shared_ptr<Journal> m_journal;
    WorkerPoolRef m_pool;
};

} // namespace

TEST(WorkerPool, ATaskLeftRunningFindsItsPoolShutDownNotGone)
{
    auto journal = std::make_shared<Journal>();
    ManualEvent gate;
    std::shared_ptr<QueuesWhenReleased::Outcome> outcome;
    {
        WorkerPool pool;
        pool.Initialize(1);
        auto* late = new QueuesWhenReleased(journal, pool.Ref(), gate);
        outcome = late->outcome;
        pool.QueueTask(late, false);
        ASSERT_TRUE(late->started.wait(5000));
        // Returns after 100 ms with the late task still running.
        pool.Shutdown(100);
    }  // pool destroyed; the late task is now its detached worker's to destroy
    gate.set();
    ASSERT_TRUE(outcome->done.wait(20000));
    // The pool is shut down, so the queue through the handle is refused with 0, and the wait on
    // that id returns 1 at once.
    EXPECT_EQ(outcome->queued, 0u);
    EXPECT_EQ(outcome->waited, 1);
    EXPECT_TRUE(waitUntil([&] { return journal->destroyed == 2; }));  // the refused task and the late one
    // The refused task 2 never ran.
    EXPECT_EQ(journal->order(), std::vector<int>{1});
}
