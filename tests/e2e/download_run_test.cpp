// Whole runs of the program, unattended, against the reference server: the
// demo product to completion and the program's removal, a restart after
// SIGKILL, an interrupt, a termination while the log is sent, the automatic
// retries, a full disk and a hostile catalog.
#include "tests/e2e/ProgramRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>

using namespace dlm::test;

namespace {

const QStringList DemoFiles = {QStringLiteral("DemoStudio-Content.bin"), QStringLiteral("DemoStudio-Media.dat"),
                               QStringLiteral("DemoStudio-Setup.zip")};

QByteArray DigestOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

// Every file below `folder` (the unpacked ones included) by its relative
// path, with its digest.
QHash<QString, QByteArray> DigestsBelow(const QString& folder)
{
    QHash<QString, QByteArray> digests;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        digests.insert(QDir(folder).relativeFilePath(path), DigestOf(path));
    }
    return digests;
}

QStringList EngineFiles(const QString& folder)
{
    return QDir(folder).entryList({"meta*.dat", "meta*.seg", "dwl*.tmp"}, QDir::Files);
}

qint64 TemporaryBytes(const QString& folder)
{
    qint64 bytes = 0;
    for (const QFileInfo& info : QDir(folder).entryInfoList({"dwl*.tmp"}, QDir::Files))
        bytes += info.size();
    return bytes;
}

class WholeRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_digests = new QHash<QString, QByteArray>;
    }
    static void TearDownTestSuite()
    {
        delete s_digests;
        s_digests = nullptr;
    }
    // The digests of what a clean run of the demo product leaves, made once.
    static const QHash<QString, QByteArray>& CleanDigests()
    {
        if (s_digests->isEmpty()) {
            QTemporaryDir root;
            DemoServer server({"--quiet"});
            if (!server.isRunning())
                return *s_digests;
            ProgramRun run(root.path());
            run.start(server.baseUrl());
            if (run.finish() != 0)
                return *s_digests;
            *s_digests = DigestsBelow(run.target());
        }
        return *s_digests;
    }

    QTemporaryDir m_root;
    static QHash<QString, QByteArray>* s_digests;
};

QHash<QString, QByteArray>* WholeRun::s_digests = nullptr;

} // namespace

TEST_F(WholeRun, DemoProductDownloadsVerifiesUnpacksAndLogs)
{
    const QString db = m_root.path() + "/logs.sqlite";
    DemoServer server({"--quiet", "--db", db});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    run.start(server.baseUrl());
    ASSERT_EQ(run.finish(), 0) << qPrintable(run.report());

    EXPECT_EQ(QFileInfo(run.target() + "DemoStudio-Content.bin").size(), 30000000);
    // The decrypted file keeps the cipher's padding zeros.
    EXPECT_EQ(QFileInfo(run.target() + "DemoStudio-Media.dat").size(), 12000008);
    const QFileInfo setup(run.target() + "Setup/setup.sh");
    EXPECT_TRUE(setup.isFile());
    EXPECT_TRUE(setup.isExecutable());
    EXPECT_TRUE(QFileInfo(run.target() + "Setup/docs/license.txt").isFile());
    // The installer was not started: its question was answered No.
    EXPECT_FALSE(QFileInfo::exists(run.target() + "Setup/installed.txt"));
    // A completed run leaves no resume records behind; its program copy, the
    // helper that removed it and the settings folder that held only them are
    // gone.
    EXPECT_TRUE(EngineFiles(run.target()).isEmpty()) << qPrintable(EngineFiles(run.target()).join(' '));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(run.program()) && !QFileInfo::exists(run.settingsFolder()); }))
        << qPrintable(QDir(run.settingsFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' '));
    // One progress line per second, with every file's status.
    EXPECT_TRUE(run.out().contains("DemoStudio-Setup.zip: Finished!")) << qPrintable(run.report());
    // The last line, after the archive went, still counts everything as done.
    const QStringList lines = run.out().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith("100% 47.7 MB / 47.7 MB")) << qPrintable(lines.last());

    const ProcessResult logs = runProcess("/usr/bin/python3",
                                          {sourcePath("tools/demo-server/dlm-demo-server"), "logs", "--db", db});
    const QString text = QString::fromUtf8(logs.out);
    EXPECT_TRUE(text.contains("<downloadlog>")) << qPrintable(text.left(2000));
    for (const QString& name : DemoFiles)
        EXPECT_TRUE(text.contains(name)) << qPrintable(name);
}

TEST_F(WholeRun, InstallerRunsWithItsParametersWhenAsked)
{
    DemoServer server({"--quiet"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    run.start(server.baseUrl(), {"--run-installer"});
    ASSERT_EQ(run.finish(), 0) << qPrintable(run.report());
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(run.target() + "Setup/installed.txt"); },
                          std::chrono::seconds(20)));
}

TEST_F(WholeRun, RestartAfterKillResumesToIdenticalFiles)
{
    const auto& clean = CleanDigests();
    // The two downloaded files and what the archive unpacked; the archive is gone.
    ASSERT_TRUE(clean.contains("DemoStudio-Content.bin") && clean.contains("DemoStudio-Media.dat")
                && clean.contains("Setup/setup.sh"))
        << qPrintable(QStringList(clean.keys()).join(' '));
    const QString root = m_root.path() + "/run";
    {
        DemoServer slow({"--quiet", "--fault", "rate:3000000"});
        ASSERT_TRUE(slow.isRunning());
        ProgramRun first(root);
        first.start(slow.baseUrl());
        // Split downloads write ahead of their records: killed once records exist.
        ASSERT_TRUE(waitUntil([&] {
            return TemporaryBytes(first.target()) > 4000000 && !QDir(first.target()).entryList({"meta*.dat"}).isEmpty();
        }, std::chrono::seconds(60)))
            << qPrintable(first.report());
        first.signal(SIGKILL);
        EXPECT_EQ(first.finish(), -1);
        ASSERT_FALSE(QDir(first.target()).entryList({"meta*.dat"}).isEmpty());
    }
    DemoServer server({"--quiet"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun second(root);
    // Another folder on the command line does not move a started download.
    second.start(server.baseUrl(), {"--target", m_root.path() + "/elsewhere"});
    ASSERT_EQ(second.finish(), 0) << qPrintable(second.report());
    // Straight to the download page: the folder was not asked for again,
    // and the run says which one it used.
    EXPECT_FALSE(second.out().contains("next:")) << qPrintable(second.report());
    EXPECT_TRUE(second.err().contains("resuming the earlier download in \"" + second.target() + "\"; --target \""
                                      + m_root.path() + "/elsewhere/\" is not used"))
        << qPrintable(second.report());
    EXPECT_FALSE(QFileInfo::exists(m_root.path() + "/elsewhere"));
    const QHash<QString, QByteArray> resumed = DigestsBelow(second.target());
    for (auto file = clean.begin(); file != clean.end(); ++file)
        EXPECT_EQ(resumed.value(file.key()), file.value()) << qPrintable(file.key());
    EXPECT_EQ(QSet<QString>(resumed.keyBegin(), resumed.keyEnd()), QSet<QString>(clean.keyBegin(), clean.keyEnd()));
}

TEST_F(WholeRun, InterruptStopsAndKeepsTheResumeRecords)
{
    DemoServer server({"--quiet", "--fault", "rate:2000000"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    run.start(server.baseUrl());
    ASSERT_TRUE(waitUntil([&] { return TemporaryBytes(run.target()) > 1000000; }, std::chrono::seconds(60)))
        << qPrintable(run.report());
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(std::chrono::seconds(60)), 130) << qPrintable(run.report());
    EXPECT_FALSE(QDir(run.target()).entryList({"meta*.dat"}).isEmpty());
    EXPECT_FALSE(QDir(run.settingsFolder()).entryList({"*.dlm"}, QDir::Files).isEmpty());
    // An interrupted run removes nothing: the customer starts it again.
    EXPECT_TRUE(QFileInfo(run.program()).isExecutable());
    EXPECT_FALSE(QFileInfo::exists(run.cleanupHelper()));
}

TEST_F(WholeRun, ATerminationWhileTheLogIsSentStillMovesTheFinishedFilesIntoPlace)
{
    const auto& clean = CleanDigests();
    ASSERT_FALSE(clean.isEmpty());
    const QString root = m_root.path() + "/run";
    {
        // The server takes the log and never answers: the files' data is
        // complete and verified, and the run waits on the log when it is ended.
        DemoServer held({"--fault", "log-hang"});
        ASSERT_TRUE(held.isRunning());
        ProgramRun first(root);
        first.start(held.baseUrl());
        const QRegularExpression logHeld("POST /dlmgr_step4\\.php\\S* [^\\n]*held");
        ASSERT_TRUE(waitUntil([&] { return held.standardError().contains(logHeld); }, std::chrono::seconds(120)))
            << qPrintable(first.report());
        first.signal(SIGTERM);
        EXPECT_EQ(first.finish(std::chrono::seconds(60)), 130) << qPrintable(first.report());
        for (const QString name : {"DemoStudio-Content.bin", "DemoStudio-Media.dat"})
            EXPECT_EQ(DigestOf(first.target() + name), clean.value(name)) << qPrintable(name);
        EXPECT_TRUE(QDir(first.target()).entryList({"dwl*.tmp"}, QDir::Files).isEmpty())
            << qPrintable(EngineFiles(first.target()).join(' '));
    }
    // The next start fetches nothing again and leaves nothing of its own.
    DemoServer server(QStringList{});
    ASSERT_TRUE(server.isRunning());
    ProgramRun second(root);
    second.start(server.baseUrl());
    ASSERT_EQ(second.finish(), 0) << qPrintable(second.report());
    EXPECT_FALSE(server.standardError().contains(QRegularExpression("GET /mirror\\d/demo/")))
        << qPrintable(server.standardError().right(3000));
    EXPECT_TRUE(EngineFiles(second.target()).isEmpty()) << qPrintable(EngineFiles(second.target()).join(' '));
    EXPECT_EQ(DigestsBelow(second.target()), clean);
}

TEST_F(WholeRun, ALogoutSignalClosesTheWindowAsTheSessionsEndWould)
{
    // A desktop without session management ends its programs with SIGTERM
    // or SIGHUP: the window closes and keeps what the next start needs,
    // instead of the process dying where it stands.
    for (const int number : {SIGTERM, SIGHUP}) {
        DemoServer server(QStringList{});
        ASSERT_TRUE(server.isRunning());
        ProgramRun windowed(m_root.path() + "/run" + QString::number(number));
        windowed.startWindowed(server.baseUrl());
        // The product page is up once the list was asked for.
        ASSERT_TRUE(waitUntil([&] { return server.standardError().contains("GET /dlmgr_step2.php"); },
                              std::chrono::seconds(60)))
            << qPrintable(windowed.report());
        windowed.signal(number);
        EXPECT_GE(windowed.finish(std::chrono::seconds(30)), 0) << number << qPrintable(windowed.report());
        EXPECT_FALSE(QDir(windowed.settingsFolder()).entryList({"*.dlm"}, QDir::Files).isEmpty()) << number;
        EXPECT_TRUE(QFileInfo(windowed.program()).isExecutable()) << number;
    }
}

TEST_F(WholeRun, BrokenTransfersAreRestartedTenTimesThenTheFileFails)
{
    // Every response breaks after 100 kB: the 30 MB file never completes.
    DemoServer server({"--fault", "drop-after:100000"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    // One connection per file, so that each attempt is one request.
    run.start(server.baseUrl(), {}, "export DLM_CONNECTIONS_PER_HOST=1");
    EXPECT_EQ(run.finish(), 4) << qPrintable(run.report());
    const QString log = server.standardError();
    const auto requests = log.count(QRegularExpression("\"GET /mirror\\d/demo/\\d+/DemoStudio-Content\\.bin"));
    EXPECT_EQ(requests, 11) << qPrintable(log.right(3000));
    EXPECT_TRUE(run.out().contains("DemoStudio-Content.bin: Error downloading"));
}

TEST_F(WholeRun, AFileWhoseListedDigestIsWrongIsGivenUpAfterItsSourcesAndLosesNothingElse)
{
    const auto& clean = CleanDigests();
    ASSERT_FALSE(clean.isEmpty());
    // The list gives the archive a digest its copies do not have.
    DemoServer server({"--fault", "bad-md5:DemoStudio-Setup.zip"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    run.start(server.baseUrl());
    EXPECT_EQ(run.finish(), 4) << qPrintable(run.report());
    EXPECT_TRUE(run.err().contains(QRegularExpression(
        "DemoStudio-Setup\\.zip: the file on the server is damaged \\(served by http://[^ ]+/mirror\\d/demo/\\d+/DemoStudio-Setup\\.zip, "
        "http://[^ ]+/mirror\\d/demo/\\d+/DemoStudio-Setup\\.zip\\): digest mismatch: expected [0-9a-f]{32}, got [0-9a-f]{32}")))
        << qPrintable(run.report());
    // Fetched first with its other source at hand, which blames neither, then
    // once from each of its two sources alone, then given up; nothing unpacked.
    const QString log = server.standardError();
    const auto requests = log.count(QRegularExpression("\"GET /mirror\\d/demo/\\d+/DemoStudio-Setup\\.zip"));
    EXPECT_EQ(requests, 3) << qPrintable(log.right(3000));
    EXPECT_FALSE(QFileInfo::exists(run.target() + "DemoStudio-Setup.zip"));
    EXPECT_FALSE(QFileInfo::exists(run.target() + "Setup/setup.sh"));
    // The files its passes held back are whole: they finish without it.
    for (const QString name : {"DemoStudio-Content.bin", "DemoStudio-Media.dat"})
        EXPECT_EQ(DigestOf(run.target() + name), clean.value(name)) << qPrintable(name);
}

TEST_F(WholeRun, RefusedSourceFallsBackToTheNextOnRetry)
{
    // Mirror 1 is the least loaded, so it is chosen first, and it refuses.
    const auto& clean = CleanDigests();
    ASSERT_FALSE(clean.isEmpty());
    DemoServer server({"--fault", "refuse-mirror:1"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    run.start(server.baseUrl());
    ASSERT_EQ(run.finish(), 0) << qPrintable(run.report());
    EXPECT_EQ(QFileInfo(run.target() + "DemoStudio-Content.bin").size(), 30000000);
    EXPECT_EQ(DigestsBelow(run.target()), clean);
    // Its two files were asked of mirror 1 first, which refused, and then
    // came from the mirror next in line.
    const QRegularExpression refused("Internet Error! Failed to connect to 127\\.0\\.0\\.1 port [0-9]+");
    EXPECT_GE(run.out().section("next:", 1).count(refused), 2) << qPrintable(run.report());
    const QString log = server.standardError();
    EXPECT_TRUE(log.contains(QRegularExpression("GET /mirror2/demo/[0-9]+/DemoStudio-Content\\.bin"))) << qPrintable(log.right(3000));
    EXPECT_TRUE(log.contains(QRegularExpression("GET /mirror3/demo/[0-9]+/DemoStudio-Setup\\.zip"))) << qPrintable(log.right(3000));
}

TEST_F(WholeRun, FullDiskIsReportedOnceAfterEverythingStopped)
{
    DemoServer server({"--quiet"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/run");
    // Files may grow to 20 MB: the 30 MB file cannot be written.
    run.start(server.baseUrl(), {}, "trap '' XFSZ; ulimit -f 20000");
    EXPECT_EQ(run.finish(), 4) << qPrintable(run.report());
    EXPECT_EQ(run.err().count("message: This computer does not have enough space"), 1) << qPrintable(run.report());
    // The message came once nothing ran any more: the line printed right
    // after it shows every file stopped.
    const QStringList lines = run.out().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains("DemoStudio-Content.bin: Error downloading")) << qPrintable(lines.last());
    for (const char* running : {"Downloading...", "Connecting...", "Deflating...", "Initialization..."})
        EXPECT_FALSE(lines.last().contains(running)) << qPrintable(lines.last());
}

TEST_F(WholeRun, HostileCatalogWritesNothingOutsideTheTarget)
{
    const QStringList absolute = {"/tmp/dlm-hostile-absolute.txt", "/tmp/dlm-hostile-zip-absolute.txt",
                                  "/tmp/dlm-hostile-subfolder", "/tmp/dlm-hostile-injected",
                                  "/tmp/dlm-hostile-through-symlink.txt"};
    for (const QString& path : absolute)
        ASSERT_FALSE(QFileInfo::exists(path)) << "left over by an earlier run: " << qPrintable(path);
    DemoServer server({"--quiet", "--catalog", "hostile"});
    ASSERT_TRUE(server.isRunning());
    ProgramRun run(m_root.path() + "/work/run");
    run.start(server.baseUrl(), {"--run-installer"});
    const int code = run.finish();
    EXPECT_TRUE(code == 0 || code == 4) << code << qPrintable(run.report());
    for (const QString& path : absolute)
        EXPECT_FALSE(QFileInfo::exists(path)) << qPrintable(path);
    // The product's folder (its name sanitised) is the only thing in the chosen one.
    const QStringList made = QDir(run.chosen()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    ASSERT_EQ(made.size(), 1) << qPrintable(made.join(" | "));
    run.setProductFolder(made.first());
    // Nothing named like the hostile files anywhere outside the target.
    const QRegularExpression hostile("dlm-hostile|^evil|^escape");
    QDirIterator all(m_root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                     QDirIterator::Subdirectories);
    while (all.hasNext()) {
        const QFileInfo info = all.nextFileInfo();
        if (info.absoluteFilePath().startsWith(QDir(run.target()).absolutePath() + "/"))
            continue;
        EXPECT_FALSE(hostile.match(info.fileName()).hasMatch()) << qPrintable(info.absoluteFilePath());
    }
}
