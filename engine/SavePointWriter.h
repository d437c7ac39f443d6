// Writes save points of a running transfer in the background: the data file
// is flushed to disk first, then the record that claims those bytes is saved.
// Submitting replaces a save point that has not been started yet, so the
// record may lag behind the transfer, but it never claims more than the disk
// holds and always pairs an offset with the digest state of exactly that
// offset.
#pragma once

#include "engine/Md5.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dlm::engine {

class CLocalFile;
class SMetaRecord;

class CSavePointWriter {
public:
    CSavePointWriter(CLocalFile* file, SMetaRecord* record);
    ~CSavePointWriter();  // Stop()
    CSavePointWriter(const CSavePointWriter&) = delete;
    CSavePointWriter& operator=(const CSavePointWriter&) = delete;

    void Submit(std::int64_t offset, const Md5State& state);
    // Returns once nothing is pending or being written.
    void Drain();
    // Drain, then end the thread.
    void Stop();

private:
    void Run();

    CLocalFile* m_file;
    SMetaRecord* m_record;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_pending = false;
    bool m_busy = false;
    bool m_quit = false;
    std::int64_t m_offset = 0;
    Md5State m_state{};
    std::thread m_thread;
};

} // namespace dlm::engine
