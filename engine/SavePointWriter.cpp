#include "engine/SavePointWriter.h"

#include "core/SerialWorker.h"
#include "engine/MetaFile.h"
#include "platform/LocalFile.h"

#include <mutex>

namespace dlm::engine {

// Shared with the flush in progress, which may outlive the writer after
// Abandon.
struct CSavePointWriter::State {
    std::unique_ptr<platform::CLocalFile> file;
    SMetaRecord* record = nullptr;
    // Held while the record is written (never while flushing), so that once
    // Abandon returns no write to the record is in progress or can follow.
    std::mutex lock;
    bool queued = false;  // a write is posted that has not taken the latest point yet
    bool abandoned = false;
    std::int64_t offset = 0;
    Md5State md5{};
};

// One write running and one waiting: Submit never waits for the disk.
constexpr int WriterDepth = 2;

CSavePointWriter::CSavePointWriter(const platform::CLocalFile& file, SMetaRecord* record)
    : m_state(std::make_shared<State>())
    , m_worker(std::make_unique<core::SerialWorker>(WriterDepth))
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
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->abandoned || !m_worker || !m_state->file)
            return;
        m_state->offset = offset;
        m_state->md5 = md5;
        if (m_state->queued)
            return;  // the write already posted takes this point
        m_state->queued = true;
    }
    m_worker->Post([state = m_state] { WriteLatest(state); });
}

void CSavePointWriter::Drain()
{
    if (m_worker)
        m_worker->WaitIdle();
}

void CSavePointWriter::Stop()
{
    // After Abandon the worker's thread is on its own; its destructor does
    // not wait for it.
    m_worker.reset();
}

void CSavePointWriter::Abandon()
{
    {
        std::lock_guard lock(m_state->lock);
        m_state->abandoned = true;
    }
    if (m_worker)
        m_worker->Abandon();
}

void CSavePointWriter::WriteLatest(const std::shared_ptr<State>& state)
{
    std::int64_t offset = 0;
    Md5State md5{};
    {
        std::lock_guard lock(state->lock);
        state->queued = false;
        offset = state->offset;
        md5 = state->md5;
    }
    if (!state->file->DataSync())
        return;
    std::lock_guard lock(state->lock);
    if (!state->abandoned)
        state->record->SetProgress(offset, &md5, MetaStatusProgress);
}

} // namespace dlm::engine
