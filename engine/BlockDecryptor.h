// File data cipher: Triple DES (three-key, CBC) over whole blocks without
// padding, the decryption chain running on across calls.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dlm::engine {

inline constexpr int TripleDesKeyLength = 24;
inline constexpr int TripleDesBlockLength = 8;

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
    // Same, from the base64 texts the download instructions carry.
    bool initFromBase64(const QString& keyBase64, const QString& ivBase64);
    bool isReady() const { return m_ready; }
    void restart();
    // `length` must be a multiple of 8; `out` may equal `in`. False on error.
    bool decrypt(const std::uint8_t* in, std::size_t length, std::uint8_t* out);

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
