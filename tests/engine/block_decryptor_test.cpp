/*
 * Checks the block decryptor against OpenSSL's three-key triple DES in CBC mode with padding
 * turned off. A buffer of two segments, each encrypted separately from the same IV, must decrypt
 * in place back to the plaintext when the decryptor is fed uneven whole-block pieces and restarted
 * between segments. Refusals of a partial block, a short key and an uninitialised decryptor are
 * checked too.
 */
#include "engine/BlockDecryptor.h"

#include "BuildSettings.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

using namespace dlm::engine;

namespace {

// With padding off the ciphertext is exactly as long as the plaintext, so the input must be whole
// 8-byte blocks, as the 4,096 bytes below are.
QByteArray opensslEncryptNoPadding(const QByteArray& key, const QByteArray& iv, const QByteArray& plain)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_CIPHER_CTX_set_padding(context, 0);
    QByteArray out(plain.size(), '\0');
    int written = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
}

} // namespace

// File data: independent segments, each from the IV, no padding.
TEST(Cipher, BlockDecryptorFollowsTheChainUntilRestart)
{
    const QByteArray key = QByteArray::fromBase64(dlm::settings::CodecPassword);
    const QByteArray iv = QByteArray::fromBase64(dlm::settings::CodecIv);
    QByteArray plain(4096, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char(i * 7);
    const QByteArray segment = opensslEncryptNoPadding(key, iv, plain);
    const QByteArray twoSegments = segment + segment;

    CBlockDecryptor decryptor;
    ASSERT_TRUE(decryptor.initFromBase64(dlm::settings::CodecPassword, dlm::settings::CodecIv));
    QByteArray out = twoSegments;
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    // Uneven whole-block pieces of the first segment, in place.
    ASSERT_TRUE(decryptor.decrypt(bytes, 8, bytes));
    ASSERT_TRUE(decryptor.decrypt(bytes + 8, 4096 - 8, bytes + 8));
    // Without restarting, the second segment would be chained to the last block of the first
    // segment instead of the IV and would come out garbled.
    decryptor.restart();
    ASSERT_TRUE(decryptor.decrypt(bytes + 4096, 4096, bytes + 4096));
    EXPECT_EQ(out, plain + plain);

    EXPECT_FALSE(decryptor.decrypt(bytes, 7, bytes)) << "a partial block is an error";
    // Sixteen bytes are refused because three-key DES takes a 24-byte key.
    EXPECT_FALSE(CBlockDecryptor().init(key.left(16), iv));
    EXPECT_FALSE(CBlockDecryptor().decrypt(bytes, 8, bytes)) << "not initialised";
}
