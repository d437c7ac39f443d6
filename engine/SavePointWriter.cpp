#include "engine/SavePointWriter.h"

#include "engine/LocalFile.h"
#include "engine/MetaFile.h"

namespace dlm::engine {

CSavePointWriter::CSavePointWriter(CLocalFile* file, SMetaRecord* record)
    : m_file(file), m_record(record)
{
}

CSavePointWriter::~CSavePointWriter()
{
    Stop();
}

void CSavePointWriter::Submit(std::int64_t offset, const Md5State& state)
{
    std::lock_guard lock(m_lock);
    m_offset = offset;
    m_state = state;
    m_pending = true;
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Run(); });
    m_changed.notify_all();
}

void CSavePointWriter::Drain()
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return !m_pending && !m_busy; });
}

void CSavePointWriter::Stop()
{
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return !m_pending && !m_busy; });
        m_quit = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CSavePointWriter::Run()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_pending || m_quit; });
        if (!m_pending)
            return;
        const std::int64_t offset = m_offset;
        const Md5State state = m_state;
        m_pending = false;
        m_busy = true;
        lock.unlock();
        if (m_file->DataSync())
            m_record->SetProgress(offset, &state, MetaStatusProgress);
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

} // namespace dlm::engine
