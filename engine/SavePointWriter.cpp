#include "engine/SavePointWriter.h"

#include "engine/MetaFile.h"
#include "platform/LocalFile.h"

#include <condition_variable>
#include <mutex>

namespace dlm::engine {

struct CSavePointWriter::State {
    std::unique_ptr<platform::CLocalFile> file;
    SMetaRecord* record = nullptr;
    // Held while the record is written (never while flushing), so that once
    // Abandon returns no write to the record is in progress or can follow.
    std::mutex lock;
    std::condition_variable changed;
    bool pending = false;
    bool busy = false;
    bool quit = false;
    bool abandoned = false;
    std::int64_t offset = 0;
    Md5State md5{};
};

CSavePointWriter::CSavePointWriter(const platform::CLocalFile& file, SMetaRecord* record)
    : m_state(std::make_shared<State>())
{
    m_state->file = file.Duplicate();
    m_state->record = record;
}

CSavePointWriter::~CSavePointWriter()
{
    Stop();
}

void CSavePointWriter::Submit(std::int64_t offset, const Md5State& md5)
{
    std::lock_guard lock(m_state->lock);
    if (m_state->abandoned || m_state->quit || !m_state->file)
        return;
    m_state->offset = offset;
    m_state->md5 = md5;
    m_state->pending = true;
    if (!m_thread.joinable())
        m_thread = std::thread(&CSavePointWriter::Run, m_state);
    m_state->changed.notify_all();
}

void CSavePointWriter::Drain()
{
    std::unique_lock lock(m_state->lock);
    m_state->changed.wait(lock, [this] { return !m_state->pending && !m_state->busy; });
}

void CSavePointWriter::Stop()
{
    {
        std::unique_lock lock(m_state->lock);
        if (!m_state->abandoned)
            m_state->changed.wait(lock, [this] { return !m_state->pending && !m_state->busy; });
        m_state->quit = true;
        m_state->changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CSavePointWriter::Abandon()
{
    {
        std::lock_guard lock(m_state->lock);
        m_state->abandoned = true;
        m_state->pending = false;
        m_state->quit = true;
        m_state->changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.detach();  // a flush may still run; it keeps its own state
}

void CSavePointWriter::Run(std::shared_ptr<State> state)
{
    std::unique_lock lock(state->lock);
    for (;;) {
        state->changed.wait(lock, [&] { return state->pending || state->quit; });
        if (!state->pending)
            return;
        const std::int64_t offset = state->offset;
        const Md5State md5 = state->md5;
        state->pending = false;
        state->busy = true;
        lock.unlock();
        const bool flushed = state->file->DataSync();
        lock.lock();
        if (flushed && !state->abandoned)
            state->record->SetProgress(offset, &md5, MetaStatusProgress);
        state->busy = false;
        state->changed.notify_all();
    }
}

} // namespace dlm::engine
