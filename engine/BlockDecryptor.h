// File data cipher: Triple DES (three-key, CBC) over whole blocks without
// padding, the decryption chain running on across calls.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dlm::engine {

inline constexpr int TripleDesKeyLength = 24;
inline constexpr int TripleDesBlockLength = 8;

// File data is chained within each cipher segment: a run of blocks decrypts
// from the file's IV at the segment's start, else from the cipher block
// before it.
using CipherBlock = std::array<std::uint8_t, TripleDesBlockLength>;
// The cipher block that ends at `end` (a multiple of 8, at least 8) in `data`.
CipherBlock CipherBlockBefore(const std::uint8_t* data, std::int64_t end);
QByteArray BlockBytes(const CipherBlock& block);

// Decrypts file data in whole 8-byte blocks, continuing the CBC chain across
// calls until restart() goes back to the IV.
class CBlockDecryptor {
public:
    CBlockDecryptor();
    ~CBlockDecryptor();
    CBlockDecryptor(const CBlockDecryptor&) = delete;
    CBlockDecryptor& operator=(const CBlockDecryptor&) = delete;

    // False when the key is not 24 bytes or the IV not 8 bytes.
    bool init(const QByteArray& key, const QByteArray& iv);
    // Same, from the base64 texts a file's request carries.
    bool initFromBase64(const QString& keyBase64, const QString& ivBase64);
    bool isReady() const { return m_ready; }
    void restart();
    // `length` must be a multiple of 8; `out` may equal `in`. False on error.
    bool decrypt(const std::uint8_t* in, std::size_t length, std::uint8_t* out);
    // init(key, iv), then decrypt: a run that chains to `iv`.
    bool decryptFrom(const QByteArray& key, const QByteArray& iv, const std::uint8_t* in, std::size_t length,
                     std::uint8_t* out);

private:
    struct Evp;
    std::unique_ptr<Evp> m_evp;
    QByteArray m_iv;
    bool m_ready = false;
};

// Encrypts whole 8-byte blocks from the IV without padding, as the served
// files are encrypted segment by segment. False on a wrong key or IV length
// or a length that is not whole blocks.
bool EncryptBlocks(const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& encrypted);

} // namespace dlm::engine
