/*
 * All state sits in one shared State under one mutex, and every change notifies its one condition
 * variable; Post, WaitForRoom, WaitIdle and Run each wait on it with their own condition. Run
 * holds its own share of State, so a thread detached by Abandon keeps it alive after the
 * SerialWorker is gone.
 */
#include "core/SerialWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace dlm::core {

struct SerialWorker::State {
    // A depth below 1 is taken as 1.
    explicit State(int depth) : depth(depth < 1 ? 1 : depth) {}
    // A Post would not wait (or would return at once, refused). Held under `lock`.
    bool HasRoom() const { return abandoned || inFlight < depth; }
    const int depth;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    int inFlight = 0;  // queued or running
    bool quit = false;
    bool abandoned = false;
};

SerialWorker::SerialWorker(int depth)
    : m_state(std::make_shared<State>(depth))
{
}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard lock(m_state->lock);
        // Run returns only once the queue is empty, so the join below waits for every queued job.
        m_state->quit = true;
    }
    m_state->changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool SerialWorker::Post(std::function<void()> job)
{
    std::unique_lock lock(m_state->lock);
    m_state->changed.wait(lock, [this] { return m_state->HasRoom(); });
    if (m_state->abandoned || m_state->quit)
        return false;
    m_state->queue.push_back(std::move(job));
    // With depth 2, one job running and one queued, a third Post waits until the running one ends
    // and inFlight drops to 1.
    ++m_state->inFlight;
    // Started under the lock, so two Posts cannot both start a thread.
    if (!m_thread.joinable())
        m_thread = std::thread(&SerialWorker::Run, m_state);
    lock.unlock();
    m_state->changed.notify_all();
    return true;
}

void SerialWorker::WaitForRoom()
{
    std::unique_lock lock(m_state->lock);
    m_state->changed.wait(lock, [this] { return m_state->HasRoom(); });
}

void SerialWorker::WaitIdle()
{
    std::unique_lock lock(m_state->lock);
    m_state->changed.wait(lock, [this] { return m_state->inFlight == 0; });
}

void SerialWorker::Abandon()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_state->lock);
        m_state->abandoned = true;
        m_state->quit = true;
        m_state->inFlight -= int(m_state->queue.size());
        // The dropped jobs are destroyed when this function returns, outside the lock.
        dropped.swap(m_state->queue);
    }
    m_state->changed.notify_all();
    if (m_thread.joinable())
        m_thread.detach();  // keeps its own share of the state
}

void SerialWorker::Run(std::shared_ptr<State> state)
{
    std::unique_lock lock(state->lock);
    for (;;) {
        state->changed.wait(lock, [&] { return state->quit || !state->queue.empty(); });
        if (state->queue.empty())
            return;
        std::function<void()> job = std::move(state->queue.front());
        state->queue.pop_front();
        // Unlocked while the job runs, so Post and the waits are not blocked by it.
        lock.unlock();
        job();
        job = nullptr;  // its captures go before the job counts as done
        lock.lock();
        --state->inFlight;
        state->changed.notify_all();
    }
}

} // namespace dlm::core
