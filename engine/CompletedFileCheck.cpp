/*
 * Checks a file against the MD5 digest recorded for its bytes as received, re-encrypting decrypted
 * data segment by segment before hashing.
 */
#include "engine/CompletedFileCheck.h"

#include "engine/BlockDecryptor.h"
#include "platform/LocalFile.h"

#include <algorithm>

namespace dlm::engine {

bool HoldsRecordedBytes(const platform::CLocalFile& file, std::int64_t total, const Md5State& state,
                        const QByteArray& key, const QByteArray& iv, std::int64_t segmentSize,
                        const std::atomic<bool>& abort)
{
    // The size must match exactly; then the whole file is checked as a prefix of that length.
    return file.Size() == total && HoldsRecordedPrefix(file, total, state, key, iv, segmentSize, abort);
}

bool HoldsRecordedPrefix(const platform::CLocalFile& file, std::int64_t length, const Md5State& state,
                         const QByteArray& key, const QByteArray& iv, std::int64_t segmentSize,
                         const std::atomic<bool>& abort)
{
    const QString expected = Md5DigestOfState(state, length);
    // An empty expected digest means the state gives none for this length; a segment size of zero
    // or less could never advance the loop.
    if (expected.isEmpty() || file.Size() < length || segmentSize <= 0)
        return false;
    const bool encrypted = !key.isEmpty();
    Md5Context digest;
    Md5Init(digest);
    QByteArray segment;
    QByteArray received;
    for (std::int64_t at = 0; at < length; at += segmentSize) {
        if (abort.load())
            return false;
        // The last segment is shorter: length 2500 with segmentSize 1000 reads 1000, 1000, then
        // 500 bytes.
        const std::int64_t count = std::min(segmentSize, length - at);
        segment.resize(qsizetype(count));
        if (file.ReadAt(at, segment.data(), count) != count)
            return false;
        // Each segment is encrypted from the IV, as it was served; a segment that is not whole
        // blocks makes the check fail.
        if (encrypted && !EncryptBlocks(key, iv, segment, received))
            return false;
        const QByteArray& bytes = encrypted ? received : segment;
        Md5Update(digest, bytes.constData(), bytes.size());
    }
    return Md5TextEquals(Md5FinalText(digest), expected);
}

} // namespace dlm::engine
