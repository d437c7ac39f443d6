#include "core/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace dlm::core {

using Clock = std::chrono::steady_clock;

PoolResult PoolResultFromError(int error)
{
    if (error == 0)
        return PoolFail;
    return static_cast<PoolResult>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

// ---------------------------------------------------------------- ManualEvent

struct ManualEvent::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool set = false;
};

ManualEvent::ManualEvent(bool initiallySet)
    : m_state(std::make_shared<State>())
{
    m_state->set = initiallySet;
}

void ManualEvent::set() const
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->set = true;
    }
    m_state->changed.notify_all();
}

void ManualEvent::reset() const
{
    std::lock_guard guard(m_state->lock);
    m_state->set = false;
}

bool ManualEvent::isSet() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->set;
}

bool ManualEvent::wait(std::uint32_t milliseconds) const
{
    std::unique_lock guard(m_state->lock);
    return m_state->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                     [this] { return m_state->set; });
}

// ----------------------------------------------------------------- WorkerTask

WorkerTask::WorkerTask() = default;

WorkerTask::~WorkerTask()
{
    m_stop.set();
    m_idle.set();
}

void WorkerTask::Cancel(void*, int) {}

// ----------------------------------------------------------------- WorkerPool

namespace {

struct Entry {
    WorkerTask* task;
    std::uint64_t id;     // registry entries are told apart by id, never by address
    bool autoDelete;
    bool running;         // Execute started and the worker has not finished with it
};

struct Item {
    WorkerTask* task;     // null: shutdown marker
    std::uint64_t id;
};

} // namespace

// Lives as long as the pool or its longest-living (detached) worker.
struct WorkerPool::State {
    std::recursive_mutex registryLock;
    std::condition_variable_any registryChanged;
    std::vector<Entry> registry;
    std::uint64_t nextId = 1;

    Entry* find(std::uint64_t id)
    {
        for (auto& entry : registry)
            if (entry.id == id)
                return &entry;
        return nullptr;
    }
    Entry* find(const WorkerTask* task)
    {
        for (auto& entry : registry)
            if (entry.task == task)
                return &entry;
        return nullptr;
    }
    void erase(std::uint64_t id)
    {
        registry.erase(std::remove_if(registry.begin(), registry.end(),
                                      [id](const Entry& e) { return e.id == id; }),
                       registry.end());
        registryChanged.notify_all();
    }
};

// The queue and threads of one Initialize ... Shutdown span.
struct WorkerPool::Generation {
    std::mutex queueLock;  // queue and pending list
    std::condition_variable queueChanged;
    std::deque<Item> queue;
    std::vector<Item> pending;
    bool closed = false;

    std::atomic<int> shutdownFlag{0};

    // Auto-reset: a worker signals it when it has started and when it leaves.
    std::mutex threadEventLock;
    std::condition_variable threadEventChanged;
    bool threadEvent = false;
    std::thread::id lastThreadId;

    std::map<std::thread::id, std::thread> threads;  // under the pool's resize lock
    void* workerParameter = nullptr;

    void post(Item item)
    {
        {
            std::lock_guard guard(queueLock);
            queue.push_back(item);
        }
        queueChanged.notify_one();
    }
    void signalThreadEvent(bool exiting)
    {
        {
            std::lock_guard guard(threadEventLock);
            if (exiting)
                lastThreadId = std::this_thread::get_id();
            threadEvent = true;
        }
        threadEventChanged.notify_all();
    }
    void resetThreadEvent()
    {
        std::lock_guard guard(threadEventLock);
        threadEvent = false;
    }
    bool waitThreadEvent(std::uint32_t milliseconds)
    {
        std::unique_lock guard(threadEventLock);
        const bool signalled = threadEventChanged.wait_for(
            guard, std::chrono::milliseconds(milliseconds), [this] { return threadEvent; });
        if (signalled)
            threadEvent = false;
        return signalled;
    }
};

namespace {

bool isPending(const std::vector<Item>& pending, std::uint64_t id)
{
    return std::any_of(pending.begin(), pending.end(), [id](const Item& i) { return i.id == id; });
}

} // namespace

struct WorkerPoolThreads {
    static void workerMain(std::shared_ptr<WorkerPool::State> state,
                           std::shared_ptr<WorkerPool::Generation> generation);
    static void runTask(WorkerPool::State& state, const Item& item, void* parameter);
};

// Worker thread: FIFO over the generation's queue until a shutdown marker
// meant for it arrives or the queue is closed.
void WorkerPoolThreads::workerMain(std::shared_ptr<WorkerPool::State> state,
                                   std::shared_ptr<WorkerPool::Generation> generation)
{
    generation->signalThreadEvent(false);
    for (;;) {
        Item item{};
        {
            std::unique_lock guard(generation->queueLock);
            generation->queueChanged.wait(guard, [&] {
                return generation->closed || !generation->queue.empty();
            });
            if (generation->closed)
                break;
            item = generation->queue.front();
            generation->queue.pop_front();
            if (item.task != nullptr && !isPending(generation->pending, item.id))
                continue;  // withdrawn by CancelTask or Shutdown
        }
        if (item.task == nullptr) {
            if (generation->shutdownFlag.exchange(0) != 0)
                break;
            continue;
        }
        runTask(*state, item, generation->workerParameter);
        std::lock_guard guard(generation->queueLock);
        auto& pending = generation->pending;
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [&](const Item& i) { return i.id == item.id; });
        if (it != pending.end())
            pending.erase(it);
    }
    generation->signalThreadEvent(true);
}

void WorkerPoolThreads::runTask(WorkerPool::State& state, const Item& item, void* parameter)
{
    ManualEvent idle;
    {
        std::lock_guard guard(state.registryLock);
        Entry* entry = state.find(item.id);
        if (entry == nullptr)
            return;  // cancelled and destroyed before it could start
        entry->running = true;
        idle = item.task->idleEvent();
        idle.reset();
    }
    item.task->Execute(parameter, nullptr);
    idle.set();
    WorkerTask* destroy = nullptr;
    {
        std::lock_guard guard(state.registryLock);
        Entry* entry = state.find(item.id);
        if (entry != nullptr) {
            entry->running = false;
            if (entry->autoDelete) {
                destroy = entry->task;
                state.erase(item.id);
            }
        }
        state.registryChanged.notify_all();
        delete destroy;  // under the lock, so a canceller never sees a half-destroyed task
    }
}

WorkerPool::WorkerPool()
    : m_state(std::make_shared<State>())
{
}

WorkerPool::~WorkerPool()
{
    Shutdown(0);
    DeleteTasks(true);
}

PoolResult WorkerPool::Initialize(void* workerParameter, int threadCount)
{
    {
        std::lock_guard guard(m_resizeLock);
        if (m_generation)
            return PoolAlreadyInitialized;
        m_generation = std::make_shared<Generation>();
        m_generation->workerParameter = workerParameter;
        m_workerParameter = workerParameter;
    }
    return SetSize(threadCount);
}

bool WorkerPool::IsInitialized() const
{
    std::lock_guard guard(m_resizeLock);
    return m_generation != nullptr;
}

PoolResult WorkerPool::SetSize(int threads)
{
    if (threads <= 0) {
        const int processors = std::max(1u, std::thread::hardware_concurrency());
        threads = (threads == 0 ? 2 : -threads) * processors;
    }
    std::lock_guard guard(m_resizeLock);
    if (!m_generation)
        return PoolFail;
    return Resize(threads, m_timeoutMs.load());
}

PoolResult WorkerPool::GetSize(int* threads) const
{
    if (threads == nullptr)
        return PoolNullPointer;
    std::lock_guard guard(m_resizeLock);
    *threads = m_generation ? static_cast<int>(m_generation->threads.size()) : 0;
    return PoolOk;
}

PoolResult WorkerPool::SetTimeout(std::uint32_t milliseconds)
{
    m_timeoutMs = milliseconds;
    return PoolOk;
}

PoolResult WorkerPool::GetTimeout(std::uint32_t* milliseconds) const
{
    if (milliseconds == nullptr)
        return PoolNullPointer;
    *milliseconds = m_timeoutMs.load();
    return PoolOk;
}

// Under m_resizeLock.
PoolResult WorkerPool::Resize(int threads, std::uint32_t waitMs)
{
    Generation& generation = *m_generation;
    while (static_cast<int>(generation.threads.size()) > threads) {
        generation.resetThreadEvent();
        generation.shutdownFlag.exchange(1);
        generation.post(Item{nullptr, 0});
        if (!generation.waitThreadEvent(waitMs)) {
            if (generation.shutdownFlag.exchange(0) != 0)
                return PoolWaitTimeout;  // no worker was free to take the request
            // A worker took it meanwhile: wait for it to say it left.
            if (!generation.waitThreadEvent(waitMs))
                return PoolWaitTimeout;
        }
        std::thread::id leaving;
        {
            std::lock_guard eventGuard(generation.threadEventLock);
            leaving = generation.lastThreadId;
        }
        const auto it = generation.threads.find(leaving);
        if (it == generation.threads.end())
            return PoolFail;
        // The worker has left its loop; joining only waits for its return.
        it->second.join();
        generation.threads.erase(it);
    }
    while (static_cast<int>(generation.threads.size()) < threads) {
        generation.resetThreadEvent();
        std::thread thread;
        try {
            thread = std::thread(WorkerPoolThreads::workerMain, m_state, m_generation);
        } catch (const std::system_error& error) {
            return PoolResultFromError(error.code().value());
        }
        if (!generation.waitThreadEvent(waitMs)) {
            // It may still start; it will leave when the queue closes.
            thread.detach();
            return PoolWaitTimeout;
        }
        const auto id = thread.get_id();
        generation.threads.emplace(id, std::move(thread));
    }
    return PoolOk;
}

int WorkerPool::QueueTask(WorkerTask* task, bool autoDelete)
{
    if (task == nullptr)
        return 0;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(m_state->registryLock);
        if (m_state->find(task) != nullptr)
            return 0;  // queued twice would be destroyed twice
        id = m_state->nextId++;
        m_state->registry.push_back(Entry{task, id, autoDelete, false});
        m_state->registryChanged.notify_all();
    }
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard guard(m_resizeLock);
        generation = m_generation;
    }
    if (!generation)
        return 0;  // registered, never runs (like a failed post)
    {
        std::lock_guard guard(generation->queueLock);
        if (generation->closed)
            return 0;
        generation->pending.push_back(Item{task, id});
        generation->queue.push_back(Item{task, id});
    }
    generation->queueChanged.notify_one();
    return 1;
}

bool WorkerPool::CancelTask(WorkerTask* task, std::uint32_t waitMs, bool deleteTask, int cancelFlag)
{
    if (task == nullptr)
        return true;
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard guard(m_resizeLock);
        generation = m_generation;
    }
    if (generation) {
        std::lock_guard guard(generation->queueLock);
        auto& pending = generation->pending;
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [task](const Item& i) { return i.task == task; }),
                      pending.end());
    }
    std::uint64_t id = 0;
    ManualEvent idle;
    {
        std::lock_guard guard(m_state->registryLock);
        Entry* entry = m_state->find(task);
        if (entry == nullptr)
            return true;
        id = entry->id;
        idle = task->idleEvent();
        task->stopEvent().set();
        task->Cancel(m_workerParameter, cancelFlag);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        idle.wait(static_cast<std::uint32_t>(std::max<std::int64_t>(0, left.count())));
        std::lock_guard guard(m_state->registryLock);
        Entry* entry = m_state->find(id);
        if (entry == nullptr)
            return true;  // its worker destroyed it
        // A worker may have taken the task just before it was withdrawn and
        // not yet cleared its idle event: never destroy it under Execute.
        const bool executing = entry->running && !idle.isSet();
        if (!executing) {
            WorkerTask* destroy = deleteTask ? entry->task : nullptr;
            m_state->erase(id);
            delete destroy;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
    }
}

void WorkerPool::CancelAllTasks(std::uint32_t waitMs, bool deleteTasks, int cancelFlag)
{
    std::vector<WorkerTask*> tasks;
    {
        std::lock_guard guard(m_state->registryLock);
        for (const auto& entry : m_state->registry)
            tasks.push_back(entry.task);
    }
    for (WorkerTask* task : tasks)
        CancelTask(task, waitMs, deleteTasks, cancelFlag);  // gone ones return at once
}

void WorkerPool::SignalAllTasks(int cancelFlag)
{
    std::lock_guard guard(m_state->registryLock);
    for (const auto& entry : m_state->registry) {
        entry.task->stopEvent().set();
        entry.task->Cancel(m_workerParameter, cancelFlag);
    }
}

void WorkerPool::DeleteTasks(bool all)
{
    std::lock_guard guard(m_state->registryLock);
    std::vector<WorkerTask*> destroy;
    std::vector<Entry> kept;
    for (auto& entry : m_state->registry) {
        if (!all && entry.autoDelete) {
            kept.push_back(entry);
        } else if (entry.running && !entry.task->idleEvent().isSet()) {
            entry.autoDelete = true;  // its worker destroys it when Execute returns
            kept.push_back(entry);
        } else {
            destroy.push_back(entry.task);
        }
    }
    m_state->registry = std::move(kept);
    m_state->registryChanged.notify_all();
    for (WorkerTask* task : destroy)
        delete task;
}

int WorkerPool::WaitForTasks(std::uint32_t milliseconds, const ManualEvent* stop)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock guard(m_state->registryLock);
    for (;;) {
        if (m_state->registry.empty())
            return 1;
        if (stop != nullptr && stop->isSet())
            return 0;
        const auto now = Clock::now();
        if (now >= deadline)
            return 0;
        // Wakes when a task leaves the registry; the 100 ms step notices the stop event.
        m_state->registryChanged.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

std::size_t WorkerPool::RegisteredTaskCount() const
{
    std::lock_guard guard(m_state->registryLock);
    return m_state->registry.size();
}

void WorkerPool::Shutdown(std::uint32_t maxWaitMs)
{
    std::lock_guard guard(m_resizeLock);
    if (!m_generation)
        return;
    Generation& generation = *m_generation;
    {
        std::lock_guard queueGuard(generation.queueLock);
        generation.pending.clear();
    }
    Resize(0, maxWaitMs != 0 ? maxWaitMs : m_timeoutMs.load());
    {
        std::lock_guard queueGuard(generation.queueLock);
        generation.closed = true;
        generation.queue.clear();
    }
    generation.queueChanged.notify_all();
    // Workers still inside a task cannot be ended from outside: they hold the
    // shared state and leave as soon as their task returns.
    for (auto& [id, thread] : generation.threads)
        thread.detach();
    generation.threads.clear();
    m_generation.reset();
}

} // namespace dlm::core
