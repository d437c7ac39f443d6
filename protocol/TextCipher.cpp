/*
 * Encrypts and decrypts text with triple-DES in CBC mode and PKCS #5 padding through OpenSSL's EVP
 * interface, with base64 as the text form. CreateCipher builds a context holding a copied key and
 * IV, and EncryptText, DecryptBytes and DecryptText run one whole text through it. They return the
 * output length, or -1 without a key, -2 for undecodable base64, and -3 when the cipher or the
 * UTF-8 check fails. The CCrypt methods create a fresh context from the build settings on each
 * call and free it afterwards.
 */
#include "protocol/TextCipher.h"

#include "core/Base64.h"

#include "BuildSettings.h"

#include <QStringDecoder>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace dlm::protocol {
namespace {

struct EvpContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using EvpContextPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpContextDeleter>;

// Runs one whole text through the cipher with PKCS #5 padding.
bool cipherFinal(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv,
                 const QByteArray& input, QByteArray& output)
{
    EvpContextPtr context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_CipherInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    // Input plus two blocks leaves room for the padding block; with 8-byte blocks, 10 input bytes
    // encrypt to 16, and the buffer is then cut to written plus last.
    output.resize(input.size() + 2 * TripleDesBlockLength);
    int written = 0;
    int last = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(context.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(input.constData()), int(input.size())) != 1
        || EVP_CipherFinal_ex(context.get(), out + written, &last) != 1) {
        // On any failure the output is emptied, so no partial plaintext is left behind.
        output.clear();
        return false;
    }
    output.resize(written + last);
    return true;
}

} // namespace

CipherContext::~CipherContext()
{
    // The key bytes are wiped before the context's memory is released.
    OPENSSL_cleanse(m_key, sizeof m_key);
}

std::unique_ptr<CipherContext> CreateCipher(const std::uint8_t* key, int keyLength,
                                            const std::uint8_t* iv, int ivLength)
{
    std::unique_ptr<CipherContext> context(new CipherContext);
    // A key of any other length is not stored, so every later encrypt or decrypt with this context
    // returns -1.
    if (key && keyLength == TripleDesKeyLength) {
        std::memcpy(context->m_key, key, TripleDesKeyLength);
        context->m_hasKey = true;
    }
    // An IV longer than one block is cut to its first block; a shorter one fills only the start of
    // m_iv.
    if (iv && ivLength > 0)
        std::memcpy(context->m_iv, iv, std::min(ivLength, TripleDesBlockLength));
    return context;
}

int EncryptText(CipherContext* context, const QString& text, QString& base64)
{
    if (!context || !context->m_hasKey)
        return -1;
    QByteArray cipher;
    if (!cipherFinal(true, context->m_key, context->m_iv, text.toUtf8(), cipher))
        return -3;
    // Returns the base64 length in characters, not the cipher's byte count.
    base64 = QString::fromLatin1(cipher.toBase64());
    return int(base64.size());
}

int DecryptBytes(CipherContext* context, const QString& base64, QByteArray& plain)
{
    if (!context || !context->m_hasKey)
        return -1;
    bool decoded = false;
    const QByteArray cipher = core::DecodeBase64Lenient(base64, &decoded);
    if (!decoded)
        return -2;
    QByteArray result;
    if (!cipherFinal(false, context->m_key, context->m_iv, cipher, result))
        return -3;
    // `plain` changes only after a full successful decryption.
    plain = result;
    return int(plain.size());
}

int DecryptText(CipherContext* context, const QString& base64, QString& text)
{
    QByteArray plain;
    const int length = DecryptBytes(context, base64, plain);
    if (length < 0)
        return length;
    // Valid padding alone is weak evidence of the right key; text must also be UTF-8.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString result = decoder.decode(plain);
    if (decoder.hasError())
        return -3;
    // A successful empty result is returned as an empty, non-null string.
    text = result.isNull() ? QStringLiteral("") : result;  // empty but present
    return length;
}

int FreeCipher(std::unique_ptr<CipherContext>& context)
{
    context.reset();
    return 0;
}

namespace {

std::unique_ptr<CipherContext> textCipher()
{
    const QByteArray key(settings::TextKey);
    const QByteArray iv = QByteArray::fromBase64(QByteArray(settings::TextIv));
    return CreateCipher(reinterpret_cast<const std::uint8_t*>(key.constData()), int(key.size()),
                        reinterpret_cast<const std::uint8_t*>(iv.constData()), int(iv.size()));
}

template <typename Operation, typename Result>
int runTextOperation(Operation operation, const QString& input, Result& output)
{
    auto context = textCipher();
    Result result;
    const int length = operation(context.get(), input, result);
    // The caller's output changes only on success, and the context is freed on every path.
    if (length >= 0)
        output = result;
    FreeCipher(context);
    return length;
}

} // namespace

int CCrypt::EncryptString(const QString& input, QString& output) const
{
    // The operation's length or error code is dropped; on failure `output` keeps its previous
    // value while the method still returns 1.
    runTextOperation(EncryptText, input, output);
    return 1;
}

int CCrypt::DecryptString(const QString& input, QString& output) const
{
    runTextOperation(DecryptText, input, output);
    return 1;
}

bool CCrypt::DecryptToBytes(const QString& input, QByteArray& output) const
{
    // Only this wrapper reports failure: any negative code gives false.
    return runTextOperation(DecryptBytes, input, output) >= 0;
}

} // namespace dlm::protocol
