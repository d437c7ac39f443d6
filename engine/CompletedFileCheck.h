// Whether a file still holds what its complete resume record says: the
// record keeps the digest of the bytes as they were received, so a file
// that was decrypted on arrival is encrypted again, segment by segment, to
// be compared.
#pragma once

#include "engine/Md5.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>

namespace dlm::platform {
class CLocalFile;
}

namespace dlm::engine {

// True when `file` has `total` bytes whose digest as received equals the one
// `state` gives for `total` bytes. `key` and `iv` (raw bytes) are empty for a
// file that was not decrypted; decrypted files were encrypted in segments of
// `segmentSize` bytes, each from the IV. False as soon as `abort` is set.
bool HoldsRecordedBytes(const platform::CLocalFile& file, std::int64_t total, const Md5State& state,
                        const QByteArray& key, const QByteArray& iv, std::int64_t segmentSize,
                        const std::atomic<bool>& abort);

// True when the first `length` bytes of `file` have, as received, the digest
// state `state` gives for `length` bytes: what a resume goes on from is what
// the record hashed. The same arguments as HoldsRecordedBytes otherwise.
bool HoldsRecordedPrefix(const platform::CLocalFile& file, std::int64_t length, const Md5State& state,
                         const QByteArray& key, const QByteArray& iv, std::int64_t segmentSize,
                         const std::atomic<bool>& abort);

} // namespace dlm::engine
