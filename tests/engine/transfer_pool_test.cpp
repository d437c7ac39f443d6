// The download pool: sizing, cancelling before and during a run, shutdown.
#include "engine/DHThreadPool.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace dlm::engine;
using namespace dlm::core;

namespace {

// Runs until released (or cancelled, when it honours cancellation).
class BlockingTask : public CDHThreadPoolTask {
public:
    // The counter is held by reference and shared across tasks, so one total counts every run.
    // With honoursCancel false, the loop below ignores the cancel event and only release can end
    // it.
    explicit BlockingTask(std::atomic<int>& runs, bool honoursCancel = true)
        : m_runs(runs), m_honoursCancel(honoursCancel) {}
    void ExecuteOnPool(CDHThreadPool*, void*) override
    {
        // Counted before started is set, so once a test has seen started, runs already includes
        // this run.
        ++m_runs;
        started.set();
        // Polls every 5 ms. Exit needs either release, or a set cancel event on a task that
        // honours cancellation.
        while (!release.isSet() && !(m_honoursCancel && CancelEvent().isSet()))
            release.wait(5);
    }
    // Stays -1 until the pool calls it. This file expects 0 from CancelTask and 1 from Close, so
    // the value shows which path cancelled the task.
    void CancelOnPool(CDHThreadPool*, int flag) override { cancelFlag = flag; }

    ManualEvent started{false};
    ManualEvent release{false};
    std::atomic<int> cancelFlag{-1};

private:
    std::atomic<int>& m_runs;
    bool m_honoursCancel;
};

} // namespace

TEST(DownloadPool, SizeFollowsThreadsPerProcessorRule)
{
    // hardware_concurrency may report 0. The max keeps processors at least 1, so the expected
    // sizes below are never 0.
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    CDHThreadPool pool;
    ASSERT_EQ(pool.Initialize(&pool, CDHThreadPool::DownloadThreads), PoolOk);
    EXPECT_EQ(pool.Initialize(&pool, 2), PoolAlreadyInitialized);
    int size = 0;
    ASSERT_EQ(pool.GetSize(&size), PoolOk);
    EXPECT_EQ(size, 5);
    // Per the expected values, 0 gives two threads per processor, a negative request gives its
    // magnitude per processor (-3 on 4 processors gives 12), and a positive request is taken as
    // is.
    struct { int request; int expected; } cases[] = {{0, 2 * processors}, {-3, 3 * processors}, {2, 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(pool.SetSize(c.request), PoolOk);
        pool.GetSize(&size);
        EXPECT_EQ(size, c.expected) << c.request;
    }
    EXPECT_EQ(pool.GetSize(nullptr), PoolNullPointer);
    pool.Close(1000);
}

TEST(DownloadPool, CancellingBeforeAndDuringTheRun)
{
    CDHThreadPool pool;
    ASSERT_EQ(pool.Initialize(&pool, 1), PoolOk);
    std::atomic<int> runs{0};
    auto* busy = new BlockingTask(runs, false);
    auto* queued = new BlockingTask(runs);
    const TaskId busyId = pool.QueueTask(busy, false);
    ASSERT_NE(busyId, 0u);
    // With one worker, waiting until busy has started makes sure queued really sits behind it
    // rather than racing it.
    ASSERT_TRUE(busy->started.wait(10000));
    const TaskId queuedId = pool.QueueTask(queued, false);
    ASSERT_NE(queuedId, 0u);

    // Queued behind the busy one: withdrawn, never run, no wait.
    EXPECT_TRUE(pool.CancelTask(queuedId, true, 60000));
    // Running and deaf to cancel: the bounded wait runs out, the task stays
    // registered with its cancel event set.
    EXPECT_FALSE(pool.CancelTask(busyId, true, 50));
    EXPECT_TRUE(busy->CancelEvent().isSet());
    // 0 is CancelTask's flag, unlike the 1 that Close passes at the end of the next test.
    EXPECT_EQ(busy->cancelFlag.load(), 0);
    // Only busy remains, since the withdrawn queued task is no longer registered.
    EXPECT_EQ(pool.RegisteredTaskCount(), 1u);

    busy->release.set();
    EXPECT_TRUE(dlm::test::waitUntil([&] { return busy->IdleEvent().isSet(); }));
    // One run in total shows that the withdrawn task never executed.
    EXPECT_EQ(runs.load(), 1);
    pool.Close(1000);
    pool.DeleteTasks(true);
    EXPECT_EQ(pool.RegisteredTaskCount(), 0u);
}

TEST(DownloadPool, CloseCancelsRunningTasksAndDropsQueuedOnes)
{
    CDHThreadPool pool;
    ASSERT_EQ(pool.Initialize(&pool, 1), PoolOk);
    std::atomic<int> runs{0};
    // Both tasks honour cancellation, so the running one can end within Close's 5000 ms limit.
    auto* running = new BlockingTask(runs);
    auto* waiting = new BlockingTask(runs);
    pool.QueueTask(running, false);
    ASSERT_TRUE(running->started.wait(10000));
    pool.QueueTask(waiting, false);
    pool.Close(5000);
    EXPECT_EQ(running->cancelFlag.load(), 1);
    EXPECT_EQ(runs.load(), 1);  // the queued one never ran
    pool.DeleteTasks(true);
    EXPECT_EQ(pool.RegisteredTaskCount(), 0u);
}
