/*
 * Checks the text cipher: CCrypt's EncryptString and DecryptString turn a string's UTF-8 into
 * base64 ciphertext under the build's text key and IV, and back again. Both rest on CreateCipher,
 * EncryptText, DecryptText and FreeCipher. textCipher builds a context straight from
 * dlm::settings, optionally with another key, so tests can read DecryptText's return codes. The
 * cases pin known output, round trips and tolerance of stray characters. They also require that
 * every bad input tested leaves the output string as it was.
 */
#include "protocol/TextCipher.h"

#include "BuildSettings.h"

#include <gtest/gtest.h>

using namespace dlm::protocol;

namespace {

std::unique_ptr<CipherContext> textCipher(QByteArray key = dlm::settings::TextKey)
{
    // The IV is kept as base64 in the build settings, while the key bytes are passed as they are.
    const QByteArray iv = QByteArray::fromBase64(dlm::settings::TextIv);
    // A key of the wrong size still gives a context, one that reports no key, as ContextWithoutKey
    // checks.
    return CreateCipher(reinterpret_cast<const std::uint8_t*>(key.constData()), int(key.size()),
                        reinterpret_cast<const std::uint8_t*>(iv.constData()), int(iv.size()));
}

} // namespace

TEST(Cipher, KnownVectorsWithTheTextKey)
{
    QString cipher;
    CCrypt().EncryptString("abc", cipher);
    EXPECT_EQ(cipher, "yg8Vz2UabkU=");
    QString plain;
    CCrypt().DecryptString("yg8Vz2UabkU=", plain);
    EXPECT_EQ(plain, "abc");

    CCrypt().EncryptString("", cipher);
    // Even empty input encrypts to one 8-byte block, which is 12 characters of base64.
    EXPECT_EQ(cipher.size(), 12);  // one block of padding
    // Preset so the check proves that DecryptString writes the empty result.
    plain = "untouched";
    CCrypt().DecryptString(cipher, plain);
    EXPECT_TRUE(plain.isEmpty());
}

TEST(Cipher, TextsRoundTripAsUtf8)
{
    const QString texts[] = {
        QStringLiteral("id=QKT7&machine_id=&productlanguage=DE&use_enc=1"),
        QStringLiteral("Größe – €uro ✓"),
        QString(500, QChar(0x20AC)),  // three UTF-8 bytes per character
        QStringLiteral("exactly8"),
    };
    for (const QString& text : texts) {
        QString cipher;
        QString back;
        CCrypt().EncryptString(text, cipher);
        CCrypt().DecryptString(cipher, back);
        EXPECT_EQ(back, text);
    }
}

TEST(Cipher, CharactersOutsideTheAlphabetAreIgnored)
{
    QString plain;
    // CR, LF and space are skipped before the base64 is decoded.
    CCrypt().DecryptString("yg8V\r\nz2Ua bkU=\n", plain);
    EXPECT_EQ(plain, "abc");
}

// Callers only test whether a result was produced: a damaged or foreign text
// must never come back as garbage.
TEST(Cipher, BadInputYieldsNoResult)
{
    QString longCipher;
    CCrypt().EncryptString(QStringLiteral("a longer text of several blocks"), longCipher);
    QByteArray damaged = QByteArray::fromBase64(longCipher.toLatin1());
    // Flipping bits in the last byte spoils the final block's padding, so the text must be
    // rejected.
    damaged[damaged.size() - 1] = char(damaged[damaged.size() - 1] ^ 0x5A);

    const struct {
        const char* name;
        QString input;
        int expected;
    } cases[] = {
        {"damaged last block", QString::fromLatin1(damaged.toBase64()), -3},
        {"not a whole block", QStringLiteral("yg8Vz2Ua"), -3},
        {"broken base64", QStringLiteral("yg8Vz2UabkU=yg8"), -2},
        {"empty input", QString(), -3},
    };
    // A fresh context for each case, so no state carries over from one decryption to the next.
    for (const auto& c : cases) {
        auto context = textCipher();
        QString out = "untouched";
        EXPECT_EQ(DecryptText(context.get(), c.input, out), c.expected) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
        QString viaCrypt = "untouched";
        CCrypt().DecryptString(c.input, viaCrypt);
        // CCrypt must also leave its output untouched, since callers only check whether a result
        // appeared.
        EXPECT_EQ(viaCrypt, "untouched") << c.name;
    }

    // A different key of valid length gives a working context that should reject almost all of
    // these texts.
    auto wrongKey = textCipher("Zk3mWq8sXe5tBn2vZc7pLy4h");
    int produced = 0;
    for (int i = 0; i < 200; ++i) {
        QString cipher;
        CCrypt().EncryptString(QStringLiteral("text number %1 with some length").arg(i), cipher);
        QString out;
        if (DecryptText(wrongKey.get(), cipher, out) >= 0)
            ++produced;
    }
    // A wrong key can still yield valid-looking padding by chance, so up to 3 results out of 200
    // are tolerated.
    EXPECT_LE(produced, 3) << "a wrong key must almost never produce a result";
}

TEST(Cipher, ContextWithoutKey)
{
    auto context = textCipher("short key");
    EXPECT_FALSE(context->hasKey());
    QString out = "untouched";
    // -1 means the context has no key, and both directions return it without writing to out.
    EXPECT_EQ(EncryptText(context.get(), "abc", out), -1);
    EXPECT_EQ(DecryptText(context.get(), "yg8Vz2UabkU=", out), -1);
    EXPECT_EQ(out, "untouched");
    // FreeCipher takes the pointer by reference, returns 0 and leaves it null.
    EXPECT_EQ(FreeCipher(context), 0);
    EXPECT_EQ(context, nullptr);
}
