// Triple DES (three-key, CBC) for the whole program: short texts travel as
// base64 with PKCS #5 padding; file data is decrypted as a stream of whole
// blocks without padding.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dlm::engine {

inline constexpr int TripleDesKeyLength = 24;
inline constexpr int TripleDesBlockLength = 8;

// One key and IV. Texts are independent: each starts from the IV.
class CipherContext {
public:
    ~CipherContext();
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    bool hasKey() const { return m_hasKey; }
    int blockLength() const { return TripleDesBlockLength; }

private:
    friend std::unique_ptr<CipherContext> CreateCipher(const std::uint8_t*, int, const std::uint8_t*, int);
    friend int EncryptText(CipherContext*, const QString&, QString&);
    friend int DecryptBytes(CipherContext*, const QString&, QByteArray&);
    CipherContext() = default;

    bool m_hasKey = false;
    std::uint8_t m_key[TripleDesKeyLength] = {};
    std::uint8_t m_iv[TripleDesBlockLength] = {};
};

// A context is always returned; it has no key when the key is not 24 bytes
// (every operation on it then returns -1). A shorter IV is zero-filled.
std::unique_ptr<CipherContext> CreateCipher(const std::uint8_t* key, int keyLength,
                                            const std::uint8_t* iv, int ivLength);
// Returns the length of the base64 text, -1 without key, -3 when the cipher fails.
int EncryptText(CipherContext* context, const QString& text, QString& base64);
// Returns the length of the decrypted bytes; -1 without key, -2 when the text
// is not base64, -3 when the data does not decrypt to valid padding and UTF-8
// (a wrong key or damaged text). `text` is written only on success.
int DecryptText(CipherContext* context, const QString& base64, QString& text);
// The padded plain bytes of a base64 text, for callers that read them with
// their own rules. Same results as DecryptText; `plain` is written only on success.
int DecryptBytes(CipherContext* context, const QString& base64, QByteArray& plain);
int FreeCipher(std::unique_ptr<CipherContext>& context);

// Holder of the two text operations with the program's text key and IV.
class CCrypt {
public:
    // Both return 1; the output is written only when a result was produced.
    int EncryptString(const QString& input, QString& output) const;
    int DecryptString(const QString& input, QString& output) const;
    // The plain bytes; false (output untouched) when the text does not decrypt.
    bool DecryptToBytes(const QString& input, QByteArray& output) const;
};

// Encrypts whole 8-byte blocks from the IV without padding, as the served
// files are encrypted segment by segment. False on a wrong key or IV length
// or a length that is not whole blocks.
bool EncryptBlocks(const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& encrypted);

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

// Strict base64 decoding that skips characters outside the alphabet, as the
// server's texts may carry line breaks. Sets ok to false on malformed input.
QByteArray DecodeBase64Lenient(const QString& text, bool* ok);

} // namespace dlm::engine
