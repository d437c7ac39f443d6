// The server's text cipher: Triple DES (three-key, CBC) over short texts that
// travel as base64 with PKCS #5 padding, and the program's text key.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace dlm::protocol {

inline constexpr int TripleDesKeyLength = 24;
inline constexpr int TripleDesBlockLength = 8;

// One key and IV. Texts are independent: each starts from the IV.
class CipherContext {
public:
    ~CipherContext();
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    bool hasKey() const { return m_hasKey; }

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

} // namespace dlm::protocol
