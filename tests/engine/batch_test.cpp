// The batch and the engine's public operations, against the reference server.
#include "engine/DownloadMetaInfo.h"
#include "engine/Md5.h"
#include "engine/MetaFile.h"

#include "BuildSettings.h"
#include "tests/engine/FileRequests.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

using namespace dlm::engine;
using dlm::test::DemoServer;
using dlm::test::fileRequest;
using dlm::test::waitUntil;

using dlm::test::readFile;
using dlm::test::randomBytes;
using dlm::test::writeFile;

namespace {

// Hex MD5 through the engine's own Md5 functions, so expected digests have the same text form the
// engine produces. Init, update and final text must run in that order on one context.
QString md5Of(const QByteArray& data)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.constData(), data.size());
    return Md5FinalText(context);
}

// One archive entry. mode holds a full Unix st_mode with the file type bits, so 0100644 is a
// regular file and 0120777 a symbolic link whose data is its target path.
struct ZipEntry {
    QByteArray name;
    QByteArray data;
    unsigned mode = 0100644;
};

// Stores names exactly as given, even ones that climb out with '..', so tests can build hostile
// archives. Returns false if the archive cannot be opened, an entry cannot be added, or closing
// fails.
bool writeZip(const QString& path, const std::vector<ZipEntry>& entries)
{
    int error = 0;
    // ZIP_TRUNCATE makes an existing archive at the path start over instead of gaining entries.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    // zip_source_buffer does not copy, and the bytes are only read at zip_close, so each buffer is
    // kept here until then. A list leaves earlier elements where they are as more are appended.
    std::list<QByteArray> keep;
    for (const ZipEntry& entry : entries) {
        keep.push_back(entry.data);
        zip_source_t* source = zip_source_buffer(archive, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.constData(), source, ZIP_FL_ENC_UTF_8);
        // When zip_file_add fails the source still belongs to the caller, so it is freed here and
        // the unfinished archive is discarded rather than written.
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        // The Unix mode goes in the upper 16 bits of the external attributes, marked as coming
        // from Unix. This is how the executable bit and the link type reach the extractor.
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(entry.mode) << 16);
    }
    // Nothing reaches the disk before this close, so a failure here means there is no usable
    // archive.
    return zip_close(archive) == 0;
}

// How a file is treated: its digest, unpacking and key.
SFileRequest instructions(const QString& digest, bool unzip = false, const QString& unzipFolder = {},
                          bool encrypted = false)
{
    // The tests pass an empty digest where the file has no content yet or its content is not
    // compared.
    SFileRequest request;
    request.digest = digest;
    // Encrypted files get the build's key and IV as base64 text, the same settings encryptSegments
    // uses for the server's copies.
    if (encrypted) {
        request.keyBase64 = QString::fromLatin1(dlm::settings::CodecPassword);
        request.ivBase64 = QString::fromLatin1(dlm::settings::CodecIv);
    }
    // With unzip on and an empty unpackFolder, the tests expect entries in the download folder
    // itself, e.g. two/b.bin beside two.zip.
    request.unpack = unzip;
    request.unpackFolder = unzipFolder;
    return request;
}

bool isFinal(int status)
{
    // Finished, or any status numbered from StatusRequestFailed upward, counts as an end state;
    // held back and rejected are among these. Any other status, such as StatusActive or
    // StatusExtracting, still runs.
    return status == StatusFinished || status >= StatusRequestFailed;
}

int statusOf(int handle)
{
    // Percent and bytes are filled in and thrown away; only the returned status is used.
    double percent = 0;
    std::int64_t bytes = 0;
    return GetDownloadStatus(handle, percent, bytes);
}

// Runs `work` on a thread of its own and waits for it at most `deadline`. A
// call that never returns leaves nothing to clean up safely, so the test
// program ends at once with a failure.
void expectReturnsWithin(const char* what, std::function<void()> work, std::chrono::seconds deadline)
{
    // Shared ownership keeps the promise alive for the detached thread, which may still be calling
    // set_value after the waiter here has returned.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    // The thread is detached because a hung call could never be joined; the future is the only way
    // it is waited on.
    std::thread([work = std::move(work), finished] {
        work();
        finished->set_value();
    }).detach();
    // Ready within the deadline means the work returned normally and the test goes on.
    if (done.wait_for(deadline) == std::future_status::ready)
        return;
    // There is no way back from here, because the stuck thread may still be inside the engine, so
    // the whole program ends.
    std::fprintf(stderr, "FAILED: %s did not return within %lld s\n", what, static_cast<long long>(deadline.count()));
    // fflush(nullptr) flushes every output stream, because _Exit need not do so.
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers, so neither the stuck thread nor the engine is
    // torn down under it.
    std::_Exit(EXIT_FAILURE);
}

// Files served by a reference server from a folder of the test, downloaded
// into another folder of the test.
class Batch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so the engine is only created once both
        // temporary folders exist.
        ASSERT_TRUE(served.isValid() && target.isValid());
        // The trailing slash lets every test write directory + name, and it is also the form in
        // which the engine receives the folder.
        directory = target.path() + QLatin1Char('/');
        // StartDownload, GetDownloadStatus and the other free functions work on the engine this
        // creates.
        ASSERT_TRUE(CreateEngine());
    }
    // Runs after every test, whatever its outcome.
    void TearDown() override { DestroyEngine(); }
    // A new engine, as after a restart of the program.
    void restartEngine()
    {
        // Records stay on disk, so the next engine starts only from what the folder's files say.
        DestroyEngine();
        ASSERT_TRUE(CreateEngine());
    }

    void startServer(const QStringList& extra = {})
    {
        // Assigning a new server destroys the previous one. Every server started here gets
        // --quiet, and extra adds faults such as a transfer rate in bytes per second.
        server = std::make_unique<DemoServer>(QStringList{"--quiet", "--files", served.path()} + extra);
        ASSERT_TRUE(server->isRunning());
    }
    // The folder given by --files is served under <base>files/<name>.
    QString urlOf(const QString& name) const { return server->baseUrl() + "files/" + name; }
    QString servedPath(const QString& name) const { return served.filePath(name); }

    // On refusal, the failure is recorded together with the file's name, and the handle stays 0.
    int start(int fileId, const QString& name, const SFileRequest& text)
    {
        int handle = 0;
        EXPECT_TRUE(StartDownload(fileRequest(urlOf(name), fileId, directory, name, text), handle)) << name.toStdString();
        return handle;
    }

    // Waits until every handle reports a final status; returns them.
    std::map<int, int> waitForAll(const std::vector<int>& handles)
    {
        // Keyed by handle, so a handle listed twice is polled twice but reported once.
        std::map<int, int> statuses;
        // Polls every handle each round until all are final or 60 s pass. On timeout the
        // expectation fails, and the last statuses are still returned, some of them not final.
        EXPECT_TRUE(waitUntil([&] {
            for (int handle : handles) {
                double percent = 0;
                std::int64_t bytes = 0;
                statuses[handle] = GetDownloadStatus(handle, percent, bytes);
            }
            for (const auto& entry : statuses) {
                if (!isFinal(entry.second))
                    return false;
            }
            return true;
        }, std::chrono::seconds(60)));
        return statuses;
    }

    QStringList entriesOf(const QString& folder) const
    {
        // Hidden entries count too. The sort makes comparisons with literal lists independent of
        // the order in which the folder lists its entries.
        QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.sort();
        return names;
    }

    QTemporaryDir served;
    QTemporaryDir target;
    QString directory;
    std::unique_ptr<DemoServer> server;
};

TEST_F(Batch, OneMissingFileHoldsBackTheOthersAndARestartResumesThem)
{
    // Only the first two are served now. third.bin is written after the first pass, so its first
    // request fails and holds the other two back.
    const QByteArray first = randomBytes(3'000'000, 1);
    const QByteArray second = randomBytes(700'000, 2);
    const QByteArray third = randomBytes(50'000, 3);
    ASSERT_TRUE(writeFile(servedPath("first.bin"), first));
    ASSERT_TRUE(writeFile(servedPath("second.bin"), second));
    // Slow enough for save points to reach the records.
    startServer({"--fault", "rate:3000000"});

    // The three start together as one pass. At 3 000 000 B/s, first.bin's 3 000 000 bytes take
    // about a second, time enough for save points.
    std::vector<int> handles{start(1, "first.bin", instructions(md5Of(first))),
                             start(2, "second.bin", instructions(md5Of(second))),
                             start(3, "third.bin", instructions(md5Of(third)))};
    auto statuses = waitForAll(handles);
    // The two served files end held back, not finished, only because the third one failed.
    EXPECT_EQ(statuses[handles[0]], StatusHeldBack);
    EXPECT_EQ(statuses[handles[1]], StatusHeldBack);
    EXPECT_EQ(statuses[handles[2]], StatusRequestFailed);
    EXPECT_FALSE(QFileInfo::exists(directory + "first.bin"));
    EXPECT_FALSE(QFileInfo::exists(directory + "second.bin"));
    EXPECT_FALSE(QFileInfo::exists(directory + "third.bin"));

    // The missing file appears; all three are started again.
    const QByteArray meta = readFile(directory + "meta001.dat");
    // meta001.dat is fileId 1's record. Its header gives the offset saved so far, which must be
    // above 0 for the resume check below to mean anything.
    ASSERT_GT(meta.size(), MetaHeaderSize);
    const std::int64_t storedBefore = DecodeMetaHeader(meta.constData()).storedOffset;
    EXPECT_GT(storedBefore, 0);
    ASSERT_TRUE(writeFile(servedPath("third.bin"), third));
    // Same ids and names as before, so each start finds its record instead of beginning anew.
    handles = {start(1, "first.bin", instructions(md5Of(first))),
               start(2, "second.bin", instructions(md5Of(second))),
               start(3, "third.bin", instructions(md5Of(third)))};
    statuses = waitForAll(handles);
    for (int handle : handles)
        EXPECT_EQ(statuses[handle], StatusFinished);
    EXPECT_EQ(readFile(directory + "first.bin"), first);
    EXPECT_EQ(readFile(directory + "second.bin"), second);
    EXPECT_EQ(readFile(directory + "third.bin"), third);

    // The large file continued where its record stood, not from 0.
    ASSERT_EQ(GetHistoryCount(handles[0]), 2);
    // Entry 0 is the first pass's session and entry 1 the resumed one. Index 2 lies past the end
    // and yields -1.
    SHistoryEntry resumed;
    ASSERT_EQ(GetHistoryEntry(handles[0], 1, resumed), 0);
    EXPECT_EQ(resumed.startOffset, storedBefore);
    EXPECT_EQ(resumed.url, urlOf("first.bin"));
    EXPECT_EQ(GetHistoryEntry(handles[0], 2, resumed), -1);
    // No temporary files are left behind.
    for (const QString& name : entriesOf(directory))
        EXPECT_FALSE(name.endsWith(".tmp")) << name.toStdString();

    // After the run the records are still there and the folder shows 100 %. Deleting them leaves
    // exactly the three downloaded files.
    EXPECT_TRUE(HasDirectoryRecords(directory));
    EXPECT_DOUBLE_EQ(GetDirectoryProgress(target.path()), 100.0);
    // The folder is given here without its trailing slash, and the call returns 1 with three
    // files' records in it.
    EXPECT_EQ(DeleteDirectoryRecords(target.path()), 1);
    EXPECT_FALSE(HasDirectoryRecords(directory));
    EXPECT_EQ(entriesOf(directory), (QStringList{"first.bin", "second.bin", "third.bin"}));
}

TEST_F(Batch, ADigestMismatchHoldsBackTheRestOfItsPassUntilTheDamagedFileIsGivenUp)
{
    const QByteArray first = randomBytes(1'500'000, 21);
    const QByteArray second = randomBytes(400'000, 22);
    const QByteArray damaged = randomBytes(60'000, 23);
    ASSERT_TRUE(writeFile(servedPath("first.bin"), first));
    ASSERT_TRUE(writeFile(servedPath("second.bin"), second));
    ASSERT_TRUE(writeFile(servedPath("damaged.bin"), damaged));
    startServer();
    // Counts reported passes. The counter is atomic because it is read here while the engine may
    // be calling the hook.
    std::atomic<int> hookCalls{0};
    SetBatchHook([&hookCalls](const SBatchReport&) { ++hookCalls; });

    // The list says another digest than the server's copy has.
    std::vector<int> handles{start(1, "first.bin", instructions(md5Of(first))),
                             start(2, "second.bin", instructions(md5Of(second))),
                             start(3, "damaged.bin", instructions(md5Of("the mended copy")))};
    // damaged.bin is served with content whose digest differs from the requested one, so it is
    // rejected and its two partners are held back.
    auto statuses = waitForAll(handles);
    EXPECT_EQ(statuses[handles[0]], StatusHeldBack);
    EXPECT_EQ(statuses[handles[1]], StatusHeldBack);
    EXPECT_EQ(statuses[handles[2]], StatusDataRejected);
    for (const QString name : {"first.bin", "second.bin", "damaged.bin"})
        EXPECT_FALSE(QFileInfo::exists(directory + name)) << qPrintable(name);
    EXPECT_EQ(hookCalls.load(), 0);  // no pass completed

    // The two held back go again with the damaged one, which fails again:
    // they stay held back.
    handles = {start(1, "first.bin", instructions(md5Of(first))),
               start(2, "second.bin", instructions(md5Of(second))),
               start(3, "damaged.bin", instructions(md5Of("the mended copy")))};
    statuses = waitForAll(handles);
    EXPECT_EQ(statuses[handles[0]], StatusHeldBack);
    EXPECT_EQ(statuses[handles[1]], StatusHeldBack);
    EXPECT_EQ(statuses[handles[2]], StatusDataRejected);

    // Once the damaged file is given up, the others finish.
    handles = {start(1, "first.bin", instructions(md5Of(first))), start(2, "second.bin", instructions(md5Of(second)))};
    // damaged.bin is given up by leaving it out of the request; no call cancels it.
    for (const auto& [handle, status] : waitForAll(handles))
        EXPECT_EQ(status, StatusFinished);
    EXPECT_EQ(readFile(directory + "first.bin"), first);
    EXPECT_EQ(readFile(directory + "second.bin"), second);
    EXPECT_FALSE(QFileInfo::exists(directory + "damaged.bin"));
    EXPECT_EQ(hookCalls.load(), 1);  // that pass is reported
    // Clears the hook before this stack's counter goes away, since the lambda holds the counter by
    // reference.
    SetBatchHook(nullptr);
}

TEST_F(Batch, AFailedFileRestartedWhileTheOthersRunDoesNotHoldThemBack)
{
    // At 1 000 000 B/s the first two need about 2 s and 1.5 s. That leaves room for third.bin to
    // fail and be restarted while they still run.
    const QByteArray first = randomBytes(2'000'000, 45);
    const QByteArray second = randomBytes(1'500'000, 46);
    const QByteArray third = randomBytes(40'000, 47);
    ASSERT_TRUE(writeFile(servedPath("first.bin"), first));
    ASSERT_TRUE(writeFile(servedPath("second.bin"), second));
    startServer({"--fault", "rate:1000000"});

    std::vector<int> handles{start(1, "first.bin", instructions(md5Of(first))),
                             start(2, "second.bin", instructions(md5Of(second))),
                             start(3, "third.bin", instructions(md5Of(third)))};
    // The missing file fails at once and is restarted, as the page does,
    // while the other two still download.
    ASSERT_TRUE(waitUntil([&] { return statusOf(handles[2]) == StatusRequestFailed; }));
    // Both are still running, which shows the restart below lands inside the same pass.
    for (int handle : {handles[0], handles[1]})
        ASSERT_FALSE(isFinal(statusOf(handle)));
    ASSERT_TRUE(writeFile(servedPath("third.bin"), third));
    // Replacing handles[2] makes waitForAll watch the new attempt, not the failed one.
    handles[2] = start(3, "third.bin", instructions(md5Of(third)));

    auto statuses = waitForAll(handles);
    // Nothing is held back, because the failed file was started again before the pass ended.
    for (int handle : handles)
        EXPECT_EQ(statuses[handle], StatusFinished);
    EXPECT_EQ(readFile(directory + "first.bin"), first);
    EXPECT_EQ(readFile(directory + "second.bin"), second);
    EXPECT_EQ(readFile(directory + "third.bin"), third);
}

TEST_F(Batch, RestartingAFileThatFailedBeforeItsSizeWasKnownForgetsTheFailure)
{
    startServer();
    // late.bin is not served yet, and no digest is given because its content does not exist yet.
    int handle = start(1, "late.bin", instructions({}));
    ASSERT_EQ(waitForAll({handle})[handle], StatusRequestFailed);
    ASSERT_TRUE(QFileInfo::exists(directory + "meta001.dat"));  // the failed session is on record

    const QByteArray data = randomBytes(10'000, 48);
    ASSERT_TRUE(writeFile(servedPath("late.bin"), data));
    // Same fileId as before, now with content and a digest, over the record the failure left
    // behind.
    handle = start(1, "late.bin", instructions(md5Of(data)));
    ASSERT_EQ(waitForAll({handle})[handle], StatusFinished);
    // The next download log reports this download only.
    ASSERT_EQ(GetHistoryCount(handle), 1);
    SHistoryEntry entry;
    ASSERT_EQ(GetHistoryEntry(handle, 0, entry), 0);
    // An endOffset of 10 000, the whole file, shows that the single session ran from start to end.
    EXPECT_EQ(entry.endOffset, data.size());
}

TEST_F(Batch, TransfersOfferOnlyHttp11OverTls)
{
    // With --tls-probe, the server's list starts with the probe's URL, followed by the protocol
    // offers that TLS clients made to it.
    startServer({"--tls-probe"});
    const QStringList before = server->tlsProbe();
    ASSERT_EQ(before.size(), 1);
    int handle = 0;
    // The URL comes from the probe list rather than urlOf, because the probe is what the engine
    // must connect to.
    ASSERT_TRUE(StartDownload(fileRequest(before[0] + "files/data.bin", 1, directory, "data.bin", instructions({})), handle));
    EXPECT_EQ(waitForAll({handle})[handle], StatusRequestFailed);  // the probe never answers
    // mid(1) drops the URL. Every offer left must be exactly http/1.1.
    const QStringList offers = server->tlsProbe().mid(1);
    ASSERT_FALSE(offers.isEmpty());
    for (const QString& offer : offers)
        EXPECT_EQ(offer.toStdString(), "http/1.1");
}

TEST_F(Batch, FiftySmallFilesFromOneServerGoOverAFewConnections)
{
    // 50 files of 20 000 bytes, each with its own seed 300 + i so that their contents differ.
    constexpr int Files = 50;
    std::vector<QByteArray> contents;
    for (int i = 0; i < Files; ++i) {
        contents.push_back(randomBytes(20'000, quint32(300 + i)));
        ASSERT_TRUE(writeFile(servedPath(QString("small%1.bin").arg(i)), contents.back()));
    }
    // Its request log names the connection of every request.
    server = std::make_unique<DemoServer>(QStringList{"--files", served.path()});
    // Unlike startServer, this server runs without --quiet, so its request log reaches
    // standardError.
    ASSERT_TRUE(server->isRunning());
    std::vector<int> handles;
    for (int i = 0; i < Files; ++i)
        handles.push_back(start(i + 1, QString("small%1.bin").arg(i), instructions(md5Of(contents[i]))));
    const auto statuses = waitForAll(handles);
    for (int i = 0; i < Files; ++i) {
        EXPECT_EQ(statuses.at(handles[i]), StatusFinished);
        EXPECT_EQ(readFile(directory + QString("small%1.bin").arg(i)), contents[i]);
    }
    QSet<QString> connections;
    int requests = 0;
    // Captures the connection number of each logged GET for a small file. It is static because the
    // pattern only needs to be built once.
    static const QRegularExpression line(" conn=([0-9]+) .*\"GET /files/small");
    // requests grows by one per match, after the body runs, so 50 matches mean each file was
    // fetched exactly once.
    for (auto match = line.globalMatch(server->standardError()); match.hasNext(); ++requests)
        connections.insert(match.next().captured(1));
    EXPECT_EQ(requests, Files);
    // A few transfers run at once; each hands its connection to the next file.
    EXPECT_LE(connections.size(), 10) << server->standardError().toStdString();
}

TEST_F(Batch, AFileThatCannotBeMovedIntoPlaceIsAWriteFailure)
{
    const QByteArray data = randomBytes(100'000, 5);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    // A folder with content holds the final name.
    ASSERT_TRUE(QDir().mkpath(directory + "data.bin/keep"));
    startServer();
    int handle = start(1, "data.bin", instructions(md5Of(data)));
    // The obstacle is at the final name, and the handle reports a write failure for it.
    EXPECT_EQ(waitForAll({handle})[handle], StatusWriteFailed);
    EXPECT_EQ(GetDownloadSystemError(handle), EISDIR);  // the real cause, not a full disk
    // The obstacle folder and its content are left as they were.
    EXPECT_TRUE(QFileInfo(directory + "data.bin/keep").isDir());

    // Once the name is free, a restart finishes the file.
    ASSERT_TRUE(QDir(directory + "data.bin").removeRecursively());
    // The same request again once the folder is gone; the earlier failure does not block the
    // retry.
    handle = start(1, "data.bin", instructions(md5Of(data)));
    EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
    EXPECT_EQ(readFile(directory + "data.bin"), data);
    for (const QString& name : entriesOf(directory))
        EXPECT_FALSE(name.endsWith(".tmp")) << name.toStdString();
}

TEST_F(Batch, DigestsAreComparedWithoutCaseAndAMismatchDiscardsTheData)
{
    const QByteArray data = randomBytes(400'000, 7);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    startServer();

    // 32 zeros form a well-formed digest that this data does not have, so only the comparison can
    // reject the file.
    int handle = start(1, "data.bin", instructions(QString(32, QLatin1Char('0'))));
    EXPECT_EQ(waitForAll({handle})[handle], StatusDataRejected);
    EXPECT_FALSE(QFileInfo::exists(directory + "data.bin"));
    EXPECT_EQ(entriesOf(directory), QStringList{});  // record and temporary file deleted

    // The right digest in lower case is accepted, and nothing from the rejected try is reused.
    handle = start(1, "data.bin", instructions(md5Of(data).toLower()));
    EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
    EXPECT_EQ(readFile(directory + "data.bin"), data);
    EXPECT_EQ(GetHistoryCount(handle), 1);  // downloaded from scratch
}

// Each way a file fails, and the reason its handle gives beside the status:
// the kind and the words a person needs, from where it happened.
TEST_F(Batch, AFailedFileSaysWhyBesideItsStatus)
{
    const QByteArray data = randomBytes(100'000, 81);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    // bad.zip holds one fine entry and one that would leave the folder, so unpacking it must fail.
    ASSERT_TRUE(writeZip(servedPath("bad.zip"), {{"readme.txt", "fine"}, {"../escape.txt", "outside"}}));
    using Kind = dlm::core::FailureKind;
    // How each case is prepared beyond the server's faults: a wrong digest, unpacking, a port that
    // refuses connections, or a folder at the final name.
    enum Setup { Plain, WrongDigest, Unzip, RefusedPort, FolderInPlace };
    const QString wrongDigest = "0123456789abcdef0123456789abcdef";
    // In `says`, HOST stands for the server's host:port and DIR for the folder.
    const struct {
        const char* what;
        QStringList faults;
        QString name;         // the file judged
        QString alsoStarted;  // another file of its pass, not served, or empty
        Setup setup;
        int status;
        Kind kind;
        QStringList says;
    } cases[] = {
        {"not found", {"--fault", "http404:data.bin"}, "data.bin", {}, Plain, StatusRequestFailed, Kind::Http,
         {"HTTP 404 Not Found from HOST"}},
        {"server error", {"--fault", "http500:data.bin"}, "data.bin", {}, Plain, StatusRequestFailed, Kind::Http,
         {"HTTP 500 Internal Server Error from HOST"}},
        {"overloaded, back in 30 s", {"--fault", "http503-retry-after:30:data.bin"}, "data.bin", {}, Plain,
         StatusRequestFailed, Kind::Http, {"HTTP 503 Service Unavailable from HOST"}},
        {"no answer", {}, "data.bin", {}, RefusedPort, StatusRequestFailed, Kind::Connection,
         {"Connection refused by 127.0.0.1:9"}},
        {"broken off", {"--fault", "drop-after:1000"}, "data.bin", {}, Plain, StatusTransferBroken, Kind::Connection,
         {"transfer closed with 99000 bytes remaining", "from HOST"}},
        {"wrong digest", {}, "data.bin", {}, WrongDigest, StatusDataRejected, Kind::Digest,
         {"digest mismatch", "expected " + wrongDigest, "got " + md5Of(data).toLower()}},
        {"folder in the file's place", {}, "data.bin", {}, FolderInPlace, StatusWriteFailed, Kind::Write,
         {"DIRdata.bin: Is a directory"}},
        {"archive that cannot be unpacked", {}, "bad.zip", {}, Unzip, StatusExtractionFailed, Kind::Unpack,
         {"bad.zip", "../escape.txt"}},
        {"held back", {}, "data.bin", "missing.bin", Plain, StatusHeldBack, Kind::HeldBack,
         {"held back: missing.bin failed"}},
    };
    // Each case gets a fresh server with its own faults and a folder of its own, case0/ to case8/,
    // so the records of earlier cases never meet.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        startServer(c.faults);
        const QUrl base(server->baseUrl());
        const QString host = base.host() + ':' + QString::number(base.port());
        const QString folder = directory + QStringLiteral("case%1/").arg(i);
        ASSERT_TRUE(QDir().mkpath(folder));
        // A folder with content at the final name, as in the write failure test.
        if (c.setup == FolderInPlace) {
            ASSERT_TRUE(QDir().mkpath(folder + c.name + "/keep"));
        }
        const QString files = c.setup == RefusedPort ? "http://127.0.0.1:9/files/" : server->baseUrl() + "files/";
        // The query may carry protected data: no message repeats it.
        const auto startFile = [&](int fileId, const QString& name, const SFileRequest& text) {
            int handle = 0;
            // Every URL carries ?key=SECRET, and every message is later checked not to contain it.
            EXPECT_TRUE(StartDownload(fileRequest(files + name + "?key=SECRET", fileId, folder, name, text), handle));
            return handle;
        };
        // The digest comes from the served copy, so only the WrongDigest case fails on its digest.
        const QString digest = c.setup == WrongDigest ? wrongDigest : md5Of(readFile(servedPath(c.name)));
        const int handle = startFile(1, c.name, instructions(digest, c.setup == Unzip));
        std::vector<int> handles{handle};
        // missing.bin is never served, and its failure is what holds the judged file back.
        if (!c.alsoStarted.isEmpty())
            handles.push_back(startFile(2, c.alsoStarted, instructions({})));

        // Read at once once the status is final: the reason is there first.
        const int status = waitForAll(handles)[handle];
        dlm::core::SFailure failure;
        // For a known handle the call returns true and fills in kind and message.
        ASSERT_TRUE(GetDownloadFailure(handle, failure));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(failure.kind, c.kind) << failure.message.toStdString();
        // In the broken off case, 100 000 bytes less the 1 000 sent leaves the 99 000 remaining
        // that the message must name.
        for (QString words : c.says) {
            // words is a copy, so the placeholders are replaced without touching the table.
            words.replace("HOST", host).replace("DIR", folder);
            EXPECT_TRUE(failure.message.contains(words))
                << '"' << failure.message.toStdString() << "\" lacks \"" << words.toStdString() << '"';
        }
        EXPECT_FALSE(failure.message.contains("SECRET")) << failure.message.toStdString();
        // Only the server that asked for a wait has one kept for the next attempt.
        EXPECT_EQ(GetRetryAfterSeconds(handle), c.faults.join(' ').contains("retry-after:30") ? 30 : -1);
    }

    // No reason while a file runs or once it finished; none for an unknown handle.
    startServer();
    // startServer has already replaced the last case's faulty server with a plain one for the
    // checks without a failure.
    int handle = 0;
    ASSERT_TRUE(StartDownload(fileRequest(urlOf("data.bin"), 1, directory, "data.bin", instructions(md5Of(data))), handle));
    dlm::core::SFailure failure;
    // A running file already has a known handle and reports kind None.
    EXPECT_TRUE(GetDownloadFailure(handle, failure));
    EXPECT_EQ(failure.kind, Kind::None);
    ASSERT_EQ(waitForAll({handle})[handle], StatusFinished);
    EXPECT_TRUE(GetDownloadFailure(handle, failure));
    EXPECT_EQ(failure.kind, Kind::None);
    EXPECT_FALSE(failure.IsFailure());
    // handle + 100 was never given out.
    EXPECT_FALSE(GetDownloadFailure(handle + 100, failure));
}

TEST_F(Batch, ZeroByteFileAndReplacedOlderFileFinish)
{
    // An empty file is served, and an older data.bin already sits at the final name for the
    // download to replace.
    ASSERT_TRUE(writeFile(servedPath("empty.bin"), QByteArray()));
    const QByteArray data = randomBytes(20'000, 9);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    ASSERT_TRUE(writeFile(directory + "data.bin", "an older version"));
    startServer();

    // Even the empty file must match its digest, the digest of no bytes.
    const std::vector<int> handles{start(1, "empty.bin", instructions(md5Of(QByteArray()))),
                                   start(2, "data.bin", instructions(md5Of(data)))};
    auto statuses = waitForAll(handles);
    EXPECT_EQ(statuses[handles[0]], StatusFinished);
    EXPECT_EQ(statuses[handles[1]], StatusFinished);
    ASSERT_TRUE(QFileInfo::exists(directory + "empty.bin"));
    EXPECT_EQ(QFileInfo(directory + "empty.bin").size(), 0);
    EXPECT_EQ(readFile(directory + "data.bin"), data);
}

TEST_F(Batch, CompleteRecordIsJudgedByItsDigestWithoutDownloading)
{
    // One file too small for a save point, one with several.
    const QByteArray small = randomBytes(300'000, 11);
    // small is judged by a record without saved progress, large by one with several save points.
    const QByteArray large = randomBytes(2'500'000, 12);
    ASSERT_TRUE(writeFile(servedPath("small.bin"), small));
    ASSERT_TRUE(writeFile(servedPath("large.bin"), large));
    startServer();
    std::atomic<int> hookCalls{0};
    const auto countCalls = [&hookCalls](const SBatchReport&) { ++hookCalls; };
    SetBatchHook(countCalls);
    std::vector<int> handles{start(1, "small.bin", instructions(md5Of(small))),
                             start(2, "large.bin", instructions(md5Of(large)))};
    for (const auto& [handle, status] : waitForAll(handles))
        ASSERT_EQ(status, StatusFinished);
    // One pass, one report.
    EXPECT_EQ(hookCalls.load(), 1);
    // The restart drops everything the engine held in memory; only the records and files remain.
    restartEngine();

    // The mirror no longer has the files: a request would fail.
    ASSERT_TRUE(QFile::remove(servedPath("small.bin")));
    ASSERT_TRUE(QFile::remove(servedPath("large.bin")));
    // Reset after the restart, and the hook is set again on the new engine.
    hookCalls = 0;
    SetBatchHook(countCalls);
    handles = {start(1, "small.bin", instructions(md5Of(small))),
               start(2, "large.bin", instructions(md5Of(large)))};
    // Both finish although the server has neither file, so the complete records and the digests of
    // the files on disk are enough.
    for (const auto& [handle, status] : waitForAll(handles))
        EXPECT_EQ(status, StatusFinished);
    EXPECT_EQ(readFile(directory + "small.bin"), small);
    EXPECT_EQ(readFile(directory + "large.bin"), large);
    EXPECT_EQ(hookCalls.load(), 0);  // nothing was downloaded, so there is no log to send
    restartEngine();

    // A different expected digest rejects it and drops the record.
    const int handle = start(1, "small.bin", instructions(md5Of("something else")));
    // With the server lacking the file, only the record and the file on disk can be judged, and
    // the new digest rejects them.
    EXPECT_EQ(waitForAll({handle})[handle], StatusDataRejected);
    EXPECT_FALSE(QFileInfo::exists(directory + "meta001.dat"));
}

TEST_F(Batch, ALinkAtTheFinalNameIsReplacedAndNeverWrittenThrough)
{
    const QByteArray data = randomBytes(300'000, 21);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    startServer();
    // A folder outside the download folder holds the link targets.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath("victim.txt");
    ASSERT_TRUE(writeFile(victim, "outside the folder"));
    const QString missing = elsewhere.filePath("missing.txt");
    // A link before the first download, then links put in place of the
    // completed file, to an existing file and to none.
    for (const QString& linked : {victim, victim, missing}) {
        SCOPED_TRACE(linked.toStdString());
        // The name is removed first because QFile::link does not overwrite an existing name.
        QFile::remove(directory + "data.bin");
        ASSERT_TRUE(QFile::link(linked, directory + "data.bin"));
        const int handle = start(1, "data.bin", instructions(md5Of(data)));
        EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
        // Checked after a restart, so the result is what the disk holds once the engine is gone.
        restartEngine();
        EXPECT_FALSE(QFileInfo(directory + "data.bin").isSymLink());
        EXPECT_EQ(readFile(directory + "data.bin"), data);
        // The outside target reads unchanged and the missing one was never created, so nothing was
        // written through the link.
        EXPECT_EQ(readFile(victim), "outside the folder");
        EXPECT_FALSE(QFileInfo::exists(missing));
    }
}

TEST_F(Batch, AFileChangedAfterItsRunIsDownloadedAgain)
{
    const QByteArray data = randomBytes(700'000, 22);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    startServer();
    int handle = start(1, "data.bin", instructions(md5Of(data)));
    ASSERT_EQ(waitForAll({handle})[handle], StatusFinished);
    restartEngine();

    // One bit flipped at offset 600 000 keeps the size but changes the digest.
    QByteArray changed = data;
    changed[600'000] = char(changed[600'000] ^ 1);
    // Two kinds of damage: a changed byte, then a copy cut down to its first 1 000 bytes.
    for (const QByteArray& onDisk : {changed, data.left(1000)}) {
        ASSERT_TRUE(writeFile(directory + "data.bin", onDisk));
        // The same request as the first run. The record says the file is complete, but the file on
        // disk no longer matches.
        handle = start(1, "data.bin", instructions(md5Of(data)));
        EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
        restartEngine();
        EXPECT_EQ(readFile(directory + "data.bin"), data);
        // Only the file and its record remain; no temporary file is left.
        EXPECT_EQ(entriesOf(directory), (QStringList{"data.bin", "meta001.dat"}));
    }
}

TEST_F(Batch, ARecordPointingAtAnotherFileOfTheFolderNeverTouchesIt)
{
    const QByteArray data = randomBytes(200'000, 23);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    startServer();
    const QByteArray document = "the user's own document";
    ASSERT_TRUE(writeFile(directory + "notes.txt", document));
    // dwl0001.tmp has the form of the engine's temporary files, but here it is a link to the
    // user's document.
    ASSERT_TRUE(QFile::link(directory + "notes.txt", directory + "dwl0001.tmp"));
    // Records that claim the document holds the file's first bytes: by its
    // name (no record the engine writes), or through a temporary file's name.
    for (const QString& claimed : {directory + "notes.txt", directory + "dwl0001.tmp"}) {
        SCOPED_TRACE(claimed.toStdString());
        // Each round starts with no record and then writes a forged one for fileId 1.
        QFile::remove(directory + "meta001.dat");
        {
            // The forged record gives the full size and one session, and claims the document's
            // length as progress with the MD5 state of the document's bytes, so the document looks
            // like a valid start.
            SMetaRecord forged(directory, 1);
            forged.SetTemporaryPath(claimed);
            forged.SetTotal(data.size());
            forged.AddSession("http://127.0.0.1:1/", 0);
            Md5Context context;
            Md5Init(context);
            Md5Update(context, document.constData(), document.size());
            const Md5State state = Md5SaveState(context);
            forged.SetProgress(document.size(), &state, MetaStatusProgress);
        }
        // Keeps the forged record's bytes to show that a refusal leaves them exactly as they were.
        // The record object went out of scope before this read.
        const QByteArray record = readFile(directory + "meta001.dat");
        int handle = 0;
        const bool started = StartDownload(fileRequest(urlOf("data.bin"), 1, directory, "data.bin", instructions(md5Of(data))), handle);
        // Naming the document directly is refused as a record the engine does not own. Through the
        // temporary-file name the engine starts, and it still ends with the right data.
        if (claimed.endsWith("notes.txt")) {
            EXPECT_FALSE(started);
            EXPECT_EQ(handle, StartRefusedForeignRecord);
            EXPECT_EQ(readFile(directory + "meta001.dat"), record);
        } else {
            ASSERT_TRUE(started);
            EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
            EXPECT_EQ(readFile(directory + "data.bin"), data);
        }
        // In both rounds the document keeps its bytes.
        EXPECT_EQ(readFile(directory + "notes.txt"), document);
    }
}

TEST_F(Batch, NamesOfTheEnginesOwnFilesAreRefused)
{
    startServer();
    // The names vary the case, the digit count and what follows the prefix, so the refusal goes by
    // more than the exact names the engine writes.
    for (const char* name : {"meta001.dat", "META7.DAT", "metadata.dat", "meta001.seg", "meta001.new.SEG", "dwl0001.tmp",
                             "DWLffff.TMP", "dwl.tmp"}) {
        SCOPED_TRACE(name);
        int handle = 0;
        EXPECT_FALSE(StartDownload(fileRequest(urlOf(name), 5, directory, name, instructions({})), handle));
        // The reason for the refusal comes back through the handle argument.
        EXPECT_EQ(handle, StartRefusedReservedName);
    }
    // Nothing was created, not even a record.
    EXPECT_EQ(entriesOf(directory), QStringList{});
}

TEST_F(Batch, AnotherEngineInTheFolderIsRefusedAndChangesNothing)
{
    const QByteArray data = randomBytes(1'500'000, 24);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    startServer({"--fault", "rate:1000000"});
    const int handle = start(1, "data.bin", instructions(md5Of(data)));
    // Waits until the running engine has written its record, so the folder is in use.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(directory + "meta001.dat"); }));
    {
        // As a second process would: its own engine for the same folder.
        CDownloadMetaInfo other;
        // This is a second engine object, not the global one, standing in for another process.
        int refused = 0;
        EXPECT_FALSE(other.StartDownload(fileRequest(urlOf("data.bin"), 2, directory, "other.bin", instructions({})), refused));
        EXPECT_EQ(refused, StartRefusedFolderInUse);
        // Deleting records is refused too and returns 0, and the first engine's record stays.
        EXPECT_EQ(other.DeleteDirectoryRecords(directory), 0);
        EXPECT_TRUE(QFileInfo::exists(directory + "meta001.dat"));
        EXPECT_FALSE(QFileInfo::exists(directory + "meta002.dat"));
    }
    EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
    EXPECT_EQ(readFile(directory + "data.bin"), data);
    // The first engine ends with only its file and its record in the folder.
    EXPECT_EQ(entriesOf(directory), (QStringList{"data.bin", "meta001.dat"}));
    // Once this engine is gone, the folder is free again.
    DestroyEngine();
    // DestroyEngine releases the folder, so a fresh object can now delete the records, and the
    // call returns 1.
    CDownloadMetaInfo next;
    EXPECT_EQ(next.DeleteDirectoryRecords(directory), 1);
}

TEST_F(Batch, CancellingOneFileRejectsThePassAndTheOthersResume)
{
    const QByteArray slow = randomBytes(3'000'000, 21);
    const QByteArray other = randomBytes(2'000'000, 22);
    ASSERT_TRUE(writeFile(servedPath("slow.bin"), slow));
    ASSERT_TRUE(writeFile(servedPath("other.bin"), other));
    // At 1 500 000 B/s, the 3 000 000-byte file needs about two seconds, long enough to cancel it
    // partway.
    startServer({"--fault", "rate:1500000"});

    std::vector<int> handles{start(1, "slow.bin", instructions(md5Of(slow))),
                             start(2, "other.bin", instructions(md5Of(other)))};
    // Cancel once both have saved progress.
    ASSERT_TRUE(waitUntil([&] { return GetDirectoryProgress(directory) > 20.0; }, std::chrono::seconds(30)));
    // A return of 0 means the cancel was accepted.
    EXPECT_EQ(CancelDownload(handles[0]), 0);
    auto statuses = waitForAll(handles);
    EXPECT_EQ(statuses[handles[0]], StatusFinished);  // the page shows it as cancelled
    // Cancelling one file rejects the other file of its pass, and that file's final name is not
    // created.
    EXPECT_EQ(statuses[handles[1]], StatusDataRejected);
    EXPECT_FALSE(QFileInfo::exists(directory + "other.bin"));
    EXPECT_GT(GetDirectoryProgress(directory), 0.0);  // records keep their offsets

    // Both are started again, and the rejected one resumes from its record.
    handles = {start(1, "slow.bin", instructions(md5Of(slow))),
               start(2, "other.bin", instructions(md5Of(other)))};
    statuses = waitForAll(handles);
    EXPECT_EQ(statuses[handles[0]], StatusFinished);
    EXPECT_EQ(statuses[handles[1]], StatusFinished);
    EXPECT_EQ(readFile(directory + "slow.bin"), slow);
    EXPECT_EQ(readFile(directory + "other.bin"), other);
    SHistoryEntry resumed;
    // The last history entry is the newest session. A start above 0 shows that the rejection kept
    // the saved progress.
    ASSERT_EQ(GetHistoryEntry(handles[1], GetHistoryCount(handles[1]) - 1, resumed), 0);
    EXPECT_GT(resumed.startOffset, 0);
}

TEST_F(Batch, AFileCancelledRightAfterItsStartInALaterPassShowsAsCancelled)
{
    const QByteArray first = randomBytes(10'000, 25);
    const QByteArray slow = randomBytes(2'000'000, 26);
    ASSERT_TRUE(writeFile(servedPath("first.bin"), first));
    ASSERT_TRUE(writeFile(servedPath("slow.bin"), slow));
    startServer({"--fault", "rate:1000000"});
    // A first file finishes, so the batch has completed a pass before the rounds below.
    const int done = start(1, "first.bin", instructions(md5Of(first)));
    ASSERT_EQ(waitForAll({done})[done], StatusFinished);

    // The batch is idle between passes when the next file starts and is
    // cancelled at once.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The cancel follows the start with no wait at all.
        const int handle = start(2, "slow.bin", instructions(md5Of(slow)));
        EXPECT_EQ(CancelDownload(handle), 0);
        EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);  // the page shows it as cancelled
        // No round leaves a slow.bin behind, so each cancel came before the file was put in place.
        EXPECT_FALSE(QFileInfo::exists(directory + "slow.bin"));
    }
}

TEST_F(Batch, StartingAFileStillBeingHandledIsRefused)
{
    ASSERT_TRUE(writeFile(servedPath("slow.bin"), randomBytes(1'000'000, 31)));
    startServer({"--fault", "rate:500000"});
    // Started with no digest, since only its running state matters here.
    const int handle = start(1, "slow.bin", instructions({}));
    int second = 0;
    // The same fileId while the first transfer is still running is refused, with -1 in the handle.
    EXPECT_FALSE(StartDownload(fileRequest(urlOf("slow.bin"), 1, directory, "slow.bin", instructions({})), second));
    EXPECT_EQ(second, -1);
    // Names that are not a single entry of the directory are refused.
    EXPECT_FALSE(StartDownload(fileRequest(urlOf("slow.bin"), 2, directory, "../slow.bin", instructions({})), second));
    EXPECT_FALSE(StartDownload(fileRequest(urlOf("slow.bin"), 3, directory, "..", instructions({})), second));

    double percent = 0;
    std::int64_t bytes = 0;
    // handle + 100 was never given out, and each per-handle call answers it with its failure
    // value.
    EXPECT_EQ(GetDownloadStatus(handle + 100, percent, bytes), StatusUnknownHandle);
    EXPECT_EQ(PauseDownload(handle + 100), -1);
    EXPECT_EQ(CancelDownload(handle + 100), -1);
    EXPECT_EQ(GetHistoryCount(handle + 100), 0);
    // A folder that has no records reports 0 %.
    EXPECT_EQ(GetDirectoryProgress(target.filePath("elsewhere")), 0.0);

    EXPECT_EQ(ResumeDownload(handle + 100), -1);
    // The first transfer, untouched by the refused calls, still finishes.
    EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
}

TEST_F(Batch, PauseHoldsATransferUntilResumed)
{
    const QByteArray data = randomBytes(3'000'000, 32);
    ASSERT_TRUE(writeFile(servedPath("slow.bin"), data));
    startServer({"--fault", "rate:1000000"});
    const int handle = start(1, "slow.bin", instructions(md5Of(data)));
    // Bytes received so far; percent and status are ignored.
    auto bytesOf = [&] {
        double percent = 0;
        std::int64_t bytes = 0;
        GetDownloadStatus(handle, percent, bytes);
        return bytes;
    };
    // The pause only comes after bytes have arrived, so a transfer is under way.
    ASSERT_TRUE(waitUntil([&] { return bytesOf() > 0; }));
    EXPECT_EQ(PauseDownload(handle), 0);
    // A read step that was under way when the pause came may still end.
    std::int64_t held = bytesOf();
    // Measures how long the byte count has stayed the same; any change restarts it.
    QElapsedTimer still;
    still.start();
    // 300 ms without a change is taken as the end of any read that was in flight.
    ASSERT_TRUE(waitUntil([&] {
        if (const std::int64_t now = bytesOf(); now != held) {
            held = now;
            still.restart();
        }
        return still.elapsed() >= 300;
    }));
    // Unpaused, a second at this rate would bring a third of the file.
    EXPECT_FALSE(waitUntil([&] { return bytesOf() != held; }, std::chrono::seconds(1)));
    // While paused, the status stays StatusActive.
    double percent = 0;
    std::int64_t bytes = 0;
    EXPECT_EQ(GetDownloadStatus(handle, percent, bytes), StatusActive);
    // Resume returns 0, and the file then completes with the right bytes.
    EXPECT_EQ(ResumeDownload(handle), 0);
    EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
    EXPECT_EQ(readFile(directory + "slow.bin"), data);
}

TEST_F(Batch, TheHookReportsEachSuccessfulPassOnceAndNeverACancelledOrStoppedOne)
{
    // Reports are collected under a lock, because the hook may run on another thread while the
    // test reads the count.
    struct Calls {
        std::mutex lock;
        std::vector<SBatchReport> reports;
        std::size_t count()
        {
            std::lock_guard guard(lock);
            return reports.size();
        }
    };
    // Shared and captured by value, so the hook held by the engine never refers to a stack object
    // that is gone, even after the engine that TearDown destroys outlives this body.
    auto calls = std::make_shared<Calls>();
    const auto record = [calls](const SBatchReport& report) {
        std::lock_guard guard(calls->lock);
        calls->reports.push_back(report);
    };
    const QByteArray first = randomBytes(200'000, 41);
    const QByteArray second = randomBytes(300'000, 42);
    const QByteArray slow = randomBytes(4'000'000, 43);
    ASSERT_TRUE(writeFile(servedPath("first.bin"), first));
    ASSERT_TRUE(writeFile(servedPath("second.bin"), second));
    ASSERT_TRUE(writeFile(servedPath("slow.bin"), slow));
    // At 2 000 000 B/s, the 4 000 000-byte file is still running when it is cancelled or torn
    // down.
    startServer({"--fault", "rate:2000000"});
    // SetBatchHook returns 0 once the hook is in place.
    ASSERT_EQ(SetBatchHook(record), 0);

    // A pass of two files: one report with both files and their sessions.
    const std::vector<int> handles{start(1, "first.bin", instructions(md5Of(first))),
                                   start(2, "second.bin", instructions(md5Of(second)))};
    for (const auto& [handle, status] : waitForAll(handles))
        ASSERT_EQ(status, StatusFinished);
    // Exactly one report for a pass of two files.
    ASSERT_EQ(calls->count(), 1u);
    {
        const SBatchReport& report = calls->reports.front();
        EXPECT_EQ(report.directory, directory);
        ASSERT_EQ(report.files.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            // Files are looked up by handle, not by their position in the report.
            const SBatchFile* file = report.FileOf(handles[i]);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->fileId, i + 1);
            // One session each: both files came in a single go from their served URLs.
            ASSERT_EQ(file->sessions.size(), 1u);
            EXPECT_EQ(file->sessions[0].url, urlOf(i == 0 ? "first.bin" : "second.bin"));
        }
    }

    // A pass with a cancelled file reports nothing.
    const int cancelled = start(3, "slow.bin", instructions(md5Of(slow)));
    // The cancel waits until bytes arrive, so the pass is really under way.
    ASSERT_TRUE(waitUntil([&] {
        double percent = 0;
        std::int64_t bytes = 0;
        GetDownloadStatus(cancelled, percent, bytes);
        return bytes > 0;
    }));
    EXPECT_EQ(CancelDownload(cancelled), 0);
    EXPECT_EQ(waitForAll({cancelled})[cancelled], StatusFinished);

    // Nor does a pass that the engine's teardown interrupts, or anything after.
    start(3, "slow.bin", instructions(md5Of(slow)));
    // Torn down while the transfer runs; the count checked next shows that no report came from it.
    DestroyEngine();
    EXPECT_EQ(calls->count(), 1u);
    // A fresh engine, on which the hook can be set again.
    ASSERT_TRUE(CreateEngine());
    EXPECT_EQ(SetBatchHook(record), 0);
}

TEST_F(Batch, DestroyingTheEngineUnderFiveTransfersIsBoundedAndANewEngineResumesThem)
{
    std::vector<QByteArray> data;
    for (int i = 0; i < 5; ++i) {
        // Five files of 3 000 000 to 3 004 000 bytes, each with its own seed.
        data.push_back(randomBytes(3'000'000 + i * 1000, 50 + quint32(i)));
        ASSERT_TRUE(writeFile(servedPath(QString("file%1.bin").arg(i)), data.back()));
    }
    startServer({"--fault", "rate:1000000"});
    auto startAll = [&] {
        std::vector<int> handles;
        for (int i = 0; i < 5; ++i)
            handles.push_back(start(i + 1, QString("file%1.bin").arg(i), instructions(md5Of(data[std::size_t(i)]))));
        return handles;
    };
    std::vector<int> handles = startAll();
    // Every file past its first save point.
    ASSERT_TRUE(waitUntil([&] {
        for (int handle : handles) {
            double percent = 0;
            std::int64_t bytes = 0;
            GetDownloadStatus(handle, percent, bytes);
            // 2 × 524 288 = 1 048 576 bytes per file must arrive before the teardown.
            if (bytes < 2 * 524288)
                return false;
        }
        return true;
    }, std::chrono::seconds(60)));

    QElapsedTimer timer;
    timer.start();
    DestroyEngine();
    EXPECT_LT(timer.elapsed(), 5000);  // far below one cancel wait per transfer
    double percent = 0;
    std::int64_t bytes = 0;
    EXPECT_EQ(GetDownloadStatus(handles[0], percent, bytes), StatusUnknownHandle);  // no engine now

    // The new engine starts the same five again, and each must resume.
    ASSERT_TRUE(CreateEngine());
    handles = startAll();
    const auto statuses = waitForAll(handles);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses.at(handles[std::size_t(i)]), StatusFinished);
        // Comparing with == inside EXPECT_TRUE keeps megabytes of data out of a failure message.
        EXPECT_TRUE(readFile(directory + QString("file%1.bin").arg(i)) == data[std::size_t(i)]);
        SHistoryEntry resumed;
        // History entry 1 is the session after the restart, and it starts above 0.
        ASSERT_EQ(GetHistoryEntry(handles[std::size_t(i)], 1, resumed), 0);
        EXPECT_GT(resumed.startOffset, 0);
    }
}

TEST_F(Batch, ArchiveIsUnpackedIntoItsFolderAndDeleted)
{
    // setup.sh has mode 0100755, making it an executable entry, and the readme sits in a
    // subfolder.
    ASSERT_TRUE(writeZip(servedPath("setup.zip"), {{"setup.sh", "#!/bin/sh\n", 0100755},
                                                   {"docs/readme.txt", "hello"}}));
    const QByteArray archive = readFile(servedPath("setup.zip"));
    startServer();
    // Unpacked into Setup/Bin/ under the download folder, given with its trailing slash.
    const int handle = start(1, "setup.zip", instructions(md5Of(archive), true, directory + "Setup/Bin/"));
    // Watched without pause, as a program that ends its engine the moment
    // every file is finished: the archive must be gone by then.
    int status = StatusUnknownHandle;
    QElapsedTimer timer;
    timer.start();
    // A busy loop with no sleep, capped at 60 s.
    do {
        double percent = 0;
        std::int64_t bytes = 0;
        status = GetDownloadStatus(handle, percent, bytes);
    } while (!isFinal(status) && timer.elapsed() < 60000);
    // What the program may start: the files of this run's archive only.
    QStringList extracted;
    // The extracted files are listed in archive order, with full paths.
    EXPECT_TRUE(GetExtractedFiles(handle, extracted));
    EXPECT_EQ(extracted, (QStringList{directory + "Setup/Bin/setup.sh", directory + "Setup/Bin/docs/readme.txt"}));
    // handle + 1 was never given out, so it has no list.
    EXPECT_FALSE(GetExtractedFiles(handle + 1, extracted));
    // The engine ends before the file checks run, as it would for the watching program.
    DestroyEngine();
    EXPECT_EQ(status, StatusFinished);
    EXPECT_EQ(readFile(directory + "Setup/Bin/docs/readme.txt"), "hello");
    // The 0755 mode survived unpacking.
    EXPECT_TRUE(QFileInfo(directory + "Setup/Bin/setup.sh").isExecutable());
    // The archive itself was deleted after unpacking.
    EXPECT_FALSE(QFileInfo::exists(directory + "setup.zip"));
}

TEST_F(Batch, TwoArchivesAreNeverUnpackedAtOnce)
{
    // Highly compressible entries: small downloads, long extractions.
    const QByteArray zeros(24 * 1024 * 1024, '\0');
    // Each archive holds 2 × 24 MiB = 48 MiB of zeros: quick to download, slow to unpack.
    ASSERT_TRUE(writeZip(servedPath("one.zip"), {{"one/a.bin", zeros}, {"one/b.bin", zeros}}));
    ASSERT_TRUE(writeZip(servedPath("two.zip"), {{"two/a.bin", zeros}, {"two/b.bin", zeros}}));
    startServer();
    // No digest and no folder, so the entries land under the download folder, in one/ and two/.
    const std::vector<int> handles{start(1, "one.zip", instructions({}, true)),
                                   start(2, "two.zip", instructions({}, true))};
    // sawExtracting shows that extraction was seen at all, so sawBoth staying false is not merely
    // the result of polling too rarely.
    bool sawExtracting[2] = {false, false};
    bool sawBoth = false;
    ASSERT_TRUE(waitUntil([&] {
        bool extracting[2];
        bool done = true;
        for (int i = 0; i < 2; ++i) {
            double percent = 0;
            std::int64_t bytes = 0;
            const int status = GetDownloadStatus(handles[i], percent, bytes);
            extracting[i] = status == StatusExtracting;
            sawExtracting[i] = sawExtracting[i] || extracting[i];
            done = done && isFinal(status);
        }
        // Set if a single poll found both archives extracting at the same time.
        sawBoth = sawBoth || (extracting[0] && extracting[1]);
        return done;
    }, std::chrono::seconds(120)));
    EXPECT_TRUE(sawExtracting[0] || sawExtracting[1]);
    EXPECT_FALSE(sawBoth);
    // Both archives were still unpacked in full, one after the other.
    EXPECT_EQ(QFileInfo(directory + "two/b.bin").size(), zeros.size());
    EXPECT_EQ(QFileInfo(directory + "one/a.bin").size(), zeros.size());
}

TEST_F(Batch, CancellingAnArchiveWhileItIsUnpackedLetsTheBatchGoOn)
{
    // A small download that takes a while to unpack.
    const QByteArray zeros(32 * 1024 * 1024, '\0');
    // 8 entries of 32 MiB of zeros, 256 MiB to write out.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back({"big/" + QByteArray::number(i) + ".bin", zeros});
    ASSERT_TRUE(writeZip(servedPath("big.zip"), entries));
    const QByteArray next = randomBytes(30'000, 41);
    const QByteArray last = randomBytes(20'000, 42);
    ASSERT_TRUE(writeFile(servedPath("next.bin"), next));
    ASSERT_TRUE(writeFile(servedPath("last.bin"), last));
    startServer();

    const int archive = start(1, "big.zip", instructions({}, true));
    // The cancel waits until the status shows extraction under way.
    ASSERT_TRUE(waitUntil([&] { return statusOf(archive) == StatusExtracting; }, std::chrono::seconds(60)));
    EXPECT_EQ(CancelDownload(archive), 0);
    EXPECT_EQ(waitForAll({archive})[archive], StatusFinished);  // the page shows it as cancelled
    // The cancelled archive stays on disk.
    EXPECT_TRUE(QFileInfo::exists(directory + "big.zip"));

    // The batch follows the next file of its folder.
    const int following = start(2, "next.bin", instructions(md5Of(next)));
    // The folder's next file finishes, so the cancelled extraction does not block the batch.
    EXPECT_EQ(waitForAll({following})[following], StatusFinished);

    // Teardown returns, and a new engine works in the same folder.
    expectReturnsWithin("DestroyEngine", [] { DestroyEngine(); }, std::chrono::seconds(30));
    // The new engine works in the same folder after the teardown returned.
    ASSERT_TRUE(CreateEngine());
    const int after = start(3, "last.bin", instructions(md5Of(last)));
    EXPECT_EQ(waitForAll({after})[after], StatusFinished);
    EXPECT_EQ(readFile(directory + "last.bin"), last);
}

TEST_F(Batch, HostileArchivesAndFoldersFailWithoutTouchingAnythingOutside)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    // A relative path from the download folder to the outside one, used as an entry-name prefix to
    // climb out.
    const QString escape = QDir(directory).relativeFilePath(outside.path());
    ASSERT_TRUE(writeZip(servedPath("evil.zip"), {{"inside/ok.txt", "ok"},
                                                  {(escape + "/evil.txt").toUtf8(), "escaped"}}));
    // link is a symbolic-link entry, mode 0120777, whose data is the outside path; the entry after
    // it would write through it.
    ASSERT_TRUE(writeZip(servedPath("link.zip"), {{"link", outside.path().toUtf8(), 0120777},
                                                  {"link/evil.txt", "escaped"}}));
    ASSERT_TRUE(writeZip(servedPath("fine.zip"), {{"ok.txt", "fine"}}));
    startServer();
    // fine.zip itself is harmless, but its unpack folder lies outside the download folder.
    const std::vector<int> handles{start(1, "evil.zip", instructions({}, true)),
                                   start(2, "link.zip", instructions({}, true)),
                                   start(3, "fine.zip", instructions({}, true, outside.path() + "/sub/"))};
    auto statuses = waitForAll(handles);
    for (int handle : handles)
        EXPECT_EQ(statuses[handle], StatusExtractionFailed);
    // The outside folder stays empty after all three: nothing escaped through '..', through a
    // link, or through the unpack folder.
    EXPECT_EQ(entriesOf(outside.path()), QStringList{});
    // The archives stay; nothing of them was unpacked.
    EXPECT_TRUE(QFileInfo::exists(directory + "evil.zip"));
    EXPECT_FALSE(QFileInfo::exists(directory + "inside"));
    EXPECT_FALSE(QFileInfo::exists(directory + "link"));
}

TEST_F(Batch, AnArchiveUnpackedBeforeARestartIsNeitherDownloadedNorUnpackedAgain)
{
    ASSERT_TRUE(writeZip(servedPath("setup.zip"), {{"readme.txt", "as shipped"}}));
    const QByteArray archive = readFile(servedPath("setup.zip"));
    const QByteArray plain = randomBytes(20'000, 61);
    ASSERT_TRUE(writeFile(servedPath("plain.bin"), plain));
    startServer();
    // The same request is used again after the restart.
    const SFileRequest text = instructions(md5Of(archive), true);
    int handle = start(1, "setup.zip", text);
    ASSERT_EQ(waitForAll({handle})[handle], StatusFinished);
    QStringList extracted;
    ASSERT_TRUE(GetExtractedFiles(handle, extracted));
    // Unpacking deleted the archive.
    ASSERT_FALSE(QFileInfo::exists(directory + "setup.zip"));

    // Killed before the run's cleanup; the customer edits the unpacked file
    // and the mirror no longer has the archive.
    restartEngine();
    // The unpacked file is changed and the archive is removed from the server, so neither a new
    // unpack nor a new download could go unnoticed.
    ASSERT_TRUE(writeFile(directory + "readme.txt", "edited"));
    ASSERT_TRUE(QFile::remove(servedPath("setup.zip")));
    handle = start(1, "setup.zip", text);
    const int other = start(2, "plain.bin", instructions(md5Of(plain)));
    EXPECT_EQ(statusOf(handle), StatusFinished);  // at once
    // Waits on both; plain.bin goes through a normal download.
    EXPECT_EQ(waitForAll({handle, other})[other], StatusFinished);
    EXPECT_EQ(statusOf(handle), StatusFinished);
    EXPECT_EQ(GetHistoryCount(handle), 1);  // no new transfer session
    // Nothing was unpacked in this run, so no files are offered to start.
    EXPECT_FALSE(GetExtractedFiles(handle, extracted));
    // The edit survives, so nothing was unpacked over it.
    EXPECT_EQ(readFile(directory + "readme.txt"), "edited");
    EXPECT_DOUBLE_EQ(GetDirectoryProgress(directory), 100.0);

    // The end of the run still removes the records.
    EXPECT_EQ(DeleteDirectoryRecords(directory), 1);
    EXPECT_FALSE(HasDirectoryRecords(directory));
    // The records are gone; the unpacked file and the plain download remain.
    EXPECT_EQ(entriesOf(directory), (QStringList{"plain.bin", "readme.txt"}));
}

TEST_F(Batch, AnExtractionFolderBehindALinkIsNeverEntered)
{
    // A folder planted in the download folder leads to the user's home.
    QTemporaryDir home;
    ASSERT_TRUE(writeFile(home.filePath("README.txt"), "the user's own"));
    // Setup in the download folder is a link to the temporary home.
    ASSERT_TRUE(QFile::link(home.path(), directory + "Setup"));
    ASSERT_TRUE(writeZip(servedPath("one.zip"), {{"README.txt", "from the archive"}}));
    ASSERT_TRUE(writeZip(servedPath("two.zip"), {{"README.txt", "from the archive"}}));
    startServer();
    // One archive targets the linked folder itself, the other a folder below it.
    const std::vector<int> handles{start(1, "one.zip", instructions({}, true, directory + "Setup/")),
                                   start(2, "two.zip", instructions({}, true, directory + "Setup/Bin/"))};
    for (const auto& [handle, status] : waitForAll(handles))
        EXPECT_EQ(status, StatusExtractionFailed);
    // Home keeps only its own file, unchanged.
    EXPECT_EQ(entriesOf(home.path()), QStringList{"README.txt"});
    EXPECT_EQ(readFile(home.filePath("README.txt")), "the user's own");
    EXPECT_TRUE(QFileInfo::exists(directory + "one.zip"));
}

TEST_F(Batch, ArchiveEntriesNeverTakeTheNamesOfTheBatchsFiles)
{
    const QByteArray data = randomBytes(50'000, 62);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    // One entry each would replace the first file's record or its data.
    ASSERT_TRUE(writeZip(servedPath("record.zip"), {{"ok.txt", "ok"}, {"meta001.dat", "not a record"}}));
    // Data.Bin differs from data.bin only in case, yet it is still treated as the batch's file.
    ASSERT_TRUE(writeZip(servedPath("data.zip"), {{"ok.txt", "ok"}, {"Data.Bin", "not the data"}}));
    startServer();
    const std::vector<int> handles{start(1, "data.bin", instructions(md5Of(data))),
                                   start(2, "record.zip", instructions({}, true)),
                                   start(3, "data.zip", instructions({}, true))};
    auto statuses = waitForAll(handles);
    EXPECT_EQ(statuses[handles[0]], StatusFinished);
    EXPECT_EQ(statuses[handles[1]], StatusExtractionFailed);
    EXPECT_EQ(statuses[handles[2]], StatusExtractionFailed);
    // Neither archive wrote anything.
    EXPECT_EQ(entriesOf(directory), (QStringList{"data.bin", "data.zip", "meta001.dat", "meta002.dat", "meta003.dat",
                                                 "record.zip"}));
    EXPECT_EQ(readFile(directory + "data.bin"), data);
    // The first file's record is still one of the engine's records, not the archive's bytes.
    EXPECT_EQ(InspectRecordFile(directory, 1), RecordFileKind::Record);
}

TEST_F(Batch, AFileNamedLikeARecordThatIsNoneIsLeftAlone)
{
    const QByteArray notes = "the customer's own notes\n";
    // A user's file that merely has a record's name.
    ASSERT_TRUE(writeFile(directory + "meta001.dat", notes));
    const QByteArray data = randomBytes(30'000, 63);
    ASSERT_TRUE(writeFile(servedPath("data.bin"), data));
    startServer();
    EXPECT_FALSE(HasDirectoryRecords(directory));  // no earlier download here
    EXPECT_EQ(ForeignRecordFiles(directory), QStringList{"meta001.dat"});

    int refused = 0;
    // fileId 1 would use meta001.dat, so its start is refused rather than writing over the notes.
    EXPECT_FALSE(StartDownload(fileRequest(urlOf("data.bin"), 1, directory, "data.bin", instructions(md5Of(data))), refused));
    EXPECT_EQ(refused, StartRefusedForeignRecord);
    // Another file of the folder downloads; the pass does not wait for the notes.
    const int handle = start(2, "data.bin", instructions(md5Of(data)));
    EXPECT_EQ(waitForAll({handle})[handle], StatusFinished);
    EXPECT_EQ(ForeignRecordFiles(directory), QStringList{"meta001.dat"});
    // Removing the records returns 1 and leaves the foreign file in place.
    EXPECT_EQ(DeleteDirectoryRecords(directory), 1);
    EXPECT_EQ(entriesOf(directory), (QStringList{"data.bin", "meta001.dat"}));
    EXPECT_EQ(readFile(directory + "meta001.dat"), notes);

    // Without an engine the files alone tell.
    DestroyEngine();
    EXPECT_EQ(ForeignRecordFiles(directory), QStringList{"meta001.dat"});
    // Created again so the test ends with an engine, as it began.
    ASSERT_TRUE(CreateEngine());
}

TEST_F(Batch, EncryptedFileIsDecryptedAndItsCompleteRecordVerifiesLater)
{
    // The demo catalog's encrypted file, and its original for comparison.
    QTemporaryDir catalog;
    ASSERT_TRUE(catalog.isValid());
    // The demo server's script builds a catalog holding media.bin and the encrypted file served
    // for it.
    const auto made = dlm::test::runProcess("/usr/bin/python3",
        {dlm::test::sourcePath("tools/demo-server/dlm-demo-server"), "make-catalog", catalog.path()});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    server = std::make_unique<DemoServer>(QStringList{"--quiet", "--catalog", catalog.path()});
    ASSERT_TRUE(server->isRunning());
    // The encrypted file as a mirror serves it.
    const QString url = server->baseUrl() + "mirror3/demo/1/DemoStudio-Media.dat";
    const QString served = target.filePath("served.enc");
    // curl -sf fetches the raw bytes and fails on an HTTP error, so the digest below is of the
    // encrypted form.
    ASSERT_EQ(dlm::test::runProcess("/usr/bin/curl", {"-sf", "-o", served, url}).exitCode, 0);
    const QString servedDigest = md5Of(readFile(served));
    // Only the digest is kept; the fetched copy is removed from the download target.
    QFile::remove(served);
    QByteArray original = readFile(catalog.filePath("media.bin"));
    ASSERT_FALSE(original.isEmpty());

    // Each run starts fileId 2 as an encrypted file, waits for it, and restarts the engine, so the
    // next run meets only the record and the file.
    auto run = [&](const QString& digest) {
        int handle = 0;
        EXPECT_TRUE(StartDownload(fileRequest(url, 2, directory, "media.dat", instructions(digest, false, {}, true)), handle));
        const int status = waitForAll({handle})[handle];
        restartEngine();
        return status;
    };
    // The digest given is that of the encrypted bytes, not of the decrypted file.
    ASSERT_EQ(run(servedDigest), StatusFinished);
    QByteArray decrypted = readFile(directory + "media.dat");
    // Decryption leaves the zero padding in place, so the file may be longer than the original.
    ASSERT_GE(decrypted.size(), original.size());
    EXPECT_EQ(decrypted.left(original.size()), original);
    // Every byte past the original is zero.
    EXPECT_EQ(decrypted.mid(original.size()), QByteArray(decrypted.size() - original.size(), '\0'));

    // The record now holds the digest of every byte as received.
    EXPECT_EQ(run(servedDigest.toLower()), StatusFinished);
    // With the file and record in place, a digest that matches neither is rejected.
    EXPECT_EQ(run(md5Of("not it")), StatusDataRejected);
}

} // namespace
