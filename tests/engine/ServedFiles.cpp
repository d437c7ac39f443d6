/*
 * Builds server files the way the reference server does: bytes zero-padded to whole 8-byte blocks,
 * then encrypted as separate 524 288-byte Triple DES CBC segments with the build's key and IV. It
 * also takes hex MD5 digests through the engine's own MD5 functions.
 */
#include "tests/engine/ServedFiles.h"

#include "BuildSettings.h"
#include "engine/Md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace dlm::test {

QByteArray padded(QByteArray plain)
{
    // The outer % 8 leaves an aligned size as it is: 13 bytes gain 3, 16 bytes gain none.
    plain.append(QByteArray((8 - plain.size() % 8) % 8, '\0'));
    return plain;
}

QByteArray encryptSegments(QByteArray plain)
{
    constexpr qsizetype Segment = 524288;
    plain = padded(std::move(plain));
    const QByteArray key = QByteArray::fromBase64(dlm::settings::CodecPassword);
    const QByteArray iv = QByteArray::fromBase64(dlm::settings::CodecIv);
    QByteArray out(plain.size(), Qt::Uninitialized);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (qsizetype at = 0; at < plain.size(); at += Segment) {
        // The last segment is shorter. For example, 1 000 008 padded bytes give one segment of 524
        // 288 and one of 475 720.
        const int length = int(std::min<qsizetype>(Segment, plain.size() - at));
        int written = 0;
        EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData()));
        // With padding off and whole blocks as input, each update writes exactly `length` bytes,
        // so out keeps plain's size.
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data() + at), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData() + at), length);
    }
    EVP_CIPHER_CTX_free(context);
    return out;
}

QString md5Of(const QByteArray& data)
{
    engine::Md5Context context;
    engine::Md5Init(context);
    engine::Md5Update(context, data.constData(), data.size());
    return engine::Md5FinalText(context);
}

} // namespace dlm::test
