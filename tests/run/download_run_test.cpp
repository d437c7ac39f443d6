// The download run driven without a window, against an engine whose answers
// the test scripts: the automatic restarts and the next source each time,
// files held back by another file's failure, pause, stop, and completion.
#include "engine/DownloadMetaInfo.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "run/DownloadRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <deque>
#include <functional>
#include <vector>

using namespace dlm;
using protocol::CDownloadFile;

namespace {

// Answers each started download with the statuses scripted for its file:
// one list per start, the last status of a list repeated.
class ScriptedEngine : public run::IDownloadEngine {
public:
    QHash<int, std::deque<std::deque<int>>> scripts;   // file id -> per start, its statuses
    // When set, the statuses of a start by its source and the other sources it was given, instead of `scripts`.
    std::function<std::deque<int>(const QString& url, const QStringList& mirrors)> answer;
    QStringList startedUrls;
    QList<QStringList> startedMirrors;   // per start, the other sources it was given
    QList<int> paused, resumed, cancelled;
    QSet<int> waitingHandles;   // transfers over, waiting for their pass
    int cancelLag = 0;   // polls a cancelled download still reports itself active
    core::SFailure reason{core::FailureKind::Connection, QStringLiteral("HTTP 404 Not Found from a")};
    int retryAfter = -1;   // what every failed transfer was asked to wait
    QHash<QString, int> retryAfterOf;   // source URL -> what its failed transfers were asked to wait

    bool StartDownload(const engine::SFileRequest& request, int& handle) override
    {
        const QString& url = request.url;
        const int fileId = request.fileId;
        const QStringList& mirrors = request.mirrors;
        startedUrls << url;
        startedMirrors << mirrors;
        handle = ++m_lastHandle;
        m_urls[handle] = url;
        auto& starts = scripts[fileId];
        if (answer)
            m_statuses[handle] = answer(url, mirrors);
        else
            m_statuses[handle] = starts.empty() ? std::deque<int>{engine::StatusFinished} : starts.front();
        if (starts.size() > 1)
            starts.pop_front();
        return true;
    }
    int GetDownloadStatus(int handle, double& percent, std::int64_t&) override
    {
        auto& statuses = m_statuses[handle];
        const int status = statuses.front();
        if (statuses.size() > 1)
            statuses.pop_front();
        if (cancelled.contains(handle))
            return m_lag[handle]-- > 0 ? engine::StatusActive : engine::StatusFinished;
        percent = status == engine::StatusFinished ? 100 : 50;
        return status;
    }
    int GetDownloadSystemError(int) override { return 0; }
    bool GetDownloadFailure(int, core::SFailure& failure) override
    {
        failure = reason;
        return true;
    }
    bool IsWaitingForPass(int handle) override { return waitingHandles.contains(handle); }
    int GetRetryAfterSeconds(int handle) override { return retryAfterOf.value(m_urls.value(handle), retryAfter); }
    bool GetExtractedFiles(int, QStringList&) override { return false; }
    int PauseDownload(int handle) override { paused << handle; return 0; }
    int ResumeDownload(int handle) override { resumed << handle; return 0; }
    int CancelDownload(int handle) override
    {
        cancelled << handle;
        m_lag[handle] = cancelLag;
        return 0;
    }
    double GetDirectoryProgress(const QString&) override { return 0; }
    int SetBatchHook(engine::BatchHook) override { return 0; }

private:
    int m_lastHandle = 0;
    QHash<int, std::deque<int>> m_statuses;
    QHash<int, int> m_lag;
    QHash<int, QString> m_urls;   // handle -> its source
};

class DownloadRun : public ::testing::Test {
protected:
    void Add(int id, const QString& name, const QStringList& urls)
    {
        auto file = std::make_unique<CDownloadFile>();
        file->Id = id;
        file->Name = name;
        for (const QString& address : urls) {
            auto url = std::make_unique<protocol::CDownloadFileUrl>();
            url->Url = address;
            url->Load = 10 + int(file->Urls.GetSize());   // known loads: chosen in this order
            file->Urls.Add(std::move(url));
        }
        m_list.Files.Add(std::move(file));
    }
    run::CDownloadRun& Start()
    {
        m_run = std::make_unique<run::CDownloadRun>(m_engine, &m_info);
        m_run->SetTargetPath(m_root.path() + "/");
        m_run->AddFiles(m_list);
        m_run->Start();
        return *m_run;
    }
    const CDownloadFile& File(int index) const { return *m_run->Files()[std::size_t(index)]; }
    // Passes until `done` holds, at most `limit` of them.
    bool PassUntil(const std::function<bool()>& done, int limit = 100)
    {
        for (int i = 0; i < limit && !done(); ++i)
            m_run->Tick();
        return done();
    }

    QTemporaryDir m_root;
    ScriptedEngine m_engine;
    protocol::CDownloaderInfo m_info;
    protocol::CDownloadInstructions m_list;
    std::unique_ptr<run::CDownloadRun> m_run;
};

} // namespace

TEST_F(DownloadRun, TransientErrorsRestartTenTimesFromTheNextSourceThenTheFileFails)
{
    Add(1, "data.bin", {"http://a/data.bin", "http://b/data.bin"});
    m_engine.scripts[1] = {{engine::StatusTransferBroken}};
    run::CDownloadRun& run = Start();
    ASSERT_TRUE(PassUntil([&] { return m_engine.startedUrls.size() == 11 && File(0).ProcessingStep == protocol::StepDownloadError; }));
    run.Tick();
    run.Tick();
    // Eleven starts in all, alternating between the sources, then it stays failed.
    EXPECT_EQ(m_engine.startedUrls.size(), 11);
    for (int i = 0; i < m_engine.startedUrls.size(); ++i)
        EXPECT_EQ(m_engine.startedUrls[i], i % 2 == 0 ? "http://a/data.bin" : "http://b/data.bin") << i;
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadError);
    EXPECT_EQ(File(0).RetryCount, 0);
    EXPECT_EQ(File(0).FailureReason, "HTTP 404 Not Found from a");
    EXPECT_FALSE(run.IsCompleted());
}

TEST_F(DownloadRun, APassTellsOfTheFilesItChangedAndOnlyOfThose)
{
    Add(1, "a.bin", {"http://a/a.bin"});
    Add(2, "b.bin", {"http://a/b.bin"});
    m_engine.scripts[1] = {{engine::StatusActive, engine::StatusActive, engine::StatusActive, engine::StatusFinished}};
    m_engine.scripts[2] = {{engine::StatusActive}};   // stays half done
    run::CDownloadRun& run = Start();
    // A vector: Qt compares an emptied list with a new one by memcmp with a null pointer.
    using Changed = std::vector<const CDownloadFile*>;
    Changed changed;
    QObject::connect(&run, &run::CDownloadRun::FileChanged, [&](const CDownloadFile& file) { changed.push_back(&file); });
    const auto pass = [&] {
        changed.clear();
        run.Tick();
        return changed;
    };
    EXPECT_EQ(pass(), (Changed{&File(0), &File(1)}));   // both start
    EXPECT_EQ(pass(), (Changed{&File(0), &File(1)}));   // both at half
    EXPECT_EQ(pass(), Changed());
    EXPECT_EQ(pass(), Changed());
    EXPECT_EQ(pass(), Changed{&File(0)});   // finished
    // Pause tells of the file it pauses.
    changed.clear();
    run.PauseAll();
    EXPECT_EQ(changed, Changed{&File(1)});
}

TEST_F(DownloadRun, AFailedFileKeepsTheKindOfItsFailure)
{
    using Kind = core::FailureKind;
    struct Case {
        const char* what;
        int status;
        core::SFailure reason;   // the engine's words
        Kind kind;
        std::int32_t step;
    } cases[] = {
        {"an HTTP error", engine::StatusRequestFailed, {Kind::Http, QStringLiteral("HTTP 404 Not Found from a")}, Kind::Http,
         protocol::StepDownloadError},
        {"an archive that cannot be unpacked", engine::StatusExtractionFailed, {Kind::Unpack, QStringLiteral("bad entry")},
         Kind::Unpack, protocol::StepUnzipError},
        {"held back, without words", engine::StatusHeldBack, {}, Kind::HeldBack, protocol::StepDownloadError},
        {"a failed write, without words", engine::StatusWriteFailed, {}, Kind::DiskFull, protocol::StepDownloadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_list.Files.RemoveAllAndDelete();
        Add(1, "data.bin", {"http://a/data.bin"});
        m_engine.scripts[1] = {{engine::StatusActive, c.status}};
        m_engine.reason = c.reason;
        run::CDownloadRun& run = Start();
        ASSERT_TRUE(PassUntil([&] { return File(0).ProcessingStep == c.step; }));
        EXPECT_EQ(run.FailureOf(File(0)).kind, c.kind);
        EXPECT_EQ(run.FailureOf(File(0)).message, File(0).FailureReason);
    }
}

TEST_F(DownloadRun, ARetryWaitsAsLongAsTheServerAskedUnlessPlayIsPressed)
{
    Add(1, "data.bin", {"http://a/data.bin"});
    m_engine.scripts[1] = {{engine::StatusRequestFailed}, {engine::StatusRequestFailed}, {engine::StatusActive}};
    m_engine.retryAfter = 2;
    run::CDownloadRun& run = Start();
    ASSERT_TRUE(PassUntil([&] { return File(0).ProcessingStep == protocol::StepNone; }));
    QElapsedTimer sinceFailure;
    sinceFailure.start();
    // Passes go on meanwhile; the file starts again once the time is up, not before.
    QDeadlineTimer deadline(std::chrono::seconds(10));
    while (m_engine.startedUrls.size() < 2 && !deadline.hasExpired()) {
        run.Tick();
        // The retry timer fires from the event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    EXPECT_EQ(m_engine.startedUrls.size(), 2);
    EXPECT_GE(sinceFailure.elapsed(), 2000);

    // It fails again and waits again, but Play starts it at once.
    ASSERT_TRUE(PassUntil([&] { return File(0).ProcessingStep == protocol::StepNone; }));
    run.PrepareRestart();
    run.Tick();
    EXPECT_EQ(m_engine.startedUrls.size(), 3);
}

struct RetryWaitCase {
    const char* name;
    QStringList urls;
    QHash<QString, int> retryAfterOf;   // the others fail without asking to wait
    int starts;                         // until the file is given up
    int startsFromA;
    const char* reason;
};

void PrintTo(const RetryWaitCase& c, std::ostream* out) { *out << c.name; }

class RetryWaits : public DownloadRun, public ::testing::WithParamInterface<RetryWaitCase> {};

TEST_P(RetryWaits, ASourceMayKeepAFileWaitingOnlySoLongInAll)
{
    const RetryWaitCase& c = GetParam();
    Add(1, "data.bin", c.urls);
    m_engine.scripts[1] = {{engine::StatusRequestFailed}};
    m_engine.retryAfterOf = c.retryAfterOf;
    run::CDownloadRun& run = Start();
    run.SetRetryWaitBudget(std::chrono::seconds(2));
    QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!run.IsSettled() && !deadline.hasExpired()) {
        run.Tick();
        // The retry timer fires from the event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    ASSERT_TRUE(run.IsSettled());
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadError);
    EXPECT_EQ(m_engine.startedUrls.size(), c.starts) << qPrintable(m_engine.startedUrls.join(' '));
    EXPECT_EQ(m_engine.startedUrls.count("http://a/data.bin"), c.startsFromA) << qPrintable(m_engine.startedUrls.join(' '));
    EXPECT_TRUE(File(0).FailureReason.contains(QLatin1String(c.reason))) << qPrintable(File(0).FailureReason);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RetryWaits,
    ::testing::Values(
        // Asked for 1 s each time: twice fits the 2 s, the third ask gives the file up.
        RetryWaitCase{"TheOnlySourceIsGivenUpWithTheReason", {"http://a/data.bin"}, {{"http://a/data.bin", 1}}, 3, 3,
                      "gave up waiting after the server asked to come back later for more than 2 s in all: HTTP 404"},
        // The other source goes on alone once the first has kept it waiting too long.
        RetryWaitCase{"TheOtherSourceGoesOnAlone", {"http://a/data.bin", "http://b/data.bin"},
                      {{"http://a/data.bin", 1}}, 11, 3, "HTTP 404 Not Found from a"},
        RetryWaitCase{"EverySourceWaitedOutGivesTheFileUp", {"http://a/data.bin", "http://b/data.bin"},
                      {{"http://a/data.bin", 1}, {"http://b/data.bin", 1}}, 6, 3, "gave up waiting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadRun, AFileWhoseTransferIsOverSaysThatItWaitsForItsPass)
{
    Add(1, "done.bin", {"http://a/done.bin"});
    m_engine.scripts[1] = {{engine::StatusActive, engine::StatusActive, engine::StatusFinished}};
    run::CDownloadRun& run = Start();
    run.Tick();   // started
    run.Tick();   // still transferring
    EXPECT_EQ(File(0).StepDetail, protocol::DetailNone);
    m_engine.waitingHandles.insert(File(0).Handle);
    run.Tick();
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloading);
    EXPECT_EQ(File(0).StepDetail, protocol::DetailWaitingForPass);
    ASSERT_TRUE(PassUntil([&] { return File(0).ProcessingStep == protocol::StepDownloadFinished; }));
    EXPECT_EQ(File(0).StepDetail, protocol::DetailNone);
}

TEST_F(DownloadRun, AHeldBackFileWaitsForPlayAndThenTheRunCompletesOnce)
{
    Add(1, "good.bin", {"http://a/good.bin"});
    Add(2, "bad.bin", {"http://a/bad.bin"});
    // At the first start the good file is held back because the other one
    // could not be written (no space); the second start of each goes through.
    m_engine.scripts[1] = {{engine::StatusActive, engine::StatusHeldBack}, {engine::StatusFinished}};
    m_engine.scripts[2] = {{engine::StatusActive, engine::StatusWriteFailed}, {engine::StatusFinished}};
    run::CDownloadRun& run = Start();
    QSignalSpy completed(&run, &run::CDownloadRun::Completed);
    run.Tick();
    ASSERT_TRUE(PassUntil([&] { return !run.IsActive(); }));
    run.Tick();
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadError);
    EXPECT_TRUE(run.IsHeldBack(File(0)));
    EXPECT_EQ(m_engine.startedUrls.size(), 2);   // neither restarted by itself
    EXPECT_EQ(run.LastPass().diskFull, 1);

    run.PrepareRestart();
    EXPECT_EQ(run.RunCount(), 2);
    ASSERT_TRUE(PassUntil([&] { return run.IsCompleted(); }));
    EXPECT_FALSE(run.IsHeldBack(File(0)));
    run.Tick();
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(m_info.OverallPercent, 100.0);
}

TEST_F(DownloadRun, PauseHoldsTheFilesAndStopCancelsThem)
{
    Add(1, "a.bin", {"http://a/a.bin"});
    Add(2, "b.bin", {"http://a/b.bin"});
    m_engine.scripts[1] = {{engine::StatusActive}};
    m_engine.scripts[2] = {{engine::StatusActive}};
    run::CDownloadRun& run = Start();
    run.Tick();
    run.Tick();
    ASSERT_EQ(File(0).ProcessingStep, protocol::StepDownloading);
    run.PauseAll();
    run.Tick();
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadPaused);
    EXPECT_EQ(m_engine.paused.size(), 2);
    EXPECT_TRUE(run.AnyPaused());
    run.ResumeAll();
    run.Tick();
    EXPECT_EQ(m_engine.resumed.size(), 2);
    EXPECT_EQ(File(1).ProcessingStep, protocol::StepDownloading);

    run.StopAll();
    EXPECT_EQ(m_engine.cancelled.size(), 2);
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadCanceled);
    EXPECT_EQ(File(1).ProcessingStep, protocol::StepDownloadCanceled);
    EXPECT_FALSE(run.IsActive());
    run.Tick();
    EXPECT_EQ(m_engine.startedUrls.size(), 2);   // stopped: nothing starts again
}

TEST_F(DownloadRun, ARestartWhileFilesStillLetGoOfTheirCancelCompletesTheRun)
{
    // A suspend and a resume back to back: the files were asked to stop
    // and still run when the restart comes.
    Add(1, "a.bin", {"http://a/a.bin"});
    Add(2, "b.bin", {"http://a/b.bin"});
    m_engine.scripts[1] = {{engine::StatusActive}, {engine::StatusFinished}};
    m_engine.scripts[2] = {{engine::StatusActive}, {engine::StatusFinished}};
    m_engine.cancelLag = 3;
    run::CDownloadRun& run = Start();
    run.Tick();
    run.Tick();
    run.StopAll();
    ASSERT_EQ(File(0).ProcessingStep, protocol::StepDownloading);
    EXPECT_TRUE(run.IsCancelling());
    run.PrepareRestart();
    EXPECT_EQ(run.RunCount(), 2);
    EXPECT_TRUE(PassUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(m_engine.startedUrls.size(), 4);
}

TEST_F(DownloadRun, ABadCopyIsFetchedOnceFromEachSourceThenTheFileIsDamaged)
{
    // The first copy comes from all three sources at once; its bad bytes
    // blame none of them, so each then gets an attempt of its own.
    Add(1, "data.bin", {"http://a/data.bin", "http://b/data.bin", "http://c/data.bin"});
    m_engine.scripts[1] = {{engine::StatusDataRejected}};
    m_engine.reason = {core::FailureKind::Digest, QStringLiteral("digest mismatch: expected 01, got 02")};
    run::CDownloadRun& run = Start();
    ASSERT_TRUE(PassUntil([&] { return m_engine.startedUrls.size() == 4 && File(0).ProcessingStep == protocol::StepDownloadError; }));
    for (int i = 0; i < 5; ++i)
        run.Tick();
    EXPECT_EQ(m_engine.startedUrls,
              QStringList({"http://a/data.bin", "http://a/data.bin", "http://b/data.bin", "http://c/data.bin"}));
    EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadError);
    EXPECT_EQ(File(0).FailureReason,
              "the file on the server is damaged (served by http://a/data.bin, http://b/data.bin, http://c/data.bin): "
              "digest mismatch: expected 01, got 02");
    // Play tries again: the vendor may have mended the file.
    run.PrepareRestart();
    EXPECT_TRUE(PassUntil([&] { return m_engine.startedUrls.size() == 8; }));
}

TEST_F(DownloadRun, AfterABadCopyEachSourceIsTriedAloneUntilOneServesTheFile)
{
    const QStringList sources{"http://a/data.bin", "http://b/data.bin", "http://c/data.bin"};
    struct Case {
        const char* what;
        QString good;          // the one source with the right file
        QString breaksOnce;    // a source whose first attempt alone breaks off
        QStringList alone;     // the sources started alone, in order
    } cases[] = {
        {"the first source is good", sources[0], {}, {sources[0]}},
        {"the second source is good", sources[1], {}, {sources[0], sources[1]}},
        {"the last source is good", sources[2], {}, {sources[0], sources[1], sources[2]}},
        // A broken transfer does not end a source's attempt: it goes on from there.
        {"the good source breaks off once", sources[1], sources[1], {sources[0], sources[1], sources[1]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_list.Files.RemoveAllAndDelete();
        m_engine.startedUrls.clear();
        m_engine.startedMirrors.clear();
        Add(1, "data.bin", sources);
        m_engine.reason = {core::FailureKind::Digest, QStringLiteral("digest mismatch: expected 01, got 02")};
        QSet<QString> broken;
        m_engine.answer = [&](const QString& url, const QStringList& mirrors) -> std::deque<int> {
            if (!mirrors.isEmpty() || url != c.good)
                return {engine::StatusActive, engine::StatusDataRejected};
            if (url == c.breaksOnce && !broken.contains(url)) {
                broken.insert(url);
                m_engine.reason = {core::FailureKind::Connection, QStringLiteral("the answer ended early")};
                return {engine::StatusActive, engine::StatusTransferBroken};
            }
            return {engine::StatusActive, engine::StatusFinished};
        };
        run::CDownloadRun& run = Start();
        EXPECT_TRUE(PassUntil([&] { return run.IsSettled(); }, 60));
        EXPECT_EQ(File(0).ProcessingStep, protocol::StepDownloadFinished) << qPrintable(File(0).FailureReason);
        ASSERT_FALSE(m_engine.startedUrls.isEmpty());
        EXPECT_EQ(m_engine.startedMirrors.front(), QStringList({sources[1], sources[2]}));  // the first copy is split
        EXPECT_EQ(m_engine.startedUrls.mid(1), c.alone);
        for (qsizetype k = 1; k < m_engine.startedMirrors.size(); ++k)
            EXPECT_TRUE(m_engine.startedMirrors[k].isEmpty()) << "start " << k << " was split";
    }
}

TEST_F(DownloadRun, HeldBackFilesFinishWhenTheFileThatFailedIsGivenUp)
{
    // A copy damaged on every source is given up; the files its passes held
    // back are whole and finish without it, in either order of polling.
    for (const bool damagedFirst : {false, true}) {
        SCOPED_TRACE(damagedFirst ? "damaged file first" : "held-back file first");
        m_list.Files.RemoveAllAndDelete();
        m_engine.startedUrls.clear();
        if (damagedFirst)
            Add(2, "damaged.bin", {"http://a/damaged.bin", "http://b/damaged.bin"});
        Add(1, "good.bin", {"http://a/good.bin"});
        if (!damagedFirst)
            Add(2, "damaged.bin", {"http://a/damaged.bin", "http://b/damaged.bin"});
        const int good = damagedFirst ? 1 : 0;
        m_engine.reason = {core::FailureKind::Digest, QStringLiteral("digest mismatch: expected 00, got 11")};
        m_engine.scripts[1] = {{engine::StatusActive, engine::StatusHeldBack}};
        m_engine.scripts[2] = {{engine::StatusActive, engine::StatusDataRejected}};
        // Held back again with the second source's bad copy, then alone it finishes.
        m_engine.scripts[1].push_back({engine::StatusActive, engine::StatusHeldBack});
        m_engine.scripts[1].push_back({engine::StatusFinished});
        run::CDownloadRun& run = Start();
        EXPECT_TRUE(PassUntil([&] { return run.IsSettled(); }, 30));
        EXPECT_EQ(File(good).ProcessingStep, protocol::StepDownloadFinished);
        EXPECT_EQ(File(1 - good).ProcessingStep, protocol::StepDownloadError);
        EXPECT_TRUE(File(1 - good).FailureReason.startsWith("the file on the server is damaged")) << qPrintable(File(1 - good).FailureReason);
        EXPECT_FALSE(run.IsCompleted());
    }
}

TEST_F(DownloadRun, HeldBackFilesFinishWhenAFileIsGivenUpAfterItsRetries)
{
    // A transfer that keeps breaking is given up after its retries; the file
    // its passes held back is whole and finishes without it, in either order
    // of polling. The engine holds the good file back for as long as the
    // broken one is still to come.
    for (const bool brokenFirst : {false, true}) {
        SCOPED_TRACE(brokenFirst ? "broken file first" : "held-back file first");
        m_list.Files.RemoveAllAndDelete();
        m_engine.startedUrls.clear();
        if (brokenFirst)
            Add(2, "broken.bin", {"http://a/broken.bin", "http://b/broken.bin"});
        Add(1, "good.bin", {"http://a/good.bin"});
        if (!brokenFirst)
            Add(2, "broken.bin", {"http://a/broken.bin", "http://b/broken.bin"});
        const int good = brokenFirst ? 1 : 0;
        m_engine.answer = [&](const QString& url, const QStringList&) -> std::deque<int> {
            if (url.endsWith("broken.bin"))
                return {engine::StatusActive, engine::StatusTransferBroken};
            if (File(1 - good).ProcessingStep == protocol::StepDownloadError)
                return {engine::StatusFinished};
            return {engine::StatusActive, engine::StatusHeldBack};
        };
        run::CDownloadRun& run = Start();
        EXPECT_TRUE(PassUntil([&] { return run.IsSettled(); }, 100));
        EXPECT_EQ(File(1 - good).ProcessingStep, protocol::StepDownloadError);
        EXPECT_EQ(File(1 - good).FailureReason, "HTTP 404 Not Found from a");
        EXPECT_EQ(File(good).ProcessingStep, protocol::StepDownloadFinished) << qPrintable(File(good).FailureReason);
        EXPECT_EQ(m_engine.startedUrls.count("http://a/broken.bin") + m_engine.startedUrls.count("http://b/broken.bin"), 11);
        EXPECT_FALSE(run.IsCompleted());
    }
}

TEST_F(DownloadRun, AHeldBackFileGoesAgainWithTheRestartOfTheFileThatFailed)
{
    // Whichever of the two is polled first, the held-back file starts again
    // with the broken one's automatic restart; nobody presses play.
    for (const bool brokenFirst : {false, true}) {
        SCOPED_TRACE(brokenFirst ? "broken file first" : "held-back file first");
        m_list.Files.RemoveAllAndDelete();
        m_engine.startedUrls.clear();
        if (brokenFirst)
            Add(2, "broken.bin", {"http://a/broken.bin"});
        Add(1, "good.bin", {"http://a/good.bin"});
        if (!brokenFirst)
            Add(2, "broken.bin", {"http://a/broken.bin"});
        const int good = brokenFirst ? 1 : 0;
        m_engine.scripts[1] = {{engine::StatusActive, engine::StatusHeldBack}, {engine::StatusFinished}};
        m_engine.scripts[2] = {{engine::StatusActive, engine::StatusTransferBroken}, {engine::StatusFinished}};
        run::CDownloadRun& run = Start();
        EXPECT_TRUE(PassUntil([&] { return run.IsCompleted(); }, 20));
        EXPECT_EQ(File(good).ProcessingStep, protocol::StepDownloadFinished);
        EXPECT_EQ(m_engine.startedUrls.size(), 4);
    }
}
