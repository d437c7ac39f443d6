/*
 * Checks SerialWorker, which runs posted jobs one at a time on its own thread. The number given to
 * the constructor bounds how many jobs it holds, the running one included: with 2, one running job
 * and one queued job fill it, and a further Post blocks. Leaving the worker's scope normally runs
 * the jobs still queued. After Abandon, queued jobs are dropped, Post returns false, and neither
 * Abandon nor the destructor waits for the job that is running.
 */
#include "core/SerialWorker.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using dlm::core::SerialWorker;
using dlm::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// A job that holds its worker until the test opens the gate.
struct Gate {
    // Lets the test see that the worker has started the job before it posts more.
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    void pass()
    {
        entered = true;
        // Spins with yield rather than blocking, so that only the test's store to open releases
        // the worker.
        while (!open)
            std::this_thread::yield();
    }
};

} // namespace

TEST(SerialWorker, RunsJobsInOrderOnOneOtherThreadAndItsEndRunsWhatIsQueued)
{
    std::mutex lock;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    {
        SerialWorker worker(3);
        for (int i = 0; i < 20; ++i) {
            // The vectors are shared with the worker thread, so every access takes the mutex.
            ASSERT_TRUE(worker.Post([&, i] {
                std::lock_guard guard(lock);
                ran.push_back(i);
                threads.push_back(std::this_thread::get_id());
            }));
        }
        worker.WaitIdle();
        std::lock_guard guard(lock);
        EXPECT_EQ(ran.size(), 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(ran[std::size_t(i)], i);
        for (auto id : threads) {
            EXPECT_EQ(id, threads.front());
            EXPECT_NE(id, std::this_thread::get_id());
        }
        // These three are posted without WaitIdle; the check after the block shows the destructor
        // runs them before returning.
        ran.clear();
        for (int i = 0; i < 3; ++i)
            worker.Post([&, i] { std::lock_guard inner(lock); ran.push_back(i); });
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(SerialWorker, PostWaitsWhileTheQueueIsFull)
{
    Gate gate;
    SerialWorker worker(2);
    worker.Post([&] { gate.pass(); });  // running
    ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));
    worker.Post([] {});  // queued: the worker is full
    std::atomic<bool> posted{false};
    // Post runs on its own thread because the blocking call would otherwise stop the test itself.
    std::thread producer([&] {
        worker.Post([] {});
        posted = true;
    });
    // No return within 300 ms shows that Post waits for a free place.
    EXPECT_FALSE(waitUntil([&] { return posted.load(); }, 300ms));
    gate.open = true;
    EXPECT_TRUE(waitUntil([&] { return posted.load(); }));
    producer.join();
    worker.WaitIdle();
}

TEST(SerialWorker, AbandonReturnsAtOnceDropsWhatIsQueuedAndTheRunningJobEndsOnItsOwn)
{
    // The gate and flag are shared pointers because the job outlives the worker: the job still
    // runs after this block has ended.
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> droppedRan{false};
    {
        SerialWorker worker(3);
        worker.Post([gate, finished] {
            gate->pass();
            *finished = true;
        });
        worker.Post([&] { droppedRan = true; });
        ASSERT_TRUE(waitUntil([&] { return gate->entered.load(); }));
        worker.Abandon();
        // Once the worker is abandoned, Post refuses the job and returns false.
        EXPECT_FALSE(worker.Post([&] { droppedRan = true; }));
    }  // the destructor does not wait for the running job either
    // The job is still held at the gate after the worker object is gone.
    EXPECT_FALSE(finished->load());
    gate->open = true;
    EXPECT_TRUE(waitUntil([&] { return finished->load(); }));
    EXPECT_FALSE(droppedRan.load());
}
