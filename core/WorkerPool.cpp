#include "core/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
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

void WorkerTask::Cancel() {}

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
    WorkerTask* task;
    std::uint64_t id;
};

// The queue and threads of one Initialize ... Shutdown span. Workers hold it,
// so a detached worker never outlives what it reads.
struct Generation {
    std::mutex queueLock;
    std::condition_variable queueChanged;  // an item came, the queue closed, a worker left
    std::deque<Item> queue;
    bool closed = false;
    std::vector<std::thread::id> exited;  // workers that have left their loop

    std::vector<std::thread> threads;  // touched only under the pool's life lock

    // Takes a task out of the queue before any worker takes it.
    bool withdraw(std::uint64_t id, Item* taken = nullptr)
    {
        std::lock_guard guard(queueLock);
        const auto it = std::find_if(queue.begin(), queue.end(), [id](const Item& i) { return i.id == id; });
        if (it == queue.end())
            return false;
        if (taken != nullptr)
            *taken = *it;
        queue.erase(it);
        return true;
    }
    void close()
    {
        {
            std::lock_guard guard(queueLock);
            closed = true;
            queue.clear();
        }
        queueChanged.notify_all();
    }
};

} // namespace

// The registry and the running generation; lives as long as the pool, its
// longest-living (detached) worker or the last WorkerPoolRef.
struct WorkerPoolRef::Core {
    std::mutex registryLock;
    std::condition_variable registryChanged;
    std::vector<Entry> registry;
    std::uint64_t nextId = 1;

    std::mutex generationLock;  // guards only the pointer
    std::shared_ptr<Generation> generation;  // null when not running

    // 1 once `done` holds (asked under the registry lock), 0 when `stop` was
    // set or the time passed.
    template <typename Done>
    int waitForRegistry(Done done, std::uint32_t milliseconds, const ManualEvent* stop)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock guard(registryLock);
        for (;;) {
            if (done())
                return 1;
            if (stop != nullptr && stop->isSet())
                return 0;
            const auto now = Clock::now();
            if (now >= deadline)
                return 0;
            // Wakes when a task leaves the registry; the 100 ms step notices the stop event.
            registryChanged.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
    }

    std::shared_ptr<Generation> current()
    {
        std::lock_guard guard(generationLock);
        return generation;
    }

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
        // Its address is freed before the entry goes: a task allocated there
        // meanwhile must not be taken for this one.
        return std::exchange(it->task, nullptr);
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
    // Under the lock: the ids of the tasks still to be dealt with.
    std::vector<TaskId> liveIds() const
    {
        std::vector<TaskId> ids;
        for (const auto& entry : registry)
            if (!entry.leaving)
                ids.push_back(entry.id);
        return ids;
    }

    void runTask(const Item& item);
    static void workerMain(std::shared_ptr<Core> core, std::shared_ptr<Generation> generation);
};

// Worker thread: FIFO over the generation's queue until the queue closes.
void WorkerPoolRef::Core::workerMain(std::shared_ptr<Core> core, std::shared_ptr<Generation> generation)
{
    for (;;) {
        Item item{};
        {
            std::unique_lock guard(generation->queueLock);
            generation->queueChanged.wait(guard, [&] { return generation->closed || !generation->queue.empty(); });
            if (generation->closed)
                break;
            item = generation->queue.front();
            generation->queue.pop_front();
        }
        core->runTask(item);
    }
    {
        std::lock_guard guard(generation->queueLock);
        generation->exited.push_back(std::this_thread::get_id());
    }
    generation->queueChanged.notify_all();
}

void WorkerPoolRef::Core::runTask(const Item& item)
{
    ManualEvent idle;
    {
        std::lock_guard guard(registryLock);
        Entry* entry = find(item.id);
        if (entry == nullptr)
            return;  // cancelled before it could start
        entry->running = true;
        idle = item.task->idleEvent();
        idle.reset();
    }
    item.task->Execute();
    idle.set();
    WorkerTask* destroy = nullptr;
    {
        std::lock_guard guard(registryLock);
        for (auto& entry : registry) {
            if (entry.id != item.id)
                continue;
            entry.running = false;
            // A canceller that took it out already decided whether it goes.
            if (entry.autoDelete && !entry.leaving)
                entry.leaving = entry.destroy = true;
            destroy = settle(item.id);
            break;
        }
        registryChanged.notify_all();
    }
    finish(destroy, item.id);
}

// -------------------------------------------------------------- WorkerPoolRef

WorkerPoolRef::WorkerPoolRef(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}

TaskId WorkerPoolRef::QueueTask(WorkerTask* task, bool autoDelete)
{
    if (task == nullptr)
        return 0;
    const std::shared_ptr<Generation> generation = m_core->current();
    if (!generation) {
        if (autoDelete)
            delete task;
        return 0;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard guard(m_core->registryLock);
        if (m_core->holds(task))
            return 0;  // queued twice would be destroyed twice
        id = m_core->nextId++;
        m_core->registry.push_back(Entry{task, id, autoDelete});
        m_core->registryChanged.notify_all();
    }
    {
        std::lock_guard guard(generation->queueLock);
        if (!generation->closed) {
            generation->queue.push_back(Item{task, id});
            generation->queueChanged.notify_one();
            return id;
        }
    }
    // Shut down meanwhile. A canceller may be inside its Cancel right now:
    // settle() leaves the task to it then.
    WorkerTask* destroy = nullptr;
    {
        std::lock_guard guard(m_core->registryLock);
        if (Entry* entry = m_core->find(id)) {
            entry->leaving = true;
            entry->destroy = autoDelete;
        }
        destroy = m_core->settle(id);
    }
    m_core->finish(destroy, id);
    return 0;
}

bool WorkerPoolRef::CancelTask(TaskId id, std::uint32_t waitMs, bool deleteTask)
{
    if (id == 0)
        return true;
    if (const std::shared_ptr<Generation> generation = m_core->current())
        generation->withdraw(id);
    Core& core = *m_core;
    ManualEvent idle;
    WorkerTask* task = nullptr;
    {
        std::lock_guard guard(core.registryLock);
        task = core.beginCancel(id);
        if (task == nullptr)
            return true;
        idle = task->idleEvent();
    }
    // The entry is marked as cancelling, so the task stays alive meanwhile.
    task->Cancel();
    WorkerTask* destroy = nullptr;
    {
        std::lock_guard guard(core.registryLock);
        destroy = core.endCancel(id);
    }
    core.finish(destroy, id);
    if (destroy != nullptr)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        idle.wait(static_cast<std::uint32_t>(std::max<std::int64_t>(0, left.count())));
        {
            std::unique_lock guard(core.registryLock);
            // Its worker may be destroying it right now: done once it is gone.
            core.registryChanged.wait(guard, [&] { return core.find(id) != nullptr || !core.holds(id); });
            Entry* entry = core.find(id);
            if (entry == nullptr)
                return true;
            // A worker may have taken the task just before it was withdrawn and
            // not yet cleared its idle event: never destroy it under Execute.
            const bool executing = entry->running && !idle.isSet();
            if (!executing) {
                entry->leaving = true;
                entry->destroy = deleteTask;
                destroy = core.settle(id);
                // Its worker (done with Execute, not yet with the task) or
                // another canceller lets go of it in a moment and settles it.
                if (destroy == nullptr)
                    core.registryChanged.wait(guard, [&] { return !core.holds(id); });
            } else if (Clock::now() >= deadline) {
                return false;
            } else {
                continue;
            }
        }
        core.finish(destroy, id);
        return true;
    }
}

int WorkerPoolRef::WaitForTasks(std::span<const TaskId> ids, std::uint32_t milliseconds, const ManualEvent* stop)
{
    return m_core->waitForRegistry(
        [&] { return std::none_of(ids.begin(), ids.end(), [this](TaskId id) { return m_core->holds(id); }); },
        milliseconds, stop);
}

bool WorkerPoolRef::RunQueuedTask(TaskId id)
{
    const std::shared_ptr<Generation> generation = m_core->current();
    Item item{};
    if (!generation || !generation->withdraw(id, &item))
        return false;
    m_core->runTask(item);
    return true;
}

// ----------------------------------------------------------------- WorkerPool

WorkerPool::WorkerPool()
    : WorkerPoolRef(std::make_shared<Core>())
{
}

WorkerPool::~WorkerPool()
{
    // Running tasks are asked to stop first, so the bounded wait of the
    // shutdown is not spent on tasks that nobody told to end.
    SignalAllTasks();
    Shutdown(DestroyWaitMs);
    DeleteTasks(true);
}

PoolResult WorkerPool::Initialize(int threadCount)
{
    std::lock_guard life(m_lifeLock);
    if (m_core->current())
        return PoolAlreadyInitialized;
    if (threadCount < 1)
        return PoolFail;
    auto generation = std::make_shared<Generation>();
    try {
        for (int i = 0; i < threadCount; ++i)
            generation->threads.emplace_back(Core::workerMain, m_core, generation);
    } catch (const std::system_error& error) {
        generation->close();
        for (auto& thread : generation->threads)
            thread.join();  // nothing was queued: they leave at once
        return PoolResultFromError(error.code().value());
    }
    std::lock_guard guard(m_core->generationLock);
    m_core->generation = std::move(generation);
    return PoolOk;
}

bool WorkerPool::IsInitialized() const
{
    return m_core->current() != nullptr;
}

void WorkerPool::CancelAllTasks(std::uint32_t waitMs, bool deleteTasks)
{
    std::vector<TaskId> ids;
    {
        std::lock_guard guard(m_core->registryLock);
        ids = m_core->liveIds();
    }
    for (TaskId id : ids)
        CancelTask(id, waitMs, deleteTasks);  // gone ones return at once
}

void WorkerPool::SignalAllTasks()
{
    Core& core = *m_core;
    std::vector<TaskId> ids;
    {
        std::lock_guard guard(core.registryLock);
        ids = core.liveIds();
    }
    // One task at a time: a Cancel that cancels further tasks of this pool
    // (a task stopping the tasks it queued) must not find them marked by
    // this thread, or it would wait for itself.
    for (TaskId id : ids) {
        WorkerTask* task = nullptr;
        {
            std::lock_guard guard(core.registryLock);
            task = core.beginCancel(id);
        }
        if (task == nullptr)
            continue;  // gone meanwhile
        task->Cancel();
        WorkerTask* destroy = nullptr;
        {
            std::lock_guard guard(core.registryLock);
            destroy = core.endCancel(id);
        }
        core.finish(destroy, id);
    }
}

void WorkerPool::DeleteTasks(bool all)
{
    Core& core = *m_core;
    std::vector<std::pair<TaskId, WorkerTask*>> destroy;
    {
        std::lock_guard guard(core.registryLock);
        std::vector<TaskId> ids;
        for (auto& entry : core.registry) {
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
            destroy.emplace_back(id, core.settle(id));
    }
    for (const auto& [id, task] : destroy)
        core.finish(task, id);
}

int WorkerPool::WaitForTasks(std::uint32_t milliseconds, const ManualEvent* stop)
{
    return m_core->waitForRegistry([this] { return m_core->registry.empty(); }, milliseconds, stop);
}

std::size_t WorkerPool::RegisteredTaskCount() const
{
    std::lock_guard guard(m_core->registryLock);
    return std::size_t(std::count_if(m_core->registry.begin(), m_core->registry.end(),
                                     [](const Entry& e) { return !e.leaving; }));
}

void WorkerPool::Shutdown(std::uint32_t maxWaitMs)
{
    std::lock_guard life(m_lifeLock);
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard guard(m_core->generationLock);
        generation = std::move(m_core->generation);
        m_core->generation.reset();
    }
    if (!generation)
        return;
    generation->close();
    std::vector<std::thread::id> exited;
    {
        std::unique_lock guard(generation->queueLock);
        generation->queueChanged.wait_for(guard, std::chrono::milliseconds(maxWaitMs), [&] {
            return generation->exited.size() == generation->threads.size();
        });
        exited = generation->exited;
    }
    // A worker still inside its task cannot be ended from outside: it holds
    // the shared state and leaves as soon as its task returns.
    for (auto& thread : generation->threads) {
        if (std::find(exited.begin(), exited.end(), thread.get_id()) != exited.end())
            thread.join();
        else
            thread.detach();
    }
}

} // namespace dlm::core
