// The transfer layer against the reference server: resume after drops at
// several points, whole-file answers, offset patterns, server errors,
// undecryptable data, pause, cancel and a transfer killed with SIGKILL.
#include "engine/HttpBodyReader.h"
#include "engine/InetDownloadHttp.h"
#include "engine/MetaFile.h"
#include "engine/SideTable.h"
#include "platform/HttpTransfer.h"

#include "BuildSettings.h"
#include "core/PathHelpers.h"
#include "tests/engine/ServedFiles.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimeZone>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

using namespace dlm::engine;
using namespace dlm::core;
using dlm::test::DemoServer;
using dlm::test::waitUntil;
using namespace std::chrono_literals;

using dlm::test::encryptSegments;
using dlm::test::md5Of;
using dlm::test::padded;
using dlm::test::readFile;
using dlm::test::randomBytes;

namespace {

// Fails the test when the file cannot be written.
void writeAll(const QString& path, const QByteArray& bytes)
{
    // An ASSERT failure here returns only from this helper, not from the calling test, so the test
    // goes on and later checks show what the missing file broke.
    ASSERT_TRUE(dlm::test::writeFile(path, bytes));
}

// Step at which save points fall in these tests: a body cut at 700000 bytes leaves 524288 stored,
// one cut at 1500000 leaves 1048576. The tests also treat it as the size of one cipher segment.
constexpr std::int64_t Segment = 524288;

// Hashes the whole of `data` and returns the saved MD5 state rather than a digest. A record stores
// this form, so comparing it with StoredMd5State shows that the record hashed exactly the bytes it
// claims.
Md5State stateAfter(const QByteArray& data)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.constData(), data.size());
    return Md5SaveState(context);
}

// The transfer set needs a listener. runTransfer learns of the end by polling the state and the
// task's event, so end notices are dropped.
class NullListener : public IInetDownloadListener {
public:
    void OnOperationEnded(IINetDownloadOperation*) override {}
};

// What one runTransfer call saw. errorCode and retryAfter start at -1 and taskResult at 0, so a
// value that was never read stays apart from a real result. delivered, tail and digest are set
// only by the completion callback.
struct Outcome {
    int taskResult = 0;
    int errorCode = -1;
    bool delivered = false;
    QByteArray tail;
    QString digest;
    std::int64_t total = 0;
    QString failure;
    int retryAfter = -1;
};

using During = std::function<void(CInetDownloadHttpFileOperationDecrypt*, CInetDownloadTransferSet&)>;

// Settings for one runTransfer call. `during` runs on the test thread after the operation is
// queued, while the transfer goes on, so a test can pause, resume or cancel it or watch its
// record. `mirrors` are further sources for the same file.
struct Options {
    bool encrypted = false;
    QString pattern;
    During during;
    bool pauseFirst = false;
    QStringList mirrors;
    bool digestExpected = false;  // the list gives the file's digest
};

// Options with only encryption set, for tests that need nothing else.
Options withEncryption(bool encrypted)
{
    Options options;
    options.encrypted = encrypted;
    return options;
}

// Options with only an offset pattern set. An empty pattern means a plain Range request.
Options withPattern(const QString& pattern)
{
    Options options;
    options.pattern = pattern;
    return options;
}

// Runs one transfer on its own transfer set over `store`. It creates or finds the record, gives a
// new record the path dwl<id>.tmp, adds and configures the operation, installs the completion
// callback, queues it and waits for the end. A second call with a new store but the same dir and
// id acts like a program restart that reads the record back from disk. On any failure to get an
// operation it reports the test failure and returns an empty Outcome.
Outcome runTransfer(CMetaRecordStore& store, const QString& url, const QString& dir, int id,
                    const Options& options = {})
{
    Outcome outcome;
    NullListener listener;
    CInetDownloadTransferSet transfers(&listener, &store);
    SMetaRecord* record = store.GetOrCreate(dir, id);
    // Keeps a temporary path an earlier run stored, so a resume writes into the same file. Only a
    // record without one gets dir + "dwl<id>.tmp", e.g. "dwl20.tmp" for id 20.
    if (record->TemporaryPath().isEmpty())
        record->SetTemporaryPath(dir + QString("dwl%1.tmp").arg(id));
    auto* operation = transfers.AddTransfer(url, id, dir, {});
    if (!operation) {
        ADD_FAILURE() << "no operation";
        return outcome;
    }
    if (options.encrypted)
        operation->SetCodec(dlm::settings::CodecPassword, dlm::settings::CodecIv);
    operation->SetOffsetPattern(options.pattern);
    operation->SetMirrors(options.mirrors);
    operation->SetDigestExpected(options.digestExpected);
    // The callback fills `outcome` while the test thread reads it at the end. The lock orders the
    // two so the copy never sees a half-written tail.
    std::mutex lock;
    operation->SetCompletionCallback([&](const QString& directory, int fileId, const std::uint8_t* tail,
                                         std::int64_t length, const QString& digest,
                                         const dlm::engine::Md5State*) {
        std::lock_guard guard(lock);
        EXPECT_EQ(directory, dlm::core::WithTrailingSeparator(dir));
        EXPECT_EQ(fileId, id);
        // The tail is handed over before the operation says it has ended.
        EXPECT_NE(operation->GetState(), OperationFinished);
        outcome.delivered = true;
        outcome.tail = QByteArray(reinterpret_cast<const char*>(tail), qsizetype(length));
        outcome.digest = digest;
    });
    // Paused before it is queued, so the pause takes hold while the operation is still connecting.
    if (options.pauseFirst)
        operation->Pause();
    // Task and event are taken before queuing. A cancel can leave the operation without a task
    // (GetTask returns null), and the event must still be waitable then.
    CInetDownloadHttpFileTask* task = operation->GetTask();
    const ManualEvent finished = task->FinishedEvent();
    // One operation queued, so the set is expected to report a count of 1.
    EXPECT_EQ(transfers.QueueTransfer(operation), 1);
    if (options.during)
        options.during(operation, transfers);
    // Either sign of the end counts. The second wait below then makes sure the task has really
    // finished before its result is read.
    EXPECT_TRUE(waitUntil([&] { return operation->GetState() == OperationFinished || finished.isSet(); }, 120s));
    EXPECT_TRUE(finished.wait(60000));
    // Only while the operation still holds its task is the result read. After a cancel taskResult
    // stays 0.
    if (operation->GetTask())
        outcome.taskResult = task->GetResult();
    outcome.errorCode = operation->GetErrorCode();
    outcome.total = operation->GetTotalSize();
    outcome.failure = operation->GetFailure().message;
    outcome.retryAfter = operation->GetRetryAfterSeconds();
    // Held while `outcome` is copied into the return value, so a callback still running cannot
    // change it mid-copy.
    std::lock_guard guard(lock);
    return outcome;
}

// Rebuilds the file a completed transfer stands for. The temporary file holds all but the tail,
// which was handed over in memory. The file is cut to total minus the tail length, then the tail
// is appended. For example, total 100 with a 30-byte tail takes the first 70 bytes on disk, then
// the tail.
QByteArray assembled(const QString& path, const Outcome& outcome)
{
    QByteArray file = readFile(path);
    file.truncate(outcome.total - outcome.tail.size());
    return file + outcome.tail;
}

// Where the last save point lies when the body stops after `received` bytes.
std::int64_t expectedSavePoint(std::int64_t total, std::int64_t received)
{
    // tailStart becomes the first multiple of 4096 from which fewer than `capacity` bytes remain
    // to the end; nothing at or after it is stored as a save point.
    const std::int64_t capacity = CInetDownloadHttpFileOperationDecrypt::TailCapacityFor(total);
    std::int64_t tailStart = 0;
    while (total - tailStart >= capacity)
        tailStart += 4096;
    // Save points are multiples of Segment no greater than `received` or tailStart. With received
    // 100000 the loop never runs and the point is 0; with 1060965 received in a large enough file
    // it is 1048576.
    std::int64_t point = 0;
    for (std::int64_t m = Segment; m <= received && m <= tailStart; m += Segment)
        point = m;
    return point;
}

// Fixture whose served directory and three files are built once for the suite and shared by every
// server a test starts. Each test gets its own empty target directory, so records and temporary
// files never carry over between tests. odd.bin is 1001 bytes, one byte past a whole number of
// 8-byte blocks.
class TransferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        served = std::make_unique<QTemporaryDir>();
        plain = randomBytes(3 * 1048576 + 12345, 1);
        secret = randomBytes(5 * Segment / 2 + 3001, 2);
        encrypted = encryptSegments(secret);
        writeAll(served->path() + "/plain.bin", plain);
        writeAll(served->path() + "/enc.bin", encrypted);
        writeAll(served->path() + "/odd.bin", randomBytes(1001, 3));
    }
    static void TearDownTestSuite() { served.reset(); }

    // Builds a server command line over the shared files. Each fault becomes its own "--fault"
    // pair, and "--quiet" is included; tests that count requests remove it so the server logs each
    // GET.
    QStringList serverArguments(const QStringList& faults = {}) const
    {
        QStringList arguments{"--files", served->path(), "--quiet"};
        for (const QString& fault : faults)
            arguments << "--fault" << fault;
        return arguments;
    }
    // Ends in a separator because paths are built by appending, as in dir() + "dwl1.tmp". The
    // completion callback checks the directory against this form too.
    QString dir() const { return target.path() + "/"; }

    // Static so it outlives single tests. TearDownTestSuite deletes it and everything tests wrote
    // into it.
    static std::unique_ptr<QTemporaryDir> served;
    static QByteArray plain, secret, encrypted;
    QTemporaryDir target;
};

std::unique_ptr<QTemporaryDir> TransferTest::served;
QByteArray TransferTest::plain, TransferTest::secret, TransferTest::encrypted;

} // namespace

// Each drop point is tried on the plain and the encrypted file. A first run stops there, then a
// fresh store resumes against a server that does not drop. Ids go up per run so every run has its
// own record and temporary file.
TEST_F(TransferTest, ResumesAfterDropsAtSeveralPointsWithIdenticalBytesAndDigest)
{
    const QByteArray paddedSecret = padded(secret);
    struct Kind {
        const char* name;
        const QByteArray& served;
        const QByteArray& expected;
        bool encrypted;
    } kinds[] = {{"plain.bin", plain, plain, false}, {"enc.bin", encrypted, paddedSecret, true}};

    // Before the first save point, exactly at one, between two (not a whole
    // cipher block), and inside the held-back tail.
    const std::int64_t drops[] = {100000, Segment, 2 * Segment + 3 * 4096 + 101, -6000};
    // The server that never drops serves every second run, for all drop points.
    int id = 1;
    DemoServer server(serverArguments());
    // Both dropping servers are started per drop point, since a negative drop names a different
    // absolute offset in each file.
    for (std::int64_t drop : drops) {
        // A negative drop counts from the end; the tail region differs per file.
        DemoServer dropping(serverArguments({QString("drop-after:%1").arg(drop < 0 ? plain.size() + drop : drop)}));
        DemoServer droppingEncrypted(serverArguments({QString("drop-after:%1").arg(drop < 0 ? encrypted.size() + drop : drop)}));
        // Without both servers running, every later check in the loop would only fail for the
        // wrong reason.
        ASSERT_TRUE(dropping.isRunning() && droppingEncrypted.isRunning());
        for (const Kind& kind : kinds) {
            const std::int64_t total = kind.served.size();
            // For a negative drop, e.g. -6000, `at` is total - 6000: inside the tail held back for
            // small remainders.
            const std::int64_t at = drop < 0 ? total + drop : drop;
            SCOPED_TRACE(std::string(kind.name) + " dropped at " + std::to_string(at));
            const DemoServer& dropper = kind.encrypted ? droppingEncrypted : dropping;
            const QString file = QString("files/%1").arg(kind.name);
            {
                CMetaRecordStore store;
                const Outcome first = runTransfer(store, dropper.baseUrl() + file, dir(), id,
                                                  withEncryption(kind.encrypted));
                // An encrypted body cut off in the middle of an 8-byte block cannot be decrypted
                // to its end, so it is a broken transfer; a cut on a block boundary is only
                // incomplete. The drop at 2*Segment + 3*4096 + 101 = 1060965 leaves 5 over a
                // multiple of 8, so only the plain file counts as incomplete there.
                const bool wholeBlocks = at % 8 == 0;
                EXPECT_EQ(first.errorCode, !kind.encrypted || wholeBlocks ? OperationIncomplete
                                                                          : OperationTransferBroken);
            }
            // Before the first save point nothing is written yet.
            SMetaRecord onDisk(dir(), id);
            // The offset the record must hold on disk. For 100000 it is 0, for Segment it is
            // Segment itself, and for 1060965 it is 2*Segment.
            const std::int64_t saved = expectedSavePoint(total, at);
            // Load succeeds only when a save point was reached, since nothing was written before
            // the first.
            EXPECT_EQ(onDisk.Load(), saved > 0);
            EXPECT_EQ(onDisk.StoredOffset(), saved);
            if (saved > 0) {
                EXPECT_EQ(onDisk.TotalSize(), total);
                // The stored digest state must cover exactly the served bytes up to the save
                // point. For the encrypted file these are ciphertext, not the decrypted output.
                EXPECT_EQ(onDisk.StoredMd5State(), stateAfter(kind.served.left(saved)));
            }

            CMetaRecordStore restarted;  // as after a program restart
            const Outcome second = runTransfer(restarted, server.baseUrl() + file, dir(), id,
                                               withEncryption(kind.encrypted));
            EXPECT_EQ(second.errorCode, OperationNoError);
            EXPECT_EQ(second.taskResult, StepSuccess);
            ASSERT_TRUE(second.delivered);
            // The digest is over what the server sent, so for enc.bin it is compared with the
            // encrypted bytes.
            EXPECT_EQ(second.digest, md5Of(kind.served));
            // For encrypted downloads the file holds the decrypted data padded to its blocks,
            // hence the comparison with paddedSecret.
            EXPECT_TRUE(assembled(restarted.Find(dir(), id)->TemporaryPath(), second) == kind.expected);
            const auto sessions = restarted.Find(dir(), id)->Sessions();
            // A resumed transfer adds a second session that starts at the save point; with nothing
            // saved the one session starts from zero.
            ASSERT_EQ(sessions.size(), saved > 0 ? 2u : 1u);
            EXPECT_EQ(sessions.back().startOffset, saved);
            ++id;
        }
    }
}

// Each case cuts a first run at 700000 bytes and then completes it with a second. Whether the
// resume uses Range or an offset pattern, and whether the server honours it or answers with the
// whole file, the second session starts at the stored segment.
TEST_F(TransferTest, WholeFileAnswersRestartAndOffsetPatternsResume)
{
    struct Case {
        const char* what;
        QStringList faults;
        QString pattern;
        std::int64_t secondStart;  // stored offset the second session starts from
    } cases[] = {
        {"Range answered with 200", {"ignore-range"}, "", Segment},
        {"offset pattern", {}, "?offset=%s", Segment},
        {"pattern taken literally", {}, "?offset=%s&x=%d%n%s", Segment},
        {"pattern answered with the whole file", {"ignore-range"}, "?offset=%s", Segment},
    };
    // Ids 20 and up keep these records apart from those of other tests in the same target
    // directory.
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both servers get the case's faults. Only the first also drops, so the second run always
        // meets the same server behaviour without the cut.
        DemoServer dropping(serverArguments(c.faults + QStringList{"drop-after:700000"}));
        DemoServer server(serverArguments(c.faults));
        {
            CMetaRecordStore store;
            // The first run's outcome is not checked; only the record it leaves on disk matters.
            runTransfer(store, dropping.baseUrl() + "files/plain.bin", dir(), id, withPattern(c.pattern));
        }
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, server.baseUrl() + "files/plain.bin", dir(), id,
                                            withPattern(c.pattern));
        EXPECT_EQ(outcome.errorCode, OperationNoError);
        EXPECT_EQ(outcome.digest, md5Of(plain));
        EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == plain);
        // at(1) is the second session, the one the resume opened.
        EXPECT_EQ(store.Find(dir(), id)->Sessions().at(1).startOffset, c.secondStart);
        ++id;
    }
}

// Records are written by hand with a temporary file, a total and a digest state, then a run
// against the current plain.bin must still produce exactly that file. Cases differ in how the
// record and the file on disk disagree with the server's file; only the Not Modified case may go
// on at the claimed offset.
TEST_F(TransferTest, ARecordAnEarlierRunLeftEndsInTheServersFileWhateverItClaims)
{
    // Each record claims one cipher segment with the digest state of `claimed`.
    const QByteArray older = randomBytes(plain.size() + 8192, 9);
    struct Case {
        const char* what;
        int id;
        QByteArray claimed;
        std::int64_t total;
        QByteArray onDisk;  // what its temporary file holds
        QStringList faults;
        bool resumed;       // the new session goes on at the claimed offset
    } cases[] = {
        // Consistent offset and digest state, of a version the mirror no
        // longer has: never spliced onto the new file.
        {"an older, larger version of the file", 30, older.left(Segment), older.size(), older.left(Segment), {},
         false},
        {"an offset beyond the local file restarts from zero", 61, plain.left(Segment), plain.size(),
         QByteArray(100, 'x'), {}, false},
        // The right first bytes, fewer than claimed: going on at the offset
        // would leave a hole the record's digest state knows nothing of.
        {"fewer bytes on disk than the offset claims", 63, plain.left(Segment), plain.size(),
         plain.left(Segment - 4096), {}, false},
        // Changed between two runs inside what the record hashed: the
        // digest carried on from its state would vouch for bytes not on disk.
        {"bytes on disk changed inside the hashed prefix", 64, plain.left(Segment), plain.size(),
         plain.left(Segment).replace(100000, 16, QByteArray(16, '\x5a')), {}, false},
        // The mirror's file is dated before the date resume requests carry.
        {"a resume answered Not Modified is asked again without the date", 62, plain.left(Segment), plain.size(),
         plain.left(Segment), {"not-modified"}, true},
    };
    // Servers are keyed by their fault list, so cases with equal faults share one. This is sound
    // because none of these servers drops.
    std::map<QStringList, std::unique_ptr<DemoServer>> servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString temporary = dir() + QString("dwl%1.tmp").arg(c.id);
        // Writes the record as an earlier run would have: path, file contents, total, one session
        // from an old address and progress at the claimed size with the matching state.
        SMetaRecord writer(dir(), c.id);
        writer.SetTemporaryPath(temporary);
        writeAll(temporary, c.onDisk);
        writer.SetTotal(c.total);
        writer.AddSession("http://old/", 0);
        const Md5State state = stateAfter(c.claimed);
        // Claims `claimed.size()` bytes done and hashed, whatever the temporary file really holds.
        writer.SetProgress(c.claimed.size(), &state, MetaStatusProgress);

        // operator[] creates an empty slot for a new fault list, filled on first use.
        std::unique_ptr<DemoServer>& server = servers[c.faults];
        if (!server)
            server = std::make_unique<DemoServer>(serverArguments(c.faults));
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, server->baseUrl() + "files/plain.bin", dir(), c.id);
        EXPECT_EQ(outcome.errorCode, OperationNoError);
        EXPECT_EQ(outcome.total, plain.size());
        EXPECT_EQ(outcome.digest, md5Of(plain));
        EXPECT_TRUE(assembled(temporary, outcome) == plain);
        // Only the Not Modified case checks its sessions. The others may start over, and the bytes
        // checks above already prove the result.
        if (c.resumed) {
            const std::vector<SMetaSessionEntry> sessions = store.Find(dir(), c.id)->Sessions();
            ASSERT_EQ(sessions.size(), 2u);
            EXPECT_EQ(sessions.back().startOffset, Segment);  // resumed, not started over
        }
    }
}

// A first run stops after one segment; between runs the served file is replaced by other bytes of
// the same size with a later date, or left alone. The second run must produce exactly the current
// version and make the stated number of requests.
TEST_F(TransferTest, AFileChangedOnItsServerBetweenRunsStartsOverInsteadOfBeingSpliced)
{
    struct Case {
        const char* what;
        QStringList faults;
        QString pattern;
        bool changed;
        bool dropTable;        // as a record written before side tables
        int secondRequests;    // what the second run asks the server for
    } cases[] = {
        // The server sees the old version named in If-Range and sends the new one whole.
        {"Range with If-Range", {}, "", true, false, 1},
        // The rest of the new version is refused by its validators and asked for again.
        {"server ignoring If-Range", {"ignore-if-range"}, "", true, false, 2},
        {"offset pattern", {}, "?offset=%s", true, false, 2},
        // Unchanged files resume, with or without a side table.
        {"unchanged", {}, "", false, false, 1},
        {"record without a side table", {}, "", false, true, 1},
    };
    // Ids 34 and up, one per case, each with its own served file name.
    int id = 34;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString("changing%1.bin").arg(id);
        // Each case serves its own file so a changed version never reaches another case.
        const QString served = TransferTest::served->filePath(name);
        const QByteArray before = randomBytes(plain.size(), 100 + id);
        // Same size, so only validators or content can show the change, not the total.
        const QByteArray after = randomBytes(plain.size(), 200 + id);  // the same size
        writeAll(served, before);
        // One server for both runs: validators belong to a source's address.
        QStringList arguments = serverArguments(c.faults + QStringList{"drop-once:700000"});
        arguments.removeAll("--quiet");  // its request log counts the requests
        DemoServer server(arguments);
        const QString url = server.baseUrl() + "files/" + name;
        {
            CMetaRecordStore store;
            runTransfer(store, url, dir(), id, withPattern(c.pattern));
        }
        ASSERT_EQ(SMetaRecord(dir(), id).Load(), true);
        // The side table must exist before a case may remove it to look like an older record.
        ASSERT_TRUE(QFile::exists(SideTablePath(dir(), id)));
        if (c.dropTable)
            QFile::remove(SideTablePath(dir(), id));
        if (c.changed) {
            writeAll(served, after);
            QFile file(served);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            // An hour ahead, so the new file's date differs from the one the first run stored even
            // within the same second.
            file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(3600), QFileDevice::FileModificationTime);
        }
        const QByteArray expected = c.changed ? after : before;

        // Counts the GET lines the server logged for this file. Only the difference from
        // firstRequests belongs to the second run.
        const auto requests = [&] { return server.standardError().count("GET /files/" + name); };
        const qsizetype firstRequests = requests();
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, url, dir(), id, withPattern(c.pattern));
        EXPECT_EQ(outcome.errorCode, OperationNoError);
        EXPECT_EQ(outcome.digest, md5Of(expected));
        EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == expected);
        // Even a changed file records its second session as starting at Segment; the bytes checks
        // above show that nothing old was kept.
        EXPECT_EQ(store.Find(dir(), id)->Sessions().at(1).startOffset, Segment);
        // The count settles once the server has logged every request. A value above secondRequests
        // means needless asking, one below means the change went unseen.
        EXPECT_TRUE(waitUntil([&] { return requests() - firstRequests == c.secondRequests; }, 10s))
            << server.standardError().toStdString();
        ++id;
    }
}

// Within one run with one store, each transfer the server cuts at 1.5 MB leaves 2*Segment =
// 1048576 bytes stored, since 3*Segment = 1572864 is past the cut. The faults leave a resume
// without any validator that could prove the version. With an expected digest the run goes on at
// once; without one it starts over once before it goes on.
TEST_F(TransferTest, AResumeAnsweredWithoutValidatorsGoesOnWhereADigestWillJudgeIt)
{
    // The server sends Last-Modified only with its whole-file answers, which
    // break off every 1.5 MB; its 206 answers If-Range without validators.
    const QStringList faults{"no-etag", "bare-206", "drop-whole:1500000"};
    struct Case {
        const char* what;
        bool digestExpected;
        int transfers;  // until the file is complete, within one run
    } cases[] = {
        {"with a digest it goes on at once", true, 2},
        {"without one it starts over once a run, then goes on", false, 3},
    };
    DemoServer server(serverArguments(faults));
    int id = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        options.digestExpected = c.digestExpected;
        CMetaRecordStore store;  // one run
        const QString url = server.baseUrl() + "files/plain.bin";
        Outcome outcome;
        // Transfers are repeated on the same store as a caller retrying within one run would. Each
        // but the last must end incomplete.
        for (int transfer = 1; transfer <= c.transfers; ++transfer) {
            outcome = runTransfer(store, url, dir(), id, options);
            EXPECT_EQ(outcome.errorCode, transfer < c.transfers ? OperationIncomplete : OperationNoError)
                << "transfer " << transfer << ": " << outcome.failure.toStdString();
        }
        EXPECT_EQ(outcome.digest, md5Of(plain));
        EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == plain);
        // The last session starting at the stored offset shows the file was completed by going on,
        // not by starting over.
        EXPECT_EQ(store.Find(dir(), id)->Sessions().back().startOffset, 2 * Segment);  // went on, not over
        ++id;
    }
}

// The first run is cut after one segment and stores validators for its address. A second run must
// then resume from Segment and finish.
TEST_F(TransferTest, AServersValidatorWithControlCharactersIsNeverKept)
{
    // Sent back in If-Range, the ETag's control characters would end the
    // header line; the date is kept and used alone.
    DemoServer dropping(serverArguments({"control-etag", "drop-once:700000"}));
    const QString url = dropping.baseUrl() + "files/plain.bin";
    const int id = 115;
    {
        CMetaRecordStore store;
        EXPECT_EQ(runTransfer(store, url, dir(), id).errorCode, OperationIncomplete);
    }
    SMetaRecord stored(dir(), id);
    ASSERT_TRUE(stored.Load());
    // Validators are kept per source address, so they are looked up by the URL the first run used.
    const std::optional<SSourceValidators> kept = stored.SourceValidators(url);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->etag.isEmpty()) << kept->etag.toStdString();
    EXPECT_FALSE(kept->lastModified.isEmpty());

    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, url, dir(), id);
    EXPECT_EQ(outcome.errorCode, OperationNoError);
    EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == plain);
    EXPECT_EQ(store.Find(dir(), id)->Sessions().back().startOffset, Segment);
}

namespace {

// An environment variable set for the scope of a test.
class ScopedEnvironment {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the string
    // literals used here do. Copies are deleted so no second destructor unsets the variable early.
    ScopedEnvironment(const char* name, const QByteArray& value) : m_name(name) { qputenv(name, value); }
    ~ScopedEnvironment() { qunsetenv(m_name); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
};

} // namespace

// With DLM_MIN_SEGMENT_BYTES at 1 MiB and the server at 2 MB/s, a file of 8 MiB is expected to be
// fetched with four requests. One more is allowed when a range is taken up again after a break,
// and one beyond that for a late split.
TEST_F(TransferTest, LargeFilesComeOverSeveralConnectionsInFileOrder)
{
    // Ranges of at least 1 MiB: a file of 8 MiB at 2 MB/s a connection
    // would take four seconds, so the rest is split over four connections.
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    // Sizes a few thousand bytes past a whole number of MiB, so the last range ends off any
    // segment boundary.
    const QByteArray big = randomBytes(8 * 1048576 + 4321, 40);
    const QByteArray bigSecret = randomBytes(8 * 1048576 + 3001, 41);
    const QByteArray bigEncrypted = encryptSegments(bigSecret);
    writeAll(served->filePath("big.bin"), big);
    writeAll(served->filePath("bigenc.bin"), bigEncrypted);
    const QByteArray paddedSecret = padded(bigSecret);
    struct Case {
        const char* what;
        const char* file;
        bool encrypted;
        QStringList faults;
        int requests;  // one per connection, and one more for a range taken up again
        QString pattern;
    } cases[] = {
        {"plain", "big.bin", false, {}, 4, {}},
        {"encrypted", "bigenc.bin", true, {}, 4, {}},
        // One connection breaks off: its range goes on over another.
        {"plain, a connection breaks", "big.bin", false, {"drop-range-once:300000"}, 5, {}},
        {"encrypted, a connection breaks", "bigenc.bin", true, {"drop-range-once:300001"}, 5, {}},
        // Each range asks for the rest by the offset and is closed at its end.
        {"encrypted, offset pattern", "bigenc.bin", true, {}, 4, "?offset=%s"},
    };
    int id = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand without "--quiet", so the server logs each request. The immediately called
        // lambda turns the case's faults into "--fault" pairs.
        DemoServer server(QStringList{"--files", served->path(), "--fault", "rate:2000000"} + [&] {
            QStringList faults;
            for (const QString& fault : c.faults)
                faults << "--fault" << fault;
            return faults;
        }());
        const QByteArray& servedBytes = c.encrypted ? bigEncrypted : big;
        CMetaRecordStore store;
        Options options = withEncryption(c.encrypted);
        options.pattern = c.pattern;
        const Outcome outcome = runTransfer(store, server.baseUrl() + "files/" + c.file, dir(), id, options);
        EXPECT_EQ(outcome.errorCode, OperationNoError);
        EXPECT_EQ(outcome.total, servedBytes.size());
        EXPECT_EQ(outcome.digest, md5Of(servedBytes));
        // The decrypted result is the padded secret; a plain file must come out byte for byte.
        EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == (c.encrypted ? paddedSecret : big));
        const auto requests = [&] { return int(server.standardError().count(QString("GET /files/") + c.file)); };
        // First waits until at least the expected number of requests is logged; then the upper
        // bound allows one spare split.
        EXPECT_TRUE(waitUntil([&] { return requests() >= c.requests; }, 10s)) << server.standardError().toStdString();
        // On a loaded machine a connection may finish its range late enough
        // for one more split of the slowest range.
        EXPECT_LE(requests(), c.requests + 1) << server.standardError().toStdString();
        ++id;
    }
}

// A first run with one connection per host is cut at 1.5 MB and leaves 2*Segment stored. Removing
// the side table makes its record look like one with only a contiguous prefix. The second run must
// go on from that prefix and still split the rest over four connections.
TEST_F(TransferTest, ARecordOfTheContiguousPrefixResumesWithSegments)
{
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    const QByteArray big = randomBytes(9 * 1048576 + 4321, 42);
    writeAll(served->filePath("resumed.bin"), big);
    QStringList arguments = serverArguments({"drop-once:1500000", "rate:2000000"});
    arguments.removeAll("--quiet");  // its request log counts the requests
    DemoServer server(arguments);
    const QString url = server.baseUrl() + "files/resumed.bin";
    {
        // Without segments, as a record written before them.
        ScopedEnvironment one("DLM_CONNECTIONS_PER_HOST", "1");
        CMetaRecordStore store;
        EXPECT_EQ(runTransfer(store, url, dir(), 70).errorCode, OperationIncomplete);
    }
    // 1048576, the last save point below the 1500000-byte cut.
    const std::int64_t saved = 2 * Segment;
    SMetaRecord stored(dir(), 70);
    ASSERT_TRUE(stored.Load());
    ASSERT_EQ(stored.StoredOffset(), saved);
    // Without the side table only the stored offset and digest state describe what is on disk.
    QFile::remove(SideTablePath(dir(), 70));

    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, url, dir(), 70);
    EXPECT_EQ(outcome.errorCode, OperationNoError);
    EXPECT_EQ(outcome.digest, md5Of(big));
    EXPECT_TRUE(assembled(store.Find(dir(), 70)->TemporaryPath(), outcome) == big);
    EXPECT_EQ(store.Find(dir(), 70)->Sessions().at(1).startOffset, saved);
    // The rest over four connections, after the first run's one.
    EXPECT_TRUE(waitUntil([&] { return server.standardError().count("GET /files/resumed.bin") == 5; }, 10s))
        << server.standardError().toStdString();
}

// A first run is cancelled once each of its three ranges has data on disk. The second run must ask
// each range again from where it reached to its end, for the plain file and for the encrypted one.
TEST_F(TransferTest, RangesOnDiskBeyondThePrefixGoOnWhereTheyEnded)
{
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    const QByteArray big = randomBytes(8 * 1048576 + 4321, 44);
    const QByteArray bigSecret = randomBytes(8 * 1048576 + 3001, 45);
    const QByteArray bigEncrypted = encryptSegments(bigSecret);
    writeAll(served->filePath("stopped.bin"), big);
    writeAll(served->filePath("stoppedenc.bin"), bigEncrypted);
    struct Case {
        const char* file;
        bool encrypted;
        QByteArray expected;
    } cases[] = {{"stopped.bin", false, big},
                 {"stoppedenc.bin", true, padded(bigSecret)}};
    int id = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // 1 MB/s keeps the first run slow enough to be caught with every range started but none
        // finished.
        QStringList arguments = serverArguments({"rate:1000000"});
        // The log lines name the byte ranges asked for, which the checks below search.
        arguments.removeAll("--quiet");  // its request log names the ranges asked for
        DemoServer server(arguments);
        const QString url = server.baseUrl() + "files/" + c.file;
        std::vector<SSideRange> ranges;
        {
            // Stopped once every range has a cipher segment on disk.
            Options options = withEncryption(c.encrypted);
            // Polls the in-memory record until there are three ranges, each with reached past
            // begin, then cancels. `ranges` keeps the last list seen, for the size check after the
            // run.
            options.during = [&](CInetDownloadHttpFileOperationDecrypt* operation, CInetDownloadTransferSet& transfers) {
                EXPECT_TRUE(waitUntil([&] {
                    ranges = operation->GetRecord()->Ranges();
                    return ranges.size() == 3
                        && std::all_of(ranges.begin(), ranges.end(), [](const SSideRange& r) { return r.reached > r.begin; });
                }, 30s));
                // Cancel with 1, the count of transfers the tests elsewhere expect this call to
                // return.
                transfers.CancelTransfer(operation, 1);
            };
            CMetaRecordStore store;
            runTransfer(store, url, dir(), id, options);
        }
        ASSERT_EQ(ranges.size(), 3u);
        // What the side table holds on disk is what a new run goes on from.
        SMetaRecord stored(dir(), id);
        ASSERT_TRUE(stored.Load());
        // Replaces the in-memory view with what was read back from disk, since only that decides
        // the next run.
        ranges = stored.Ranges();
        ASSERT_EQ(ranges.size(), 3u);
        // Lines logged so far belong to the first run; the second run's lines are those after this
        // count.
        const qsizetype before = server.standardError().count('\n');

        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, url, dir(), id, withEncryption(c.encrypted));
        EXPECT_EQ(outcome.errorCode, OperationNoError);
        EXPECT_EQ(outcome.digest, md5Of(c.encrypted ? bigEncrypted : big));
        EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == c.expected);
        const QString second = server.standardError().split('\n').mid(before).join('\n');
        for (const SSideRange& range : ranges) {
            SCOPED_TRACE("range from " + std::to_string(range.begin) + " on disk up to " + std::to_string(range.reached));
            EXPECT_GT(range.reached, range.begin);
            // end is one past the last byte of a range, so a request for the rest reads
            // "range=bytes=<reached>-<end - 1>".
            EXPECT_TRUE(second.contains(QString("range=bytes=%1-%2").arg(range.reached).arg(range.end - 1)))
                << second.toStdString();
        }
        ++id;
    }
}

// A first run is cancelled with three ranges started. Then the middle range is marked complete in
// the side table and its bytes are written into the temporary file. The second run must not ask
// for any part of it again and must go on with the last range from where it reached.
TEST_F(TransferTest, ARangeCompletedBeforeARestartIsNotAskedForAgain)
{
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    const QByteArray big = randomBytes(8 * 1048576 + 4321, 46);
    writeAll(served->filePath("halfdone.bin"), big);
    QStringList arguments = serverArguments({"rate:1000000"});
    arguments.removeAll("--quiet");  // its request log names the ranges asked for
    DemoServer server(arguments);
    const QString url = server.baseUrl() + "files/halfdone.bin";
    const int id = 95;
    {
        Options options;
        options.during = [&](CInetDownloadHttpFileOperationDecrypt* operation, CInetDownloadTransferSet& transfers) {
            EXPECT_TRUE(waitUntil([&] { return operation->GetRecord()->Ranges().size() == 3; }, 30s));
            transfers.CancelTransfer(operation, 1);
        };
        CMetaRecordStore store;
        runTransfer(store, url, dir(), id, options);
    }
    // The middle range as if it had been completed before the stop.
    SMetaRecord stored(dir(), id);
    ASSERT_TRUE(stored.Load());
    // Read with the id and the file's size, the values Write below uses too.
    auto table = CSideTable::Read(SideTablePath(dir(), id), id, big.size());
    ASSERT_TRUE(table.has_value());
    std::vector<SSideRange> ranges = table->Ranges();
    ASSERT_EQ(ranges.size(), 3u);
    // Sorted by start so index 1 is the middle range, whatever order the table keeps.
    std::sort(ranges.begin(), ranges.end(), [](const SSideRange& a, const SSideRange& b) { return a.begin < b.begin; });
    SSideRange middle = ranges[1];
    middle.reached = middle.end;
    // Marks the middle range as reached to its end, so the table claims it complete.
    table->SetRange(middle);
    {
        QFile file(stored.TemporaryPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(middle.begin));
        // The bytes must be on disk as well, or the finished file would not match big.
        ASSERT_EQ(file.write(big.mid(middle.begin, middle.end - middle.begin)), middle.end - middle.begin);
    }
    ASSERT_TRUE(table->Write(SideTablePath(dir(), id), id, big.size()));
    const qsizetype before = server.standardError().count('\n');

    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, url, dir(), id);
    EXPECT_EQ(outcome.errorCode, OperationNoError);
    EXPECT_EQ(outcome.digest, md5Of(big));
    EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == big);
    const QString second = server.standardError().split('\n').mid(before).join('\n');
    // Nothing of the middle range is asked for: no range ends where it ends.
    EXPECT_FALSE(second.contains(QRegularExpression(QString("range=bytes=[0-9]+-%1$").arg(middle.end - 1),
                                                    QRegularExpression::MultilineOption)))
        << second.toStdString();
    // The last range is taken up again from the offset the table stored for it.
    EXPECT_TRUE(second.contains(QString("range=bytes=%1-").arg(ranges[2].reached))) << second.toStdString();
}

// The ranges a log line asked for, as (first, last) byte pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> rangesAsked(const QString& log, const QString& file)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    const QRegularExpression line("GET /files/" + QRegularExpression::escape(file) + ".* range=bytes=([0-9]+)-([0-9]+)");
    for (auto match = line.globalMatch(log); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        ranges.emplace_back(found.captured(1).toLongLong(), found.captured(2).toLongLong());
    }
    return ranges;
}

// Two servers serve the right file and a third serves a shorter one with other bytes, with two
// connections per host. The file must come out right and the mirror must bring bytes of its own.
TEST_F(TransferTest, RangesComeFromEverySourceAndOneServingAnotherSizeIsDropped)
{
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    ScopedEnvironment perHost("DLM_CONNECTIONS_PER_HOST", "2");
    const QByteArray big = randomBytes(8 * 1048576 + 4321, 47);
    writeAll(served->filePath("multi.bin"), big);
    // The other version is 1 MiB shorter, so its size shows it differs.
    QTemporaryDir otherVersion;
    // Other bytes too: were its ranges taken, the file would come out wrong.
    writeAll(otherVersion.filePath("multi.bin"), randomBytes(big.size() - 1048576, 53));
    // Both good servers are limited to 1 MB/s, slow enough that the split reaches the mirror.
    DemoServer own({"--files", served->path(), "--fault", "rate:1000000"});
    DemoServer mirror({"--files", served->path(), "--fault", "rate:1000000"});
    DemoServer another({"--files", otherVersion.path()});
    const QString mirrorUrl = mirror.baseUrl() + "files/multi.bin";
    Options options;
    options.mirrors = {another.baseUrl() + "files/multi.bin", mirrorUrl};
    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, own.baseUrl() + "files/multi.bin", dir(), 96, options);
    EXPECT_EQ(outcome.errorCode, OperationNoError) << outcome.failure.toStdString();
    EXPECT_EQ(outcome.digest, md5Of(big));
    EXPECT_TRUE(assembled(store.Find(dir(), 96)->TemporaryPath(), outcome) == big);
    // The source of another size is asked at most once per connection it got, then left alone.
    const qsizetype refused = another.standardError().count("GET /files/multi.bin");
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 2) << another.standardError().toStdString();
    EXPECT_FALSE(rangesAsked(mirror.standardError(), "multi.bin").empty()) << mirror.standardError().toStdString();
    // The file's history names the mirror with the bytes it brought.
    const std::vector<SMetaSessionEntry> sessions = store.Find(dir(), 96)->Sessions();
    // lastOffset past startOffset shows the session really brought bytes, not only a failed
    // attempt.
    EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(), [&](const SMetaSessionEntry& session) {
        return session.url == mirrorUrl && session.lastOffset > session.startOffset;
    }));
}

// Both servers answer with the same fixed ETag, while the mirror's file is 1 MiB larger with other
// bytes. The run must notice the size and still produce the right file.
TEST_F(TransferTest, ASourceOfAnotherSizeIsDroppedEvenWhenItNamesTheSameETag)
{
    // Both servers name every file by one ETag, so only the total in the
    // mirror's Content-Range shows that it holds another, larger file; its
    // bytes differ, so taking a range from it spoils the file.
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    ScopedEnvironment perHost("DLM_CONNECTIONS_PER_HOST", "2");
    const QByteArray big = randomBytes(6 * 1048576 + 4321, 51);
    writeAll(served->filePath("sized.bin"), big);
    QTemporaryDir otherVersion;
    writeAll(otherVersion.filePath("sized.bin"), randomBytes(big.size() + 1048576, 52));
    DemoServer own({"--files", served->path(), "--fault", "rate:1000000", "--fault", "fixed-etag:v1"});
    DemoServer another({"--files", otherVersion.path(), "--fault", "fixed-etag:v1"});
    Options options;
    options.mirrors = {another.baseUrl() + "files/sized.bin"};
    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, own.baseUrl() + "files/sized.bin", dir(), 97, options);
    // Checked first: a mirror never asked for a range would pass the later checks without showing
    // anything.
    EXPECT_FALSE(rangesAsked(another.standardError(), "sized.bin").empty())
        << "the mirror was never asked; the case shows nothing\n" << another.standardError().toStdString();
    EXPECT_EQ(outcome.errorCode, OperationNoError) << outcome.failure.toStdString();
    EXPECT_EQ(outcome.digest, md5Of(big));
    EXPECT_TRUE(assembled(store.Find(dir(), 97)->TemporaryPath(), outcome) == big);
    EXPECT_LE(another.standardError().count("GET /files/sized.bin"), 2) << another.standardError().toStdString();
}

// Five sources with four connections per host could open twenty connections; the run may open only
// sixteen. At 40000 B/s no range of 512 KiB finishes in the time counted, so every connection
// opened is still in the logs.
TEST_F(TransferTest, ARunOpensNoMoreConnectionsThanItsLimitWhateverItsSources)
{
    // Five servers that would take four connections each, twenty in all, at
    // a rate that finishes no range before the count is taken: the servers
    // see every connection the run opened, and no more than its sixteen.
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "524288");
    ScopedEnvironment perHost("DLM_CONNECTIONS_PER_HOST", "4");
    // 24 segments, 12 MiB, so there are enough ranges for every possible connection.
    const QByteArray big = randomBytes(24 * Segment, 54);
    writeAll(served->filePath("many.bin"), big);
    std::vector<std::unique_ptr<DemoServer>> servers;
    for (int k = 0; k < 5; ++k)
        servers.push_back(std::make_unique<DemoServer>(QStringList{"--files", served->path(), "--fault", "rate:40000"}));
    // Sums the logged GETs across all five servers; each counts as one connection.
    const auto connections = [&] {
        qsizetype count = 0;
        for (const auto& server : servers)
            count += server->standardError().count("GET /files/many.bin");
        return count;
    };
    Options options;
    // Index 0 is the own source, the rest are mirrors.
    for (std::size_t k = 1; k < servers.size(); ++k)
        options.mirrors << servers[k]->baseUrl() + "files/many.bin";
    options.during = [&](CInetDownloadHttpFileOperationDecrypt* operation, CInetDownloadTransferSet& transfers) {
        // Waits up to 20 s for sixteen connections, then gives the run 1.5 s to open a
        // seventeenth.
        EXPECT_TRUE(waitUntil([&] { return connections() >= 16; }, 20s)) << connections();
        // Given the time to open more, it opens none.
        EXPECT_FALSE(waitUntil([&] { return connections() > 16; }, 1500ms)) << connections();
        transfers.CancelTransfer(operation, 1);
    };
    CMetaRecordStore store;
    // Only the expectations inside `during` check anything; the outcome is not examined.
    runTransfer(store, servers.front()->baseUrl() + "files/many.bin", dir(), 111, options);
}

// The mirror holds other bytes of the same size. Each case varies which validators the two servers
// send, and whether the mirror is asked at all.
TEST_F(TransferTest, RangesComeOnlyFromSourcesThatShowTheSameVersion)
{
    // A mirror holds other bytes of the same size, so only validators can
    // tell it apart: a strong ETag equal to the file's own source's, or,
    // without one, the own source alone.
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    ScopedEnvironment perHost("DLM_CONNECTIONS_PER_HOST", "2");
    const QByteArray big = randomBytes(4 * 1048576 + 4321, 49);
    writeAll(served->filePath("twin.bin"), big);
    QTemporaryDir otherVersion;
    writeAll(otherVersion.filePath("twin.bin"), randomBytes(big.size(), 50));
    struct Case {
        const char* what;
        QStringList ownFaults;
        QStringList mirrorFaults;
        // False only when no source names an ETag; then the own source alone may serve ranges.
        bool mirrorAsked;  // whether the mirror is asked at all
    } cases[] = {
        {"the mirror names another ETag", {}, {}, true},
        {"the mirror ignores If-Range", {}, {"ignore-if-range"}, true},
        {"the mirror names no ETag", {}, {"no-etag", "ignore-if-range"}, true},
        {"no source names an ETag", {"no-etag"}, {"no-etag"}, false},
    };
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList ownArguments{"--files", served->path(), "--fault", "rate:1000000"};
        for (const QString& fault : c.ownFaults)
            ownArguments << "--fault" << fault;
        QStringList mirrorArguments{"--files", otherVersion.path()};
        for (const QString& fault : c.mirrorFaults)
            mirrorArguments << "--fault" << fault;
        DemoServer own(ownArguments);
        DemoServer mirror(mirrorArguments);
        Options options;
        options.mirrors = {mirror.baseUrl() + "files/twin.bin"};
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, own.baseUrl() + "files/twin.bin", dir(), id, options);
        EXPECT_EQ(outcome.errorCode, OperationNoError) << outcome.failure.toStdString();
        EXPECT_EQ(outcome.digest, md5Of(big));
        EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == big);
        // Split at all: the own source's two connections.
        EXPECT_GE(own.standardError().count("GET /files/twin.bin"), 2) << own.standardError().toStdString();
        const qsizetype asked = mirror.standardError().count("GET /files/twin.bin");
        // A mirror asked at all must not end up in the file, which the bytes checks above show.
        if (c.mirrorAsked)
            EXPECT_GE(asked, 1) << "the mirror was never tried; the case shows nothing";
        else
            EXPECT_EQ(asked, 0) << mirror.standardError().toStdString();
        ++id;
    }
}

// A fast server at 2 MB/s and a slow mirror at 250 kB/s share the file. The end must not wait for
// the slow source: the fast one is expected to take over part of a range first given to the slow
// one.
TEST_F(TransferTest, TheEndDoesNotWaitForTheSlowestSource)
{
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    const QByteArray big = randomBytes(8 * 1048576 + 4321, 48);
    writeAll(served->filePath("uneven.bin"), big);
    DemoServer fast({"--files", served->path(), "--fault", "rate:2000000"});
    DemoServer slow({"--files", served->path(), "--fault", "rate:250000"});
    Options options;
    options.mirrors = {slow.baseUrl() + "files/uneven.bin"};
    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, fast.baseUrl() + "files/uneven.bin", dir(), 97, options);
    EXPECT_EQ(outcome.errorCode, OperationNoError) << outcome.failure.toStdString();
    EXPECT_TRUE(assembled(store.Find(dir(), 97)->TemporaryPath(), outcome) == big);
    // The fast server was asked for bytes of a range the slow one had been given.
    const auto slowRanges = rangesAsked(slow.standardError(), "uneven.bin");
    const auto fastRanges = rangesAsked(fast.standardError(), "uneven.bin");
    ASSERT_FALSE(slowRanges.empty()) << slow.standardError().toStdString();
    // A fast request starting after the first byte of a slow range and no later than its last byte
    // means the fast server took over the rest of that range.
    EXPECT_TRUE(std::any_of(fastRanges.begin(), fastRanges.end(), [&](const auto& taken) {
        return std::any_of(slowRanges.begin(), slowRanges.end(), [&](const auto& given) {
            return taken.first > given.first && taken.first <= given.second;
        });
    })) << "slow:\n" << slow.standardError().toStdString() << "fast:\n" << fast.standardError().toStdString();
}

// With no rate limit the one connection finishes too fast for any split, so exactly one GET is
// logged.
TEST_F(TransferTest, AFastConnectionIsNotSplit)
{
    ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", "1048576");
    const QByteArray big = randomBytes(8 * 1048576 + 4321, 43);
    writeAll(served->filePath("fast.bin"), big);
    QStringList arguments = serverArguments();
    // The log is needed to count requests.
    arguments.removeAll("--quiet");
    DemoServer server(arguments);
    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, server.baseUrl() + "files/fast.bin", dir(), 80);
    EXPECT_EQ(outcome.errorCode, OperationNoError);
    EXPECT_EQ(outcome.digest, md5Of(big));
    EXPECT_EQ(server.standardError().count("GET /files/fast.bin"), 1);
}

// A 404, a 500 and an answer without a length each fail the request. The record stays on disk with
// the failed status and nothing stored.
TEST_F(TransferTest, ServerErrorsFailTheRequestAndKeepTheRecord)
{
    struct Case {
        const char* fault;
    } cases[] = {{"http404:plain.bin"}, {"http500:plain.bin"}, {"no-length"}};
    int id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        DemoServer server(serverArguments({c.fault}));
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, server.baseUrl() + "files/plain.bin", dir(), id);
        EXPECT_EQ(outcome.errorCode, OperationRequestFailed);
        EXPECT_EQ(outcome.taskResult, StepRequestFailed);
        EXPECT_FALSE(outcome.delivered);
        SMetaRecord onDisk(dir(), id);
        ASSERT_TRUE(onDisk.Load());
        EXPECT_EQ(onDisk.Status(), MetaStatusRequestFailed);
        EXPECT_EQ(onDisk.StoredOffset(), 0);
        ++id;
    }
}

// A first run keeps one segment. Then the server either serves the file cut to `cut` bytes or
// refuses every range with 416. A refused resume must start over exactly once: with a cut the new,
// shorter file completes, and when every range is refused the run fails with the 416.
TEST_F(TransferTest, AResumeRefusedWith416StartsOverOnceAndARefusedStartFails)
{
    // The first run keeps one cipher segment; then the vendor replaced the
    // file with a shorter one, or the server refuses every range.
    struct Case {
        const char* what;
        QString pattern;
        std::int64_t cut;  // the size the file is served with; 0: every range refused
    } cases[] = {
        {"Range beyond the end", "", 300001},
        {"Range at the end", "", Segment},
        {"offset pattern beyond the end", "?offset=%s", 300001},
        {"refused from the start too", "", 0},
    };
    // The dropping server is shared by all cases; each case writes its own file, cut<id>.bin.
    DemoServer dropping(serverArguments({"drop-after:700000"}));
    int id = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString("cut%1.bin").arg(id);
        writeAll(served->filePath(name), plain);
        {
            CMetaRecordStore store;
            runTransfer(store, dropping.baseUrl() + "files/" + name, dir(), id, withPattern(c.pattern));
        }
        SMetaRecord kept(dir(), id);
        ASSERT_TRUE(kept.Load());
        ASSERT_EQ(kept.StoredOffset(), Segment);
        // As a record written before side tables: with the first source's
        // ETag in If-Range the server would send the new file whole, and
        // only the 416 tells that the old one is gone.
        QFile::remove(SideTablePath(dir(), id));
        QStringList arguments = serverArguments(
            {c.cut ? QString("shorter:%1:%2").arg(c.cut).arg(name) : "http416:" + name});
        arguments.removeAll("--quiet");  // its request log counts the requests
        DemoServer server(arguments);
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, server.baseUrl() + "files/" + name, dir(), id,
                                            withPattern(c.pattern));
        // One refused resume and one fresh start, never more.
        const auto requests = [&] { return server.standardError().count("GET /files/" + name); };
        // The refused resume and one fresh start, two in all.
        EXPECT_TRUE(waitUntil([&] { return requests() == 2; }, 10s)) << server.standardError().toStdString();
        if (c.cut == 0) {
            EXPECT_EQ(outcome.errorCode, OperationRequestFailed);
            EXPECT_TRUE(outcome.failure.startsWith("HTTP 416") && outcome.failure.endsWith(
                            "from " + server.baseUrl().mid(7).chopped(1)))
                << outcome.failure.toStdString();
            // After the refusal the record no longer claims any bytes.
            EXPECT_EQ(store.Find(dir(), id)->StoredOffset(), 0);
        } else {
            EXPECT_EQ(outcome.errorCode, OperationNoError) << outcome.failure.toStdString();
            EXPECT_EQ(outcome.total, c.cut);
            EXPECT_EQ(outcome.digest, md5Of(plain.left(c.cut)));
            EXPECT_TRUE(assembled(store.Find(dir(), id)->TemporaryPath(), outcome) == plain.left(c.cut));
        }
        // Checked once more after the outcome, so no third request arrived in between.
        EXPECT_EQ(requests(), 2);
        ++id;
    }
}

// RetryAfterSeconds is called with a fixed clock and a cap of 60 seconds. Numbers count from now,
// dates are measured against it and capped, a past date gives 0, and empty, negative or unreadable
// values give -1.
TEST(RetryAfter, SecondsOrADateAreReadAndCappedAtTheLimit)
{
    const QDateTime now(QDate(2026, 3, 1), QTime(12, 0, 0), QTimeZone::utc());
    const struct Case {
        const char* value;
        int seconds;
    } cases[] = {
        {"7", 7},
        {"0", 0},
        {"3600", 60},
        {"Sun, 01 Mar 2026 12:00:30 GMT", 30},
        {"Sun, 01 Mar 2026 13:00:00 GMT", 60},
        {"Sun, 01 Mar 2026 11:00:00 GMT", 0},  // already past
        {"", -1},
        {"-5", -1},
        {"soon", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The last argument is the cap; 3600 seconds and a date an hour ahead both come out as 60.
        EXPECT_EQ(dlm::engine::CHttpBodyReader::RetryAfterSeconds(c.value, now, 60), c.seconds);
    }
}

// A 503 with Retry-After keeps its value on the operation, capped at 60 seconds. A 500 without the
// header leaves it at -1.
TEST_F(TransferTest, A503KeepsItsRetryAfterUpToAMinute)
{
    const struct Case {
        const char* fault;
        int retryAfter;
    } cases[] = {{"http503-retry-after:5:plain.bin", 5}, {"http503-retry-after:3600:plain.bin", 60},
                 {"http500:plain.bin", -1}};
    int id = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        DemoServer server(serverArguments({c.fault}));
        CMetaRecordStore store;
        // id++ gives each case its own record.
        const Outcome outcome = runTransfer(store, server.baseUrl() + "files/plain.bin", dir(), id++);
        EXPECT_EQ(outcome.errorCode, OperationRequestFailed);
        EXPECT_EQ(outcome.retryAfter, c.retryAfter);
    }
}

// odd.bin is 1001 bytes, not a whole number of 8-byte blocks, so decrypting it fails. The error
// must be a broken transfer, with nothing delivered and the record marked failed.
TEST_F(TransferTest, DataThatDoesNotDecryptIsABrokenTransferNotAFullDisk)
{
    DemoServer server(serverArguments());
    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, server.baseUrl() + "files/odd.bin", dir(), 50, withEncryption(true));
    EXPECT_EQ(outcome.errorCode, OperationTransferBroken);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(store.Find(dir(), 50)->Status(), MetaStatusTransferFailed);
}

// Records claim a finished file with its digest state. The run accepts it only when the file on
// disk still hashes to that state; otherwise it downloads again into a new temporary file. Changed
// bytes and a file cut short must both be caught.
TEST_F(TransferTest, CompleteRecordIsTrustedOnlyWhileItsFileHoldsTheData)
{
    DemoServer server(serverArguments());
    const QByteArray paddedSecret = padded(secret);
    struct Case {
        const char* what;
        // A reference, so the cases share the fixture's buffers without copying them.
        const QByteArray& received;  // what the server sent, as the record's digest covers it
        QByteArray onDisk;           // what the file holds now
        bool encrypted;
        bool intact;
    } cases[] = {
        {"plain file as completed", plain, plain, false, true},
        {"decrypted file as completed", encrypted, paddedSecret, true, true},
        {"plain file with one byte changed", plain, QByteArray(plain).replace(1000, 1, "!"), false, false},
        {"decrypted file with one byte changed", encrypted, QByteArray(paddedSecret).replace(9, 1, "!"), true, false},
        {"plain file cut short", plain, plain.left(plain.size() - 1), false, false},
    };
    // Ids 60 and up; earlier ids of 60 in another test belong to that test's own target directory.
    int id = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString temporary = dir() + QString("dwl%1.tmp").arg(id);
        SMetaRecord writer(dir(), id);
        writer.SetTemporaryPath(temporary);
        writeAll(temporary, c.onDisk);
        writer.SetTotal(c.received.size());
        writer.AddSession("http://old/", 0);
        const Md5State state = stateAfter(c.received);
        // Progress equal to the size marks the record as holding the whole file.
        writer.SetProgress(c.received.size(), &state, MetaStatusProgress);

        // An intact file needs no request: the address below refuses them.
        const QString url = c.intact ? QString("http://127.0.0.1:1/files/x")
                                     : server.baseUrl() + (c.encrypted ? "files/enc.bin" : "files/plain.bin");
        CMetaRecordStore store;
        Options options = withEncryption(c.encrypted);
        if (c.intact) {
            // Waits for the operation to finish on its own, then calls abort, stop and close. None
            // of them may change the state or the error code.
            options.during = [](CInetDownloadHttpFileOperationDecrypt* operation, CInetDownloadTransferSet&) {
                ASSERT_TRUE(waitUntil([&] { return operation->GetState() == OperationFinished; }));
                // A late abort or stop (a cancel racing with the end) keeps how it ended.
                operation->Abort();
                operation->Stop();
                operation->Close();
                EXPECT_EQ(operation->GetState(), OperationFinished);
                EXPECT_EQ(operation->GetErrorCode(), OperationNoError);
            };
        }
        const Outcome outcome = runTransfer(store, url, dir(), id, options);
        EXPECT_EQ(outcome.errorCode, OperationNoError);
        SMetaRecord* record = store.Find(dir(), id);
        if (c.intact) {
            // StepAlreadyComplete with nothing delivered: the file was judged complete without any
            // transfer.
            EXPECT_EQ(outcome.taskResult, StepAlreadyComplete);
            EXPECT_FALSE(outcome.delivered);
            EXPECT_EQ(readFile(temporary), c.onDisk);
        } else {
            // Downloaded again, into a new temporary file; the old one is gone.
            ASSERT_TRUE(outcome.delivered);
            EXPECT_EQ(outcome.digest, md5Of(c.received));
            EXPECT_NE(record->TemporaryPath(), temporary);
            EXPECT_FALSE(QFileInfo::exists(temporary));
            EXPECT_TRUE(assembled(record->TemporaryPath(), outcome) == (c.encrypted ? paddedSecret : plain));
        }
        ++id;
    }
}

// A server that answers with less than the file, or with an empty 200, must fail the attempt and
// leave the record as it was: offset 0 for a fresh start, one segment for a resume. A truthful
// server must then resume from those kept bytes.
TEST_F(TransferTest, PartialOrEmptyAnswersThatDoNotCompleteTheFileFailTheAttempt)
{
    struct Case {
        const char* what;
        QString fault;
        // 524288 bytes, Segment, since the first attempt is cut at 700000.
        bool resumed;  // a first attempt left 524 288 bytes
    } cases[] = {
        {"206 of the first 100 bytes for the whole file", "short-range:100", false},
        {"206 of 100 bytes for the rest", "short-range:100", true},
        {"200 without a byte for the rest", "empty-resume", true},
        {"200 without a byte for the rest, offset pattern", "empty-resume", true},
    };
    int id = 100;
    DemoServer dropping(serverArguments({"drop-after:700000"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case name decides whether the offset pattern is used, so the last case differs from
        // the one before only in that.
        const QString pattern = QString(c.what).endsWith("pattern") ? "?offset=%s" : "";
        if (c.resumed) {
            CMetaRecordStore store;
            runTransfer(store, dropping.baseUrl() + "files/plain.bin", dir(), id, withPattern(pattern));
        }
        const std::int64_t kept = c.resumed ? Segment : 0;
        // The bytes kept before the lying server answers, to check they survive unchanged.
        const QByteArray before = c.resumed ? readFile(dir() + QString("dwl%1.tmp").arg(id)) : QByteArray();

        DemoServer lying(serverArguments({c.fault}));
        CMetaRecordStore store;
        const Outcome outcome = runTransfer(store, lying.baseUrl() + "files/plain.bin", dir(), id, withPattern(pattern));
        EXPECT_EQ(outcome.errorCode, OperationRequestFailed);
        EXPECT_FALSE(outcome.delivered);
        SMetaRecord onDisk(dir(), id);
        ASSERT_TRUE(onDisk.Load());
        EXPECT_EQ(onDisk.Status(), MetaStatusRequestFailed);
        EXPECT_EQ(onDisk.StoredOffset(), kept);
        // The 100 bytes a short answer announced must never become the file's total.
        EXPECT_NE(onDisk.TotalSize(), 100);
        if (c.resumed) {
            EXPECT_EQ(onDisk.TotalSize(), plain.size());
            EXPECT_TRUE(readFile(dir() + QString("dwl%1.tmp").arg(id)).left(kept) == before.left(kept));
        }

        // The bytes kept are resumed from once the server tells the truth.
        DemoServer server(serverArguments());
        CMetaRecordStore again;
        const Outcome resumed = runTransfer(again, server.baseUrl() + "files/plain.bin", dir(), id, withPattern(pattern));
        EXPECT_EQ(resumed.errorCode, OperationNoError);
        EXPECT_EQ(resumed.digest, md5Of(plain));
        EXPECT_EQ(again.Find(dir(), id)->Sessions().back().startOffset, kept);
        ++id;
    }
}

// The low speed limit is lowered and the server sends 40 bytes a second. The run must end well
// within 30 s as a transient failure, with the record's total kept for the next attempt.
TEST_F(TransferTest, AMirrorThatOnlyDripsFailsWithinTheLowSpeedWindow)
{
    // The limit is process-wide, so the old value is saved and put back right after the run,
    // before any check.
    const dlm::platform::LowSpeedLimit saved = dlm::platform::GetLowSpeedLimit();
    dlm::platform::SetLowSpeedLimit({1024, 2});
    DemoServer dripping(serverArguments({"rate:40"}));
    CMetaRecordStore store;
    const auto began = std::chrono::steady_clock::now();
    const Outcome outcome = runTransfer(store, dripping.baseUrl() + "files/plain.bin", dir(), 110);
    dlm::platform::SetLowSpeedLimit(saved);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    // A transient failure: the record stays for the next attempt.
    EXPECT_TRUE(outcome.errorCode == OperationIncomplete || outcome.errorCode == OperationTransferBroken)
        << outcome.errorCode;
    EXPECT_EQ(store.Find(dir(), 110)->TotalSize(), plain.size());
}

// The operation is paused before it is queued. While paused it must read nothing for 300 ms; after
// Resume it must finish the file.
TEST_F(TransferTest, PauseWhileConnectingIsKeptAndResumeFinishes)
{
    DemoServer server(serverArguments({"rate:4000000"}));
    CMetaRecordStore store;
    Options options;
    options.pauseFirst = true;
    options.during = [](CInetDownloadHttpFileOperationDecrypt* operation, CInetDownloadTransferSet&) {
        // Returns from the lambda only; runTransfer then still waits for the end, which never
        // comes without the Resume below.
        ASSERT_TRUE(waitUntil([&] { return operation->GetState() == OperationPaused; }));
        const std::int64_t before = operation->GetTransferred();
        // Nothing is read while paused.
        EXPECT_FALSE(waitUntil([&] { return operation->GetTransferred() != before; }, 300ms));
        operation->Resume();
    };
    const Outcome outcome = runTransfer(store, server.baseUrl() + "files/plain.bin", dir(), 70, options);
    EXPECT_EQ(outcome.errorCode, OperationNoError);
    EXPECT_TRUE(assembled(dir() + "dwl70.tmp", outcome) == plain);
}

// A cancel after more than one segment must end the blocked read at once, drop the task and mark
// the transfer broken. The record left on disk must hold an offset on a segment boundary and the
// digest state of exactly those bytes.
TEST_F(TransferTest, CancelEndsABlockedReadAndKeepsAConsistentRecord)
{
    DemoServer server(serverArguments({"rate:1500000"}));
    CMetaRecordStore store;
    Options options;
    options.during = [](CInetDownloadHttpFileOperationDecrypt* operation, CInetDownloadTransferSet& transfers) {
        ASSERT_TRUE(waitUntil([&] { return operation->GetTransferred() > Segment; }));
        EXPECT_EQ(transfers.CancelTransfer(operation, 1), 1);
        // The error code is set by the time CancelTransfer returns, not later.
        EXPECT_EQ(operation->GetErrorCode(), OperationTransferBroken);
        EXPECT_EQ(operation->GetTask(), nullptr);
    };
    runTransfer(store, server.baseUrl() + "files/plain.bin", dir(), 71, options);
    SMetaRecord onDisk(dir(), 71);
    ASSERT_TRUE(onDisk.Load());
    EXPECT_EQ(onDisk.StoredOffset() % Segment, 0);
    // Offset and state agree, so a later resume can check and go on from it.
    EXPECT_EQ(onDisk.StoredMd5State(), stateAfter(plain.left(onDisk.StoredOffset())));
}

// The command-line tool downloads and decrypts enc.bin until two segments are stored, then is
// killed with SIGKILL so nothing is cleaned up. A second run of the tool with the file's MD5 must
// finish, exit with 0 and leave the decrypted, padded file as enc.bin.
TEST_F(TransferTest, TransferKilledWithSigkillResumesFromItsMetaFile)
{
    DemoServer slow(serverArguments({"rate:1000000"}));
    const QString tool = dlm::test::binaryPath("dlmtool");
    const QStringList arguments{"transfer", "--dir", dir(), "--id", "80", "--decrypt",
                                slow.baseUrl() + "files/enc.bin"};
    dlm::test::ChildProcess child(tool, arguments);
    ASSERT_TRUE(child.started());
    SMetaRecord onDisk(dir(), 80);
    // Up to 60 s at 1 MB/s, polling the record the child writes, until at least 1048576 bytes are
    // stored.
    ASSERT_TRUE(waitUntil([&] { return onDisk.Load() && onDisk.StoredOffset() >= 2 * Segment; }, 60s));
    child.kill();  // SIGKILL

    DemoServer server(serverArguments());
    const auto result = dlm::test::runProcess(
        tool, {"transfer", "--dir", dir(), "--id", "80", "--decrypt", "--md5", md5Of(encrypted),
               server.baseUrl() + "files/enc.bin"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The finished file carries the served name, not the temporary one.
    EXPECT_TRUE(readFile(dir() + "enc.bin") == padded(secret));
}

TEST_F(TransferTest, SizesBeyondFourGibibytesDoNotWrap)
{
    // A sparse file just beyond 4 GiB, resumed 1 MiB before its end, beyond
    // 4 GiB too (no further: a resume hashes what it goes on from).
    const std::int64_t total = 4LL * 1024 * 1024 * 1024 + 3 * Segment + 4096;
    QTemporaryDir big;
    {
        QFile file(big.path() + "/huge.bin");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // resize makes a sparse file of zeros, so no 4 GiB are written.
        ASSERT_TRUE(file.resize(total));
    }
    // 4295491584, that is 4 GiB + Segment; 2*Segment + 4096 = 1052672 bytes remain to be fetched.
    const std::int64_t offset = total - 4096 - 2 * Segment;
    SMetaRecord writer(dir(), 90);
    writer.SetTemporaryPath(dir() + "dwl90.tmp");
    {
        QFile part(dir() + "dwl90.tmp");
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        // Also sparse and zero-filled, matching the zeros the server's file holds there.
        ASSERT_TRUE(part.resize(offset));
    }
    writer.SetTotal(total);
    writer.AddSession("http://old/", 0);
    Md5Context context;  // the state of the `offset` zero bytes on disk, which a resume checks
    Md5Init(context);
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    // Hashes `offset` zero bytes in 64 MiB steps; the last step takes only what remains, so
    // exactly `offset` bytes go in.
    for (std::int64_t hashed = 0; hashed < offset; hashed += zeros.size())
        Md5Update(context, zeros.constData(), std::min<std::int64_t>(zeros.size(), offset - hashed));
    const Md5State state = Md5SaveState(context);
    writer.SetProgress(offset, &state, MetaStatusProgress);

    DemoServer server({"--files", big.path(), "--quiet"});
    CMetaRecordStore store;
    const Outcome outcome = runTransfer(store, server.baseUrl() + "files/huge.bin", dir(), 90);
    EXPECT_EQ(outcome.errorCode, OperationNoError);
    EXPECT_EQ(outcome.total, total);
    // 1044480 bytes: the remaining 1052672 less one 4096 block written to disk.
    EXPECT_EQ(outcome.tail.size(), 1048576 - 4096);  // held back: what is left below 1 MiB
    // The file on disk holds everything but the tail, 4295499776 bytes.
    EXPECT_EQ(QFileInfo(dir() + "dwl90.tmp").size(), total - outcome.tail.size());
    // The resume went on at the stored offset past 4 GiB instead of a wrapped or reset one.
    EXPECT_EQ(store.Find(dir(), 90)->Sessions().back().startOffset, offset);
}
