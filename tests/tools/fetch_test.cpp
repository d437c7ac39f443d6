// dlmtool fetch, the engine's command-line front end, against the reference
// server: the demo product, hostile archives, a killed run and a full disk.
#include "engine/Md5.h"
#include "engine/MetaFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

using namespace dlm::engine;
using dlm::test::binaryPath;
using dlm::test::DemoServer;
using dlm::test::runProcess;
using dlm::test::sourcePath;
using dlm::test::waitUntil;

using dlm::test::readFile;

namespace {

dlm::test::ProcessResult dlmtool(const QStringList& arguments)
{
    return runProcess(binaryPath("dlmtool"), arguments);
}

bool writeRandomFile(const QString& path, qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == size;
}

QString digestOf(const QString& path)
{
    QString digest;
    Md5OfFile(path, digest);
    return digest;
}

// The resume record of a file id as the meta file holds it.
struct StoredRecord {
    bool present = false;
    SMetaHeader header;
    std::vector<SMetaSessionEntry> sessions;
};

StoredRecord storedRecord(const QString& directory, int fileId)
{
    StoredRecord record;
    const QByteArray bytes = readFile(MetaFilePath(directory, fileId));
    if (bytes.size() <= MetaHeaderSize)
        return record;
    record.present = true;
    record.header = DecodeMetaHeader(bytes.constData());
    for (qsizetype at = MetaHeaderSize; at + MetaEntrySize <= bytes.size(); at += MetaEntrySize)
        record.sessions.push_back(DecodeMetaEntry(bytes.constData() + at));
    return record;
}

// The file id fetch reports for a name in its progress lines, or 0.
int reportedId(const QByteArray& err, const QString& name)
{
    const QRegularExpression line(QStringLiteral("\\[(\\d+)\\] %1:").arg(QRegularExpression::escape(name)));
    const auto match = line.match(QString::fromUtf8(err));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Where the first body of the file that a --log-sent server sent began: a
// resumed run asks only for what its record had not stored. -1 when none.
qint64 firstOffsetAsked(const DemoServer& server, const QString& name)
{
    const auto first = QRegularExpression(
        QStringLiteral(" from=([0-9]+) path=/files/%1$").arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption).match(server.standardError());
    return first.hasMatch() ? first.captured(1).toLongLong() : -1;
}

// The resume records and temporary files in a folder: none after a fetch
// that succeeded.
QStringList leftToResume(const QString& directory)
{
    return QDir(directory).entryList({"meta*", "dwl*.tmp"}, QDir::Files | QDir::Hidden);
}

class Fetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(served.isValid() && work.isValid());
        target = work.filePath("target");
    }

    QTemporaryDir served;
    QTemporaryDir work;  // the target folder lies inside, next to nothing else
    QString target;
};

TEST_F(Fetch, RefusesBadArguments)
{
    const QStringList cases[] = {
        {},
        {"--dir", target},
        {"http://127.0.0.1:9/a.bin"},
        {"--dir", target, "--unzip-folder", "Setup", "http://127.0.0.1:9/a.bin"},
        {"--dir", target, "--unzip", "--unzip-folder", "../out", "http://127.0.0.1:9/a.bin"},
        {"--dir", target, "--unzip", "--unzip-folder", "/tmp", "http://127.0.0.1:9/a.bin"},
        {"--dir", target, "--md5", "00", "--md5", "11", "http://127.0.0.1:9/a.bin"},
        {"--dir", target, "--bogus", "http://127.0.0.1:9/a.bin"},
        {"--dir", target, "http://127.0.0.1:9/same", "http://127.0.0.1:9/x/same"},
        // Another source of no file.
        {"--dir", target, "--mirror", "http://127.0.0.1:9/b.bin", "http://127.0.0.1:9/a.bin"},
        {"--dir", target, "http://127.0.0.1:9/a.bin", "--mirror"},
    };
    for (const QStringList& arguments : cases) {
        const auto result = dlmtool(QStringList{"fetch"} + arguments);
        EXPECT_EQ(result.exitCode, 1) << arguments.join(' ').toStdString();
    }
}

TEST_F(Fetch, TransferRefusesAMirrorBeforeItsUrl)
{
    const auto result = dlmtool({"transfer", "--dir", target, "--mirror", "http://127.0.0.1:9/b.bin",
                                 "http://127.0.0.1:9/a.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("--mirror http://127.0.0.1:9/b.bin comes before the URL")) << result.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target));
}

// A large file given with --mirror comes from both of its sources at once:
// each server is throttled, so the split download asks both for ranges.
TEST_F(Fetch, AFileGivenWithAMirrorIsFetchedFromBothSources)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("big.bin"), 8 * 1048576 + 4321, 13));
    qputenv("DLM_MIN_SEGMENT_BYTES", "1048576");
    const auto restore = qScopeGuard([] { qunsetenv("DLM_MIN_SEGMENT_BYTES"); });
    // Their request logs name the ranges asked for.
    DemoServer first({"--files", served.path(), "--fault", "rate:1000000"});
    DemoServer second({"--files", served.path(), "--fault", "rate:1000000"});
    ASSERT_TRUE(first.isRunning() && second.isRunning());
    const auto result = dlmtool({"fetch", "--dir", target, "--md5", digestOf(served.filePath("big.bin")),
                                 first.baseUrl() + "files/big.bin", "--mirror", second.baseUrl() + "files/big.bin"});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(readFile(target + "/big.bin") == readFile(served.filePath("big.bin")));
    static const QRegularExpression rangeRequest("\"GET /files/big\\.bin [^\n]* range=bytes=[0-9]+-");
    for (const DemoServer* server : {&first, &second}) {
        SCOPED_TRACE(server->baseUrl().toStdString());
        EXPECT_TRUE(waitUntil([&] { return server->standardError().contains(rangeRequest); }))
            << server->standardError().toStdString();
    }
}

TEST_F(Fetch, DownloadsVerifiesAndUnpacksTheDemoProduct)
{
    QTemporaryDir catalog;
    ASSERT_TRUE(catalog.isValid());
    ASSERT_EQ(runProcess("/usr/bin/python3", {sourcePath("tools/demo-server/dlm-demo-server"),
                                              "make-catalog", catalog.path()}).exitCode, 0);
    DemoServer server({"--quiet", "--catalog", catalog.path()});
    ASSERT_TRUE(server.isRunning());
    const QString base = server.baseUrl();
    const QString content = base + "mirror1/demo/0/DemoStudio-Content.bin";
    const QString media = base + "mirror2/demo/1/DemoStudio-Media.dat";
    const QString setup = base + "mirror3/demo/2/DemoStudio-Setup.zip";
    const QString servedMedia = work.filePath("media.enc");
    ASSERT_EQ(runProcess("/usr/bin/curl", {"-sf", "-o", servedMedia, media}).exitCode, 0);

    // One run per kind of file, all into the same folder; each later run
    // finds the records of the earlier ones.
    auto result = dlmtool({"fetch", "--dir", target, "--md5", digestOf(catalog.filePath("content.bin")), content});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("DemoStudio-Content.bin: finished 100%")) << result.err.toStdString();
    result = dlmtool({"fetch", "--dir", target, "--decrypt", "--md5", digestOf(servedMedia), media});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    result = dlmtool({"fetch", "--dir", target, "--unzip", "--unzip-folder", "Setup",
                      "--md5", digestOf(catalog.filePath("setup.zip")), setup});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    EXPECT_EQ(digestOf(target + "/DemoStudio-Content.bin"), digestOf(catalog.filePath("content.bin")));
    const QByteArray original = readFile(catalog.filePath("media.bin"));
    const QByteArray decrypted = readFile(target + "/DemoStudio-Media.dat");
    EXPECT_EQ(decrypted.left(original.size()), original);
    EXPECT_TRUE(QFileInfo(target + "/Setup/setup.sh").isExecutable());
    EXPECT_EQ(QFileInfo(target + "/Setup/data/samples.bin").size(), 8'000'000);
    EXPECT_FALSE(QFileInfo::exists(target + "/DemoStudio-Setup.zip"));
}

TEST_F(Fetch, HostileArchiveFailsAndNothingLeavesTheTarget)
{
    const QString absoluteVictim = "/tmp/dlm-hostile-zip-absolute.txt";
    QFile::remove(absoluteVictim);
    DemoServer server({"--quiet", "--catalog", "hostile"});
    ASSERT_TRUE(server.isRunning());
    const auto result = dlmtool({"fetch", "--dir", target, "--unzip",
                                 server.baseUrl() + "mirror1/hostile/9/evil.zip"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("unpacking failed")) << result.err.toStdString();
    EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"target"});
    EXPECT_FALSE(QFileInfo::exists(absoluteVictim));
    EXPECT_FALSE(QFileInfo::exists("/tmp/dlm-hostile-through-symlink.txt"));
    EXPECT_FALSE(QFileInfo::exists(target + "/inside"));
    EXPECT_TRUE(QFileInfo::exists(target + "/evil.zip"));  // kept, not unpacked
}

// Ids come from a digest of the name: names whose digests meet still get a
// record each, and a run with both finishes.
TEST_F(Fetch, FilesWhoseNamesGiveTheSameIdGetRecordsOfTheirOwn)
{
    const std::pair<QString, QString> pairs[] = {
        {"f1194.bin", "f1550.bin"},    // six decimal digits of the digest alike
        {"f14270.bin", "f68086.bin"},  // its first 31 bits alike
    };
    DemoServer server({"--quiet", "--files", served.path()});
    ASSERT_TRUE(server.isRunning());
    quint32 seed = 20;
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first.toStdString() + " and " + second.toStdString());
        ASSERT_TRUE(writeRandomFile(served.filePath(first), 300'000, ++seed));
        ASSERT_TRUE(writeRandomFile(served.filePath(second), 200'000, ++seed));
        const auto result = dlmtool({"fetch", "--dir", target, server.baseUrl() + "files/" + first,
                                     server.baseUrl() + "files/" + second});
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_NE(reportedId(result.err, first), reportedId(result.err, second));
        for (const QString& name : {first, second})
            EXPECT_EQ(readFile(target + "/" + name), readFile(served.filePath(name))) << name.toStdString();
    }
}

TEST_F(Fetch, KilledRunResumesToIdenticalFiles)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("one.bin"), 6'000'000, 1));
    ASSERT_TRUE(writeRandomFile(served.filePath("two.bin"), 5'000'000, 2));
    const QStringList urls{"one.bin", "two.bin"};
    int oneId = 0;
    {
        DemoServer slow({"--quiet", "--files", served.path(), "--fault", "rate:1500000"});
        ASSERT_TRUE(slow.isRunning());
        QProcess fetch;
        fetch.start(binaryPath("dlmtool"), {"fetch", "--dir", target, slow.baseUrl() + "files/one.bin",
                                            slow.baseUrl() + "files/two.bin"});
        ASSERT_TRUE(fetch.waitForStarted());
        // Killed once both files have progress on disk.
        QByteArray err;
        ASSERT_TRUE(waitUntil([&] {
            err += fetch.readAllStandardError();
            oneId = reportedId(err, "one.bin");
            const int twoId = reportedId(err, "two.bin");
            return oneId > 0 && twoId > 0 && storedRecord(target, oneId).header.storedOffset >= 1'048'576
                && storedRecord(target, twoId).header.storedOffset >= 1'048'576;
        }, std::chrono::seconds(30)));
        fetch.kill();
        ASSERT_TRUE(fetch.waitForFinished());
        EXPECT_EQ(fetch.exitStatus(), QProcess::CrashExit);
    }
    const StoredRecord beforeRestart = storedRecord(target, oneId);
    // Stray bytes beyond the file's end in its temporary file (as a longer
    // earlier download would leave) must not end up in the result.
    {
        QFile temporary(beforeRestart.header.temporaryPath);
        ASSERT_TRUE(temporary.open(QIODevice::Append));
        temporary.write(QByteArray(7'000'000, 'x'));
    }

    DemoServer server({"--log-sent", "--files", served.path()});
    ASSERT_TRUE(server.isRunning());
    const auto result = dlmtool({"fetch", "--dir", target, "--md5", digestOf(served.filePath("one.bin")),
                                 "--md5", digestOf(served.filePath("two.bin")),
                                 server.baseUrl() + "files/one.bin", server.baseUrl() + "files/two.bin"});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    for (const QString& name : urls)
        EXPECT_EQ(readFile(target + "/" + name), readFile(served.filePath(name))) << name.toStdString();
    EXPECT_EQ(reportedId(result.err, "one.bin"), oneId);
    EXPECT_EQ(firstOffsetAsked(server, "one.bin"), beforeRestart.header.storedOffset);
    // Nothing is left to resume: the records and temporary files are gone.
    EXPECT_EQ(leftToResume(target), QStringList());
    EXPECT_FALSE(QFileInfo::exists(beforeRestart.header.temporaryPath));
}

TEST_F(Fetch, SegmentedRunKilledAtRandomMomentsEndsByteIdentical)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("big.bin"), 16'000'000, 11));
    ASSERT_TRUE(writeRandomFile(served.filePath("small.bin"), 700'000, 12));
    // Ranges of 1 MiB and up: after its first second the large file comes over four connections.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DLM_MIN_SEGMENT_BYTES", "1048576");
    const auto urls = [](const DemoServer& server) {
        return QStringList{server.baseUrl() + "files/big.bin", server.baseUrl() + "files/small.bin"};
    };
    QRandomGenerator random(QRandomGenerator::global()->generate());
    {
        DemoServer slow({"--quiet", "--files", served.path(), "--fault", "rate:1000000"});
        ASSERT_TRUE(slow.isRunning());
        for (int round = 0; round < 3; ++round) {
            const int killAfterMs = int(random.bounded(300u, 3000u));
            SCOPED_TRACE("killed " + std::to_string(killAfterMs) + " ms into round " + std::to_string(round));
            QProcess fetch;
            fetch.setProcessEnvironment(environment);
            fetch.start(binaryPath("dlmtool"), QStringList{"fetch", "--dir", target} + urls(slow));
            ASSERT_TRUE(fetch.waitForStarted());
            // A random moment of the run; a later round may finish first,
            // going on from what the killed ones left.
            if (waitUntil([&] { return fetch.state() == QProcess::NotRunning; }, std::chrono::milliseconds(killAfterMs))) {
                EXPECT_GT(round, 0);
                break;
            }
            fetch.kill();
            ASSERT_TRUE(fetch.waitForFinished());
        }
    }
    DemoServer server({"--quiet", "--files", served.path()});
    ASSERT_TRUE(server.isRunning());
    // Without digests: nothing fetches a damaged file again, the bytes must be right as they are.
    QProcess fetch;
    fetch.setProcessEnvironment(environment);
    fetch.start(binaryPath("dlmtool"), QStringList{"fetch", "--dir", target} + urls(server));
    ASSERT_TRUE(fetch.waitForFinished(120000));
    const QString err = QString::fromUtf8(fetch.readAllStandardError());
    EXPECT_EQ(fetch.exitCode(), 0) << err.toStdString();
    for (const char* name : {"big.bin", "small.bin"})
        EXPECT_EQ(readFile(target + "/" + name), readFile(served.filePath(name))) << name;
    // The resume hashes ranges that were on disk; their bytes are counted once.
    for (auto line = QRegularExpression(QStringLiteral(" ([0-9]+)% ([0-9]+) bytes")).globalMatch(err); line.hasNext();) {
        const auto progress = line.next();
        EXPECT_LE(progress.captured(1).toInt(), 100) << progress.captured(0).toStdString();
        EXPECT_LE(progress.captured(2).toLongLong(), 16'000'000) << progress.captured(0).toStdString();
    }
}

TEST_F(Fetch, FullDiskReportsTheWriteFailureAndTheRecordResumes)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("big.bin"), 8'000'000, 3));
    DemoServer server({"--quiet", "--files", served.path()});
    ASSERT_TRUE(server.isRunning());
    const QString url = server.baseUrl() + "files/big.bin";
    const QString digest = digestOf(served.filePath("big.bin"));

    // No file of the process may grow beyond 3 MB; the write fails with
    // EFBIG instead of a signal.
    const auto limited = runProcess("/bin/sh", {"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=3000000 \"$@\"",
                                                "sh", binaryPath("dlmtool"), "fetch", "--dir", target,
                                                "--md5", digest, url});
    EXPECT_EQ(limited.exitCode, 1);
    // The message names the file and the real cause; this one is not a full disk.
    const QString cause = "big.bin: writing failed: cannot write " + target + "/big.bin: File too large";
    EXPECT_TRUE(limited.err.contains(cause.toUtf8())) << limited.err.toStdString();
    EXPECT_FALSE(limited.err.contains("disk full")) << limited.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target + "/big.bin"));
    const int id = reportedId(limited.err, "big.bin");
    const StoredRecord failed = storedRecord(target, id);
    ASSERT_TRUE(failed.present);
    EXPECT_GT(failed.header.storedOffset, 0);
    EXPECT_LE(failed.header.storedOffset, 3'000'000);

    DemoServer counting({"--log-sent", "--files", served.path()});
    ASSERT_TRUE(counting.isRunning());
    const auto result = dlmtool({"fetch", "--dir", target, "--md5", digest, counting.baseUrl() + "files/big.bin"});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(readFile(target + "/big.bin"), readFile(served.filePath("big.bin")));
    EXPECT_EQ(firstOffsetAsked(counting, "big.bin"), failed.header.storedOffset);
    EXPECT_EQ(leftToResume(target), QStringList());
}

TEST_F(Fetch, ASecondProcessInTheSameFolderIsRefusedAndChangesNothing)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("one.bin"), 3'000'000, 7));
    ASSERT_TRUE(writeRandomFile(served.filePath("two.bin"), 100'000, 8));
    DemoServer slow({"--quiet", "--files", served.path(), "--fault", "rate:1000000"});
    ASSERT_TRUE(slow.isRunning());
    QProcess first;
    first.start(binaryPath("dlmtool"), {"fetch", "--dir", target, "--md5", digestOf(served.filePath("one.bin")),
                                        slow.baseUrl() + "files/one.bin"});
    ASSERT_TRUE(first.waitForStarted());
    const auto entries = [&] {
        return QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };
    // The record, its side table (the server's validators) and the temporary file.
    ASSERT_TRUE(waitUntil([&] { return entries().size() == 3; }, std::chrono::seconds(30)));
    const QStringList before = entries();

    const auto second = dlmtool({"fetch", "--dir", target, slow.baseUrl() + "files/two.bin"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.err.contains("two.bin: refused: another process is working in the folder"))
        << second.err.toStdString();
    EXPECT_EQ(entries(), before);

    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    EXPECT_EQ(readFile(target + "/one.bin"), readFile(served.filePath("one.bin")));
    // The folder is free once the first process has ended.
    const auto later = dlmtool({"fetch", "--dir", target, slow.baseUrl() + "files/two.bin"});
    EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
}

TEST_F(Fetch, FailedRequestsSayWhatHappened)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("a.bin"), 1000, 9));
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"redirect-loop:a.bin", "Internet Error! redirect loop: still redirected after 10 redirects\n"},
        {"redirect-scheme:a.bin", "Internet Error! redirect to the refused scheme \"ftp\" (only http and https are followed)\n"},
        {"huge-header:a.bin", "Internet Error! a header line of the reply exceeds the header limit\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        DemoServer server({"--quiet", "--files", served.path(), "--fault", c.fault});
        const auto result = dlmtool({"fetch", "--dir", target, server.baseUrl() + "files/a.bin"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.out.contains(c.message)) << result.out.toStdString();
        EXPECT_TRUE(result.err.contains("a.bin: request failed")) << result.err.toStdString();
    }
}

// A failed file's last progress line gives the engine's reason after the
// status: the server's answer and host, both digests, the file that failed.
TEST_F(Fetch, AFailedFilesLineSaysWhy)
{
    ASSERT_TRUE(writeRandomFile(served.filePath("a.bin"), 1000, 10));
    ASSERT_TRUE(writeRandomFile(served.filePath("b.bin"), 1000, 11));
    const QString digest = digestOf(served.filePath("a.bin")).toLower();
    const QString wrong = "00112233445566778899AABBCCDDEEFF";
    // HOST stands for the server's host:port.
    const struct {
        QStringList faults;
        QStringList options;
        QStringList names;
        const char* line;
    } cases[] = {
        {{"--fault", "http404:a.bin"}, {}, {"a.bin"},
         "a.bin: request failed: HTTP 404 Not Found from HOST 0% 0 bytes\n"},
        // b.bin, held back while a.bin is retried, finishes once a.bin is given up.
        {{"--fault", "http500:a.bin"}, {}, {"a.bin", "b.bin"},
         "a.bin: request failed: HTTP 500 Internal Server Error from HOST 0% 0 bytes\n||fetch: 1 of 2 files finished\n"},
        {{}, {"--md5", wrong}, {"a.bin"},
         // Its one source gave a bad copy: not fetched again.
         "a.bin: data rejected: the file on the server is damaged (served by http://HOST/files/a.bin): digest mismatch: "
         "expected 00112233445566778899aabbccddeeff, got DIGEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DemoServer server(QStringList{"--quiet", "--files", served.path()} + c.faults);
        ASSERT_TRUE(server.isRunning());
        const QUrl base(server.baseUrl());
        QStringList arguments = QStringList{"fetch", "--dir", target} + c.options;
        for (const QString& name : c.names)
            arguments << server.baseUrl() + "files/" + name;
        const auto result = dlmtool(arguments);
        EXPECT_EQ(result.exitCode, 1);
        const QString line = QString::fromLatin1(c.line)
                                 .replace("HOST", base.host() + ':' + QString::number(base.port()))
                                 .replace("DIGEST", digest);
        // "||" parts each appear, in any order.
        for (const QString& part : line.split(QStringLiteral("||")))
            EXPECT_TRUE(result.err.contains(part.toUtf8())) << result.err.toStdString();
        QDir(target).removeRecursively();
    }
}

} // namespace
