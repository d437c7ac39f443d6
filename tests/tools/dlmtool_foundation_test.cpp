// The dlmtool verbs of the cipher, the digest and the order token, run as the
// order system and vendors run them.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using dlm::test::binaryPath;
using dlm::test::runProcess;

namespace {

// Runs the dlmtool built with the tests, under the default 120 s deadline.
dlm::test::ProcessResult dlmtool(const QStringList& arguments)
{
    return runProcess(binaryPath("dlmtool"), arguments);
}

// Copies the string's UTF-16 code units as raw bytes in host byte order, two bytes per character.
QByteArray utf16le(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

} // namespace

TEST(Dlmtool, TextCipherAndDigest)
{
    auto r = dlmtool({"encrypt-text", "abc"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "yg8Vz2UabkU=\n");
    r = dlmtool({"decrypt-text", "yg8Vz2UabkU="});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "abc\n");
    // Every malformed input must fail in the same way: exit code 1, nothing on stdout and a
    // message on stderr.
    for (const char* bad : {"not*base64", "yg8Vz2Ua", "AAAAAAAAAAA="}) {
        r = dlmtool({"decrypt-text", bad});
        EXPECT_EQ(r.exitCode, 1) << bad;
        EXPECT_TRUE(r.out.isEmpty()) << bad;
        EXPECT_FALSE(r.err.isEmpty()) << bad;
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dlm::test::writeFile(dir.filePath("abc"), "abc"));
    r = dlmtool({"md5", dir.filePath("abc")});
    // The digest comes out as 32 upper-case hex digits followed by a newline.
    EXPECT_EQ(r.out, "900150983CD24FB0D6963F7D28E17F72\n");
    EXPECT_EQ(dlmtool({"md5", dir.filePath("missing")}).exitCode, 1);
}

// A stamped copy of a program reads the stamped token at run time.
TEST(Dlmtool, StampedProgramReadsItsToken)
{
    QTemporaryDir dir;
    const QString stamped = dir.filePath("dlmtool-stamped");
    auto r = dlmtool({"stamp-order", "--token", "ORDER42", binaryPath("dlmtool"), stamped});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    // The size does not change, so the token fills space already in the program rather than being
    // appended.
    EXPECT_EQ(QFile(stamped).size(), QFile(binaryPath("dlmtool")).size());
    EXPECT_EQ(runProcess(stamped, {"own-order"}).out, "ORDER42\n");
    EXPECT_EQ(dlmtool({"read-order", stamped}).out, "ORDER42\n");
    // An unstamped program prints an empty line.
    EXPECT_EQ(runProcess(binaryPath("dlmtool"), {"own-order"}).out, "\n") << "the original is unstamped";

    // Restamping a stamped copy replaces the whole token, padding included.
    const QString restamped = dir.filePath("restamped");
    ASSERT_EQ(dlmtool({"stamp-order", "--token", " T", stamped, restamped}).exitCode, 0);
    // Exactly " T" comes back, so the leading space is kept and nothing of the longer earlier
    // token remains.
    EXPECT_EQ(runProcess(restamped, {"own-order"}).out, " T\n");

    // Stamping a file in place keeps it whole.
    ASSERT_TRUE(QFile::copy(stamped, dir.filePath("in-place")));
    ASSERT_EQ(dlmtool({"stamp-order", "--token", "AGAIN", dir.filePath("in-place"), dir.filePath("in-place")}).exitCode, 0);
    EXPECT_EQ(runProcess(dir.filePath("in-place"), {"own-order"}).out, "AGAIN\n");

    // A write that fails part-way (file size limit) leaves the file as it was.
    const QString inPlace = dir.filePath("in-place");
    const QByteArray before = dlm::test::readFile(inPlace);
    ASSERT_FALSE(before.isEmpty());
    // trap '' XFSZ ignores SIGXFSZ, so going over the 65536-byte limit makes the write fail
    // instead of killing dlmtool. $0 and $1 are the arguments given after the script.
    const auto limited = runProcess("/bin/sh", {"-c", "trap '' XFSZ; exec prlimit --fsize=65536 \"$0\" stamp-order "
                                                      "--token LOST \"$1\" \"$1\"",
                                                binaryPath("dlmtool"), inPlace});
    EXPECT_EQ(limited.exitCode, 1) << limited.err.constData();
    EXPECT_EQ(dlm::test::readFile(inPlace), before);

    const QString program = dir.filePath("downloadmanager");
    // A 2048-character token is still accepted; the "token too long" case below shows that 2049 is
    // refused.
    ASSERT_EQ(dlmtool({"stamp-order", "--token", QString(2048, 'Z'), binaryPath("downloadmanager"), program}).exitCode, 0);
    EXPECT_EQ(dlmtool({"read-order", program}).out, QByteArray(2048, 'Z') + "\n");
}

TEST(Dlmtool, StampOrderRefusesAndWritesNothing)
{
    QTemporaryDir dir;
    auto writeFile = [&](const char* name, const QByteArray& content) {
        EXPECT_TRUE(dlm::test::writeFile(dir.filePath(name), content));
        return dir.filePath(name);
    };
    // A marker followed by 2048 spaces, the length of the longest accepted token. The cases use it
    // once, twice, or cut to 100 bytes.
    const QByteArray space = utf16le(QStringLiteral("IDS_METAINFORMATION") + QString(2048, ' '));
    const struct {
        const char* name;
        QString token;
        QString input;
    } cases[] = {
        {"token too long", QString(2049, 'A'), binaryPath("dlmtool")},
        {"no marker", "T", writeFile("none", "just some bytes")},
        {"two markers", "T", writeFile("two", "x" + space + "y" + space)},
        {"cut short", "T", writeFile("short", space.left(100))},
        {"missing input", "T", dir.filePath("missing")},
        {"output folder missing", "T", binaryPath("dlmtool")},
    };
    for (const auto& c : cases) {
        // This case writes into folders that do not exist.
        const QString output = QString(c.name) == QLatin1String("output folder missing")
            ? dir.filePath("no/such/folder/out")
            : dir.filePath(QStringLiteral("out-") + c.name);
        const auto r = dlmtool({"stamp-order", "--token", c.token, c.input, output});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_FALSE(r.err.isEmpty()) << c.name;
        // Checking the output path after each refusal shows that no partial file was left behind.
        EXPECT_FALSE(QFile::exists(output)) << c.name;
    }
}
