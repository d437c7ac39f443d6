/*
 * Wraps an OpenSSL context for three-key Triple DES in CBC mode with padding off, so every call
 * works on whole 8-byte blocks. init must succeed before decrypt; successive decrypt calls
 * continue one CBC chain, and restart rewinds it to the stored IV. decryptFrom starts a run from a
 * given IV, which together with CipherBlockBefore lets a run begin in mid-segment. EncryptBlocks
 * uses its own short-lived context.
 */
#include "engine/BlockDecryptor.h"

#include "core/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace dlm::engine {
namespace {

struct EvpContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using EvpContextPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpContextDeleter>;

} // namespace

struct CBlockDecryptor::Evp {
    // Allocated at construction; when the allocation yields null, init reports false.
    EvpContextPtr context{EVP_CIPHER_CTX_new()};
};

CBlockDecryptor::CBlockDecryptor() : m_evp(std::make_unique<Evp>()) {}
CBlockDecryptor::~CBlockDecryptor() = default;

bool CBlockDecryptor::init(const QByteArray& key, const QByteArray& iv)
{
    // Cleared first, so after a failed init, decrypt and restart refuse to work rather than go on
    // with the previous key.
    m_ready = false;
    if (!m_evp->context || key.size() != TripleDesKeyLength || iv.size() != TripleDesBlockLength)
        return false;
    // Kept so that restart can load the same IV again.
    m_iv = iv;
    if (EVP_DecryptInit_ex(m_evp->context.get(), EVP_des_ede3_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(m_iv.constData())) != 1)
        return false;
    // No padding: the data is whole blocks, and decrypt needs its output length to equal its input
    // length.
    EVP_CIPHER_CTX_set_padding(m_evp->context.get(), 0);
    m_ready = true;
    return true;
}

bool CBlockDecryptor::initFromBase64(const QString& keyBase64, const QString& ivBase64)
{
    bool keyOk = false;
    bool ivOk = false;
    const QByteArray key = core::DecodeBase64Lenient(keyBase64, &keyOk);
    const QByteArray iv = core::DecodeBase64Lenient(ivBase64, &ivOk);
    return keyOk && ivOk && init(key, iv);
}

void CBlockDecryptor::restart()
{
    // Null cipher and key keep the loaded key and only reset the chain to m_iv.
    if (m_ready)
        EVP_DecryptInit_ex(m_evp->context.get(), nullptr, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(m_iv.constData()));
}

bool CBlockDecryptor::decrypt(const std::uint8_t* in, std::size_t length, std::uint8_t* out)
{
    if (!m_ready || length % TripleDesBlockLength != 0)
        return false;
    // EVP takes int lengths; feed large buffers in slices.
    constexpr std::size_t slice = 1u << 30;
    // The slice is 2^30 bytes, a multiple of 8 that fits in int, so each slice is whole blocks;
    // the chain carries on from one slice to the next.
    while (length > 0) {
        const std::size_t part = std::min(length, slice);
        int written = 0;
        // With padding off, each update outputs exactly its input, so any other count counts as
        // failure.
        if (EVP_DecryptUpdate(m_evp->context.get(), out, &written, in, int(part)) != 1
            || std::size_t(written) != part)
            return false;
        in += part;
        out += part;
        length -= part;
    }
    return true;
}

bool CBlockDecryptor::decryptFrom(const QByteArray& key, const QByteArray& iv, const std::uint8_t* in,
                                  std::size_t length, std::uint8_t* out)
{
    return init(key, iv) && decrypt(in, length, out);
}

CipherBlock CipherBlockBefore(const std::uint8_t* data, std::int64_t end)
{
    CipherBlock block;
    // Copies bytes end-8 to end-1: with end = 16 that is bytes 8 to 15, the block that a run
    // starting at 16 chains from.
    std::copy(data + end - TripleDesBlockLength, data + end, block.begin());
    return block;
}

QByteArray BlockBytes(const CipherBlock& block)
{
    return QByteArray(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
}

bool EncryptBlocks(const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& encrypted)
{
    if (key.size() != TripleDesKeyLength || iv.size() != TripleDesBlockLength
        || plain.size() % TripleDesBlockLength != 0)
        return false;
    EvpContextPtr context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.constData()),
                              reinterpret_cast<const unsigned char*>(iv.constData())) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    encrypted.resize(plain.size());
    int written = 0;
    int last = 0;
    if (EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(encrypted.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(encrypted.data()) + written,
                               &last) != 1)
        return false;
    // Final adds nothing when padding is off, so 24 plain bytes give written 24 and last 0.
    encrypted.resize(written + last);
    return true;
}

} // namespace dlm::engine
