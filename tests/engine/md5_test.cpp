/*
 * Tests the MD5 code several ways: whole digests against the standard test strings, and against
 * OpenSSL at sizes around block boundaries. It also covers saving and restoring the running state
 * after every prefix, the raw layout of a saved state, case-blind comparison of hex text,
 * whole-file digests with their failure cases, and removal of trailing zero bytes until a file
 * matches an expected digest. digestOf runs Init, one Update and FinalText, whose uppercase hex
 * text opensslDigest reproduces for comparison.
 */
#include "engine/Md5.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>

using namespace dlm::engine;

namespace {

QString digestOf(const QByteArray& data)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.constData(), data.size());
    return Md5FinalText(context);
}

QString opensslDigest(const QByteArray& data)
{
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_md5(), nullptr);
    // Upper-case hex lets this text compare equal with Md5FinalText's output.
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), 16).toHex().toUpper());
}

QByteArray patterned(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // A deterministic pattern, so both sides hash identical bytes on every call.
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xff);
    return data;
}

} // namespace

TEST(Md5, Rfc1321TestSuite)
{
    const struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "90DAD17FCFF9DC007EECF3757E79146E"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digestOf(QByteArray(c.input)), QLatin1String(c.digest)) << c.input;
}

TEST(Md5, AgreesWithOpenSslAcrossBlockBoundaries)
{
    // The sizes sit around 56 and 64 bytes, where the length field first needs an extra block,
    // around 120 and 128 for two blocks, and at large odd sizes.
    for (int size : {55, 56, 57, 63, 64, 65, 119, 120, 128, 4096 + 3, 524288 + 17})
        EXPECT_EQ(digestOf(patterned(size)), opensslDigest(patterned(size))) << size;
}

// A state saved after any prefix and restored into a fresh context continues
// the same digest: this is what resume records rely on.
TEST(Md5, SavedStateResumesAfterAnyPrefix)
{
    const QByteArray data = patterned(300);
    const QString expected = opensslDigest(data);
    // Every split from 0 to all 300 bytes is tried, covering splits inside a 64-byte block and on
    // its edges.
    for (int prefix = 0; prefix <= data.size(); ++prefix) {
        Md5Context first;
        Md5Init(first);
        Md5Update(first, data.constData(), prefix);
        const Md5State saved = Md5SaveState(first);

        Md5Context resumed;
        // Filling the fresh context with junk proves that restore sets every field instead of
        // relying on what Init would have left.
        std::memset(&resumed, 0xAB, sizeof resumed);
        Md5RestoreState(resumed, saved);
        Md5Update(resumed, data.constData() + prefix, data.size() - prefix);
        ASSERT_EQ(Md5FinalText(resumed), expected) << "prefix " << prefix;
    }
}

TEST(Md5, StateLayoutIsLittleEndianCountStateBuffer)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, "abcdefghij", 10);
    // Zero and negative lengths leave the count at 10 bytes.
    Md5Update(context, "x", 0);   // no-ops
    Md5Update(context, "x", -5);
    const Md5State raw = Md5SaveState(context);
    EXPECT_EQ(raw[0], 80);  // 10 bytes = 80 bits, low word first
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[4], 0);
    EXPECT_EQ(raw[8], 0x01);  // first state word 0x67452301, little-endian
    EXPECT_EQ(raw[11], 0x67);
    // The layout is eight count bytes, sixteen state bytes from offset 8, and then the buffered
    // input from offset 24.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(raw.data()) + 24, 10), QByteArray("abcdefghij"));
}

TEST(Md5, TextComparisonIgnoresCase)
{
    EXPECT_TRUE(Md5TextEquals("900150983cd24fb0d6963f7d28e17f72", "90DAD17FCFF9DC007EECF3757E79146E"));
    EXPECT_FALSE(Md5TextEquals("900150983cd24fb0d6963f7d28e17f73", "90DAD17FCFF9DC007EECF3757E79146E"));
}

TEST(Md5, DigestOfFile)
{
    QTemporaryDir dir;
    const QByteArray data = patterned(131072 * 2 + 5);
    QFile file(dir.filePath("f"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    QString digest = "untouched";
    // Success returns 1 and fills the digest; a missing file returns -1 and leaves the digest
    // unchanged.
    EXPECT_EQ(Md5OfFile(file.fileName(), digest), 1);
    EXPECT_EQ(digest, opensslDigest(data));
    digest = "untouched";
    EXPECT_EQ(Md5OfFile(dir.filePath("missing"), digest), -1);
    EXPECT_EQ(digest, "untouched");
    // A file that opens but cannot be read (this process's memory fails at
    // address 0) is an error, never the digest of what was read before.
    EXPECT_EQ(Md5OfFile("/proc/self/mem", digest), -1);
    EXPECT_EQ(digest, "untouched");
}

TEST(Md5, TrailingZeroRepair)
{
    const QByteArray body = "payload";
    const struct {
        const char* name;
        QByteArray onDisk;
        QByteArray expectedContent;  // whose digest is the expected one
        QByteArray after;
    } cases[] = {
        {"three zeros, one expected", body + QByteArray(3, '\0'), body + QByteArray(1, '\0'), body + QByteArray(1, '\0')},
        {"padding removed entirely", body + QByteArray(5, '\0'), body, body},
        {"no trailing zero is untouched", body, QByteArray("other"), body},
        {"no candidate matches keeps the zeros", body + QByteArray(2, '\0'), QByteArray("other"), body + QByteArray(2, '\0')},
        {"short file of zeros", QByteArray(4, '\0'), QByteArray(2, '\0'), QByteArray(2, '\0')},
        {"more than 16 zeros only looks at the last 16", body + QByteArray(20, '\0'), body + QByteArray(4, '\0'),
         body + QByteArray(4, '\0')},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        QFile file(dir.filePath("f"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.onDisk);
        file.close();
        // The expected digest is passed in lower case while FinalText produces upper case, so the
        // match has to ignore case.
        Md5RepairTrailingZeros(file.fileName(), digestOf(c.expectedContent).toLower());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Zeros are dropped from the end until the digest matches; for example, payload plus three
        // zeros becomes payload plus one. With no match the file stays as it was. Of twenty zeros
        // only the last sixteen may be removed, leaving four.
        EXPECT_EQ(file.readAll(), c.after) << c.name;
    }
    Md5RepairTrailingZeros("/nonexistent/file", digestOf(body));  // left alone, no crash
}
