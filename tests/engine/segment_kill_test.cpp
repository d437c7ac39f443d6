// A split download from two sources, its process killed with SIGKILL at
// several moments and then run to the end: the file comes out whole. The
// servers' --log-sent lines give what each run had them send, to hold
// against what the record was missing after each kill.
#include "engine/InetDownloadHttp.h"
#include "engine/MetaFile.h"
#include "engine/SideTable.h"

#include "tests/engine/ServedFiles.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using namespace dlm::engine;
using dlm::test::DemoServer;
using dlm::test::waitUntil;
using dlm::test::encryptSegments;
using dlm::test::md5Of;
using dlm::test::padded;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t Segment = 524288;
constexpr int FileId = 7;

// Byte positions of a file as sorted, disjoint [begin, end) ranges.
class ByteRanges {
public:
    void Add(std::int64_t begin, std::int64_t end)
    {
        if (begin >= end)
            return;
        auto it = m_ranges.upper_bound(begin);
        if (it != m_ranges.begin() && std::prev(it)->second >= begin) {
            --it;
            begin = it->first;
            end = std::max(end, it->second);
            it = m_ranges.erase(it);
        }
        while (it != m_ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = m_ranges.erase(it);
        }
        m_ranges.emplace(begin, end);
    }

    std::int64_t Overlap(std::int64_t begin, std::int64_t end) const
    {
        std::int64_t bytes = 0;
        auto it = m_ranges.upper_bound(begin);
        if (it != m_ranges.begin())
            --it;
        for (; it != m_ranges.end() && it->first < end; ++it)
            bytes += std::max<std::int64_t>(0, std::min(end, it->second) - std::max(begin, it->first));
        return bytes;
    }

    std::int64_t Size() const
    {
        std::int64_t bytes = 0;
        for (const auto& [begin, end] : m_ranges)
            bytes += end - begin;
        return bytes;
    }

private:
    std::map<std::int64_t, std::int64_t> m_ranges;
};

// One download body as the server's --log-sent line gives it.
struct SentBody {
    QString server;
    int connection = 0;
    std::int64_t from = 0;
    std::int64_t sent = 0;
    std::int64_t length = 0;  // of the body as answered
};

std::vector<SentBody> sentBodies(const DemoServer& server)
{
    static const QRegularExpression line(
        QStringLiteral(" conn=([0-9]+) - \\[[^\\]]*\\] sent=([0-9]+) of=([0-9]+) from=([0-9]+) path=/files/"));
    std::vector<SentBody> bodies;
    const QUrl base(server.baseUrl());
    for (auto match = line.globalMatch(server.standardError()); match.hasNext();) {
        const auto found = match.next();
        bodies.push_back({QStringLiteral(":%1").arg(base.port()), found.captured(1).toInt(),
                          found.captured(4).toLongLong(), found.captured(2).toLongLong(),
                          found.captured(3).toLongLong()});
    }
    return bodies;
}

qsizetype requestCount(const DemoServer& server)
{
    return server.standardError().count(QStringLiteral("\"GET /files/"));
}

// What the resume record and its side table say is on disk.
struct OnDisk {
    std::int64_t prefix = 0;  // the record's stored offset
    ByteRanges held;
};

OnDisk onDisk(const QString& directory)
{
    OnDisk disk;
    SMetaRecord record(directory, FileId);
    if (!record.Load())
        return disk;
    disk.prefix = record.StoredOffset();
    disk.held.Add(0, disk.prefix);
    for (const SSideRange& range : record.Ranges())
        disk.held.Add(range.begin, range.reached);
    return disk;
}

// What one run had the servers send, against what was on disk when it began.
struct RunLedger {
    std::string what;
    bool afterKill = false;
    std::int64_t held = 0;
    std::int64_t sent = 0;
    int bodies = 0;
    std::int64_t sentBefore = 0;   // by an earlier body, of this run or another
    std::int64_t askedOnDisk = 0;  // of the ranges other connections than the first asked for
    int servers = 0;               // that sent something
};

class Ledger {
public:
    // Books the bodies `servers` logged since the last call, for a run that
    // began with `disk` on disk.
    void Book(const std::string& what, const std::vector<const DemoServer*>& servers, const OnDisk& disk)
    {
        RunLedger run{what, !m_runs.empty(), disk.held.Size()};
        for (const DemoServer* server : servers) {
            const std::vector<SentBody> bodies = sentBodies(*server);
            std::size_t& seen = m_seen[server];
            run.servers += bodies.size() > seen ? 1 : 0;
            for (std::size_t k = seen; k < bodies.size(); ++k) {
                const SentBody& body = bodies[k];
                const std::int64_t end = body.from + body.sent;
                const std::int64_t again = m_everSent.Overlap(body.from, end);
                const std::int64_t sentOnDisk = disk.held.Overlap(body.from, end);
                // The first connection asks from the prefix for the rest of
                // the file; the others for the ranges they are to bring.
                const std::int64_t asked = body.from == disk.prefix ? 0 : disk.held.Overlap(body.from, body.from + body.length);
                m_everSent.Add(body.from, end);
                run.sent += body.sent;
                run.sentBefore += again;
                run.askedOnDisk += asked;
                ++run.bodies;
                m_report += QStringLiteral("  %1 conn %2 asked for %3-%4: sent %5, %6 of them sent before, %7 on disk\n")
                                .arg(body.server)
                                .arg(body.connection)
                                .arg(body.from)
                                .arg(body.from + body.length - 1)
                                .arg(body.sent)
                                .arg(again)
                                .arg(sentOnDisk);
            }
            seen = bodies.size();
        }
        m_report += QStringLiteral("%1: began with %2 on disk (prefix %3); %4 bodies sent %5, %6 of them sent before\n")
                        .arg(QString::fromStdString(what))
                        .arg(run.held)
                        .arg(disk.prefix)
                        .arg(run.bodies)
                        .arg(run.sent)
                        .arg(run.sentBefore);
        m_runs.push_back(run);
    }

    // A server about to go: another may later take its address.
    void Forget(const DemoServer* server) { m_seen.erase(server); }

    const std::vector<RunLedger>& Runs() const { return m_runs; }
    std::int64_t EverSent() const { return m_everSent.Size(); }
    const QString& Report() const { return m_report; }

private:
    std::map<const DemoServer*, std::size_t> m_seen;
    ByteRanges m_everSent;
    std::vector<RunLedger> m_runs;
    QString m_report;
};

QStringList serverArguments(const QString& folder, bool throttled, int port = 0)
{
    QStringList arguments{"--files", folder, "--log-sent"};
    if (throttled)
        arguments << "--fault" << "rate:300000";
    if (port > 0)
        arguments << "--port" << QString::number(port);  // after the helper's "--port 0", so it wins
    return arguments;
}

int portOf(const DemoServer& server)
{
    return QUrl(server.baseUrl()).port();
}

struct Case {
    const char* name;
    bool encrypted;
    QByteArray served;
    QByteArray expected;  // the file as it ends up
};

std::vector<Case> cases()
{
    const QByteArray plain = dlm::test::randomBytes(12 * 1048576 + 4321, 60);
    const QByteArray secret = dlm::test::randomBytes(12 * 1048576 + 3001, 61);
    return {{"plain.bin", false, plain, plain},
            {"enc.bin", true, encryptSegments(secret), padded(secret)}};
}

// Where the transfer begins to hold bytes back in memory instead of writing them.
std::int64_t tailBegin(std::int64_t total)
{
    return ((total - CInetDownloadHttpFileOperationDecrypt::TailCapacityFor(total)) / 4096 + 1) * 4096;
}

// `dlmtool transfer` of the case's file from two sources throttled to
// 300 kB/s a connection, killed with SIGKILL at three moments (a later run
// may finish first), then run to its end at full speed from the same two
// addresses. Leaves the file in `directory`.
void killAndFinish(const Case& c, QRandomGenerator& random, const QString& directory, Ledger& ledger)
{
    QTemporaryDir served;
    ASSERT_TRUE(served.isValid());
    ASSERT_TRUE(dlm::test::writeFile(served.filePath(c.name), c.served));
    const std::int64_t total = c.served.size();
    const QString tool = dlm::test::binaryPath("dlmtool");
    auto own = std::make_unique<DemoServer>(serverArguments(served.path(), true));
    auto mirror = std::make_unique<DemoServer>(serverArguments(served.path(), true));
    ASSERT_TRUE(own->isRunning() && mirror->isRunning());
    const int ownPort = portOf(*own), mirrorPort = portOf(*mirror);
    const auto arguments = [&] {
        QStringList list{"transfer", "--dir", directory, "--id", QString::number(FileId), "--md5", md5Of(c.served)};
        if (c.encrypted)
            list << "--decrypt";
        return list << own->baseUrl() + "files/" + c.name << "--mirror" << mirror->baseUrl() + "files/" + c.name;
    };
    const auto logged = [&] {
        // A body's line comes when it has ended, for a killed client with
        // the server's next write.
        for (const DemoServer* server : {own.get(), mirror.get()})
            if (requestCount(*server) != qsizetype(sentBodies(*server).size()))
                return false;
        return true;
    };
    const auto ranges = [&] {
        SMetaRecord record(directory, FileId);
        return record.Load() ? record.Ranges() : std::vector<SSideRange>{};
    };
    // A range's last durable point before the held-back tail.
    const std::int64_t lastDurable = tailBegin(total) / Segment * Segment;
    const int killAfterMs = int(random.bounded(300u, 2500u));
    QElapsedTimer clock;
    const struct {
        std::string what;
        std::function<bool()> reached;
    } moments[] = {
        {"once ranges beyond the prefix are on disk", [&] {
             const auto on = ranges();
             return std::count_if(on.begin(), on.end(), [](const SSideRange& r) { return r.reached > r.begin; }) >= 3;
         }},
        {"after " + std::to_string(killAfterMs) + " ms", [&] { return clock.elapsed() >= killAfterMs; }},
        // A second into the run: the record may show that much from the run before.
        {"once the last range reads the held-back tail", [&] {
             const auto on = ranges();
             return clock.elapsed() >= 1000 && std::any_of(on.begin(), on.end(), [&](const SSideRange& r) {
                        return r.end == total && r.reached >= lastDurable;
                    });
         }},
    };
    bool killed = false;
    for (const auto& moment : moments) {
        SCOPED_TRACE("killed " + moment.what);
        const OnDisk disk = onDisk(directory);
        clock.start();
        dlm::test::ChildProcess child(tool, arguments());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(waitUntil([&] { return !child.running() || moment.reached(); }, 120s));
        killed = child.running();
        if (killed) {
            child.kill();
        } else {
            // Only a later run may finish before its moment, from what the killed ones left.
            EXPECT_NE(&moment, &moments[0]);
            EXPECT_EQ(child.waitForExit(0ms), 0) << child.standardError().toStdString();
        }
        ASSERT_TRUE(waitUntil(logged, 60s));
        ledger.Book(killed ? "run killed " + moment.what : "run that finished", {own.get(), mirror.get()}, disk);
        if (!killed)
            return;
    }
    ledger.Forget(own.get());
    ledger.Forget(mirror.get());
    own.reset();
    mirror.reset();
    own = std::make_unique<DemoServer>(serverArguments(served.path(), false, ownPort));
    mirror = std::make_unique<DemoServer>(serverArguments(served.path(), false, mirrorPort));
    ASSERT_TRUE(own->isRunning() && mirror->isRunning()) << "ports " << ownPort << ", " << mirrorPort;
    const OnDisk disk = onDisk(directory);
    const auto result = dlm::test::runProcess(tool, arguments(), 180s);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    ASSERT_TRUE(waitUntil(logged, 60s));
    ledger.Book("final run", {own.get(), mirror.get()}, disk);
}

class SegmentKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ranges of 1 MiB and up; two servers of four connections each.
        qputenv("DLM_MIN_SEGMENT_BYTES", "1048576");
    }
    void TearDown() override { qunsetenv("DLM_MIN_SEGMENT_BYTES"); }
};

} // namespace

// Whatever moment the kills hit, the file ends whole, and a run after a
// kill asks only for what the record does not hold: the servers send what
// was missing plus at most a cipher segment per connection and the
// held-back tail. The bound fails when a range that begins in the held-back
// tail (and so beyond the temporary file's end) makes the next run drop the
// whole table, or when the first connection asks for the rest of the file
// although ranges on disk follow, so the server sends bytes another
// connection fetches.
TEST_F(SegmentKill, AKilledSplitDownloadEndsWholeAndFetchesOnlyWhatWasMissing)
{
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE("seed " + std::to_string(seed));
    QRandomGenerator random(seed);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        Ledger ledger;
        ASSERT_NO_FATAL_FAILURE(killAndFinish(c, random, work.path() + "/", ledger));
        EXPECT_TRUE(dlm::test::readFile(work.filePath(c.name)) == c.expected);
        EXPECT_EQ(ledger.EverSent(), c.served.size());
        // Both sources served the first run's ranges.
        EXPECT_EQ(ledger.Runs().front().servers, 2) << ledger.Report().toStdString();
        const std::int64_t total = c.served.size();
        for (const RunLedger& run : ledger.Runs()) {
            if (!run.afterKill)
                continue;
            SCOPED_TRACE(run.what);
            EXPECT_EQ(run.askedOnDisk, 0) << ledger.Report().toStdString();
            const std::int64_t missing = total - run.held;
            EXPECT_LE(run.sent - missing, run.bodies * Segment + (total - tailBegin(total)))
                << ledger.Report().toStdString();
        }
    }
}
