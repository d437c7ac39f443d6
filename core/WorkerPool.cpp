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
    bool running = false;  // Execute started and the worker has not finished with it
    int cancelling = 0;    // Cancel callbacks in progress on other threads
    bool leaving = false;  // to leave the registry as soon as nobody uses the task
    bool destroy = false;  // and then to be destroyed
};

struct Item {
    WorkerTask* task;     // null: shutdown marker
    std::uint64_t id;
};

} // namespace

// Lives as long as the pool or its longest-living (detached) worker.
struct WorkerPool::State {
    std::mutex registryLock;
    std::condition_variable registryChanged;
    std::vector<Entry> registry;
    std::uint64_t nextId = 1;

    // Entries that are leaving are no longer found.
    Entry* find(std::uint64_t id)
    {
        for (auto& entry : registry)
            if (entry.id == id && !entry.leaving)
                return &entry;
        return nullptr;
    }
    bool holds(std::uint64_t id) const
    {
        return std::any_of(registry.begin(), registry.end(), [id](const Entry& e) { return e.id == id; });
    }
    bool holds(const WorkerTask* task) const
    {
        return std::any_of(registry.begin(), registry.end(), [task](const Entry& e) { return e.task == task; });
    }
    void erase(std::uint64_t id)
    {
        registry.erase(std::remove_if(registry.begin(), registry.end(), [id](const Entry& e) { return e.id == id; }),
                       registry.end());
        registryChanged.notify_all();
    }
    // Under the lock: takes a leaving entry out once no thread uses its task
    // any more. A task to be destroyed is returned instead; its entry stays
    // (so waiters see it registered) until finish() has destroyed it.
    WorkerTask* settle(std::uint64_t id)
    {
        const auto it = std::find_if(registry.begin(), registry.end(), [id](const Entry& e) { return e.id == id; });
        if (it == registry.end() || !it->leaving || it->running || it->cancelling > 0)
            return nullptr;
        if (!it->destroy) {
            registry.erase(it);
            registryChanged.notify_all();
            return nullptr;
        }
        it->destroy = false;  // handed out once
        it->cancelling = 1;   // and kept from anyone else meanwhile
        return it->task;
    }
    // Without the lock: destroys a task that settle() handed out.
    void finish(WorkerTask* task, std::uint64_t id)
    {
        if (task == nullptr)
            return;
        delete task;
        std::lock_guard guard(registryLock);
        erase(id);
    }
    // Marks the task for its cancel callback; null when it is not registered.
    WorkerTask* beginCancel(std::uint64_t id)
    {
        Entry* entry = find(id);
        if (entry == nullptr)
            return nullptr;
        ++entry->cancelling;
        entry->task->stopEvent().set();
        return entry->task;
    }
    WorkerTask* endCancel(std::uint64_t id)
    {
        for (auto& entry : registry) {
            if (entry.id == id) {
                --entry.cancelling;
                return settle(id);
            }
        }
        return nullptr;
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
            return;  // cancelled before it could start
        entry->running = true;
        idle = item.task->idleEvent();
        idle.reset();
    }
    item.task->Execute(parameter, nullptr);
    idle.set();
    WorkerTask* destroy = nullptr;
    {
        std::lock_guard guard(state.registryLock);
        for (auto& entry : state.registry) {
            if (entry.id != item.id)
                continue;
            entry.running = false;
            if (entry.autoDelete)
                entry.leaving = entry.destroy = true;
            destroy = state.settle(item.id);
            break;
        }
        state.registryChanged.notify_all();
    }
    state.finish(destroy, item.id);
}

WorkerPool::WorkerPool()
    : m_state(std::make_shared<State>())
{
}

WorkerPool::~WorkerPool()
{
    // Running tasks are asked to stop first, so the bounded waits of the
    // shutdown are not spent on tasks that nobody told to end.
    SignalAllTasks(1);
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

TaskId WorkerPool::QueueTask(WorkerTask* task, bool autoDelete)
{
    if (task == nullptr)
        return 0;
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard guard(m_resizeLock);
        generation = m_generation;
    }
    if (!generation)
        return 0;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(m_state->registryLock);
        if (m_state->holds(task))
            return 0;  // queued twice would be destroyed twice
        id = m_state->nextId++;
        m_state->registry.push_back(Entry{task, id, autoDelete});
        m_state->registryChanged.notify_all();
    }
    {
        std::lock_guard guard(generation->queueLock);
        if (!generation->closed) {
            generation->pending.push_back(Item{task, id});
            generation->queue.push_back(Item{task, id});
            generation->queueChanged.notify_one();
            return id;
        }
    }
    // Shut down meanwhile: the caller keeps the task.
    std::lock_guard guard(m_state->registryLock);
    if (Entry* entry = m_state->find(id))
        entry->leaving = true;
    m_state->settle(id);
    return 0;
}

bool WorkerPool::CancelTask(TaskId id, std::uint32_t waitMs, bool deleteTask, int cancelFlag)
{
    if (id == 0)
        return true;
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard guard(m_resizeLock);
        generation = m_generation;
    }
    if (generation) {
        std::lock_guard guard(generation->queueLock);
        auto& pending = generation->pending;
        pending.erase(std::remove_if(pending.begin(), pending.end(), [id](const Item& i) { return i.id == id; }),
                      pending.end());
    }
    ManualEvent idle;
    WorkerTask* task = nullptr;
    {
        std::lock_guard guard(m_state->registryLock);
        task = m_state->beginCancel(id);
        if (task == nullptr)
            return true;
        idle = task->idleEvent();
    }
    // The entry is marked as cancelling, so the task stays alive meanwhile.
    task->Cancel(m_workerParameter, cancelFlag);
    WorkerTask* destroy = nullptr;
    {
        std::lock_guard guard(m_state->registryLock);
        destroy = m_state->endCancel(id);
    }
    m_state->finish(destroy, id);
    if (destroy != nullptr)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        idle.wait(static_cast<std::uint32_t>(std::max<std::int64_t>(0, left.count())));
        {
            std::unique_lock guard(m_state->registryLock);
            // Its worker may be destroying it right now: done once it is gone.
            m_state->registryChanged.wait(guard, [&] { return m_state->find(id) != nullptr || !m_state->holds(id); });
            Entry* entry = m_state->find(id);
            if (entry == nullptr)
                return true;
            // A worker may have taken the task just before it was withdrawn and
            // not yet cleared its idle event: never destroy it under Execute.
            const bool executing = entry->running && !idle.isSet();
            if (!executing) {
                entry->leaving = true;
                entry->destroy = deleteTask;
                destroy = m_state->settle(id);
                // Its worker (done with Execute, not yet with the task) or
                // another canceller lets go of it in a moment and settles it.
                if (destroy == nullptr)
                    m_state->registryChanged.wait(guard, [&] { return !m_state->holds(id); });
            } else if (Clock::now() >= deadline) {
                return false;
            } else {
                continue;
            }
        }
        m_state->finish(destroy, id);
        return true;
    }
}

void WorkerPool::CancelAllTasks(std::uint32_t waitMs, bool deleteTasks, int cancelFlag)
{
    std::vector<TaskId> ids;
    {
        std::lock_guard guard(m_state->registryLock);
        for (const auto& entry : m_state->registry)
            if (!entry.leaving)
                ids.push_back(entry.id);
    }
    for (TaskId id : ids)
        CancelTask(id, waitMs, deleteTasks, cancelFlag);  // gone ones return at once
}

void WorkerPool::SignalAllTasks(int cancelFlag)
{
    std::vector<std::pair<TaskId, WorkerTask*>> tasks;
    {
        std::lock_guard guard(m_state->registryLock);
        std::vector<TaskId> ids;
        for (const auto& entry : m_state->registry)
            if (!entry.leaving)
                ids.push_back(entry.id);
        for (TaskId id : ids)
            tasks.emplace_back(id, m_state->beginCancel(id));
    }
    for (const auto& [id, task] : tasks)
        task->Cancel(m_workerParameter, cancelFlag);
    std::vector<std::pair<TaskId, WorkerTask*>> destroy;
    {
        std::lock_guard guard(m_state->registryLock);
        for (const auto& [id, task] : tasks)
            destroy.emplace_back(id, m_state->endCancel(id));
    }
    for (const auto& [id, task] : destroy)
        m_state->finish(task, id);
}

void WorkerPool::DeleteTasks(bool all)
{
    std::vector<std::pair<TaskId, WorkerTask*>> destroy;
    {
        std::lock_guard guard(m_state->registryLock);
        std::vector<TaskId> ids;
        for (auto& entry : m_state->registry) {
            if (entry.leaving || (!all && entry.autoDelete))
                continue;
            if (entry.running && !entry.task->idleEvent().isSet()) {
                entry.autoDelete = true;  // its worker destroys it when Execute returns
                continue;
            }
            entry.leaving = entry.destroy = true;
            ids.push_back(entry.id);
        }
        for (TaskId id : ids)
            destroy.emplace_back(id, m_state->settle(id));
    }
    for (const auto& [id, task] : destroy)
        m_state->finish(task, id);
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
    return std::size_t(std::count_if(m_state->registry.begin(), m_state->registry.end(),
                                     [](const Entry& e) { return !e.leaving; }));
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
