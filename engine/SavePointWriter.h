// Writes save points of a running transfer in the background: the data file
// is flushed to disk first, then the record that claims those bytes is saved.
// Submitting replaces a save point that has not been started yet, so the
// record may lag behind the transfer, but it never claims more than the disk
// holds and always pairs an offset with the digest state of exactly that
// offset.
#pragma once

#include "engine/Md5.h"

#include <cstdint>
#include <memory>

namespace dlm::core {
class SerialWorker;
}

namespace dlm::platform {
class CLocalFile;
}

namespace dlm::engine {
class SMetaRecord;

class CSavePointWriter {
public:
    // Flushes through its own handle of `file`, so it never depends on the
    // caller's handle staying open.
    CSavePointWriter(const platform::CLocalFile& file, SMetaRecord* record);
    ~CSavePointWriter();  // Stop()
    CSavePointWriter(const CSavePointWriter&) = delete;
    CSavePointWriter& operator=(const CSavePointWriter&) = delete;

    void Submit(std::int64_t offset, const Md5State& state);
    // Returns once nothing is pending or being written.
    void Drain();
    // Drain, then end the thread; later save points are ignored.
    void Stop();
    // Drops a pending save point and lets a flush in progress finish on its
    // own without touching the record any more; returns at once. For the
    // end of a complete transfer, whose record is written by its owner next.
    void Abandon();

private:
    struct State;
    static void WriteLatest(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    std::unique_ptr<core::SerialWorker> m_worker;
};

} // namespace dlm::engine
