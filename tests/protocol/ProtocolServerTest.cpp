// The protocol against the reference server on loopback, with its faults.
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Envelope.h"
#include "protocol/InternetRequest.h"
#include "protocol/Picture.h"
#include "protocol/Product.h"
#include "protocol/TaskDownload.h"
#include "protocol/TaskInitialization.h"
#include "protocol/TaskLog.h"

#include "core/WorkerPool.h"
#include "platform/HttpTransfer.h"
#include "tests/support/TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QUrl>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace dlm::protocol;
using dlm::core::ManualEvent;
using dlm::core::TaskId;
using dlm::core::WorkerPool;
using dlm::core::WorkerPoolRef;
using dlm::core::WorkerTask;
using dlm::test::DemoServer;
using dlm::test::waitUntil;

namespace {

// Fails the test when the file cannot be written.
void writeFile(const QString& path, const QByteArray& bytes)
{
    // ASSERT_TRUE can only return from a void function, so it lives here and ends only this
    // helper, not the calling test.
    ASSERT_TRUE(dlm::test::writeFile(path, bytes));
}

// The order token the demo server knows. Rows that need an unknown order pass another string, such
// as "UNKNOWN-ORDER", which step 1 answers with StatusEnvelopeNotOk.
constexpr char DemoOrder[] = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB";

// The machine id is fixed so every request carries the same value. The order defaults to
// DemoOrder, and catalog tests pass the token listed in their product's "orders".
void configure(CDownloaderInfo& info, const DemoServer& server, const QString& order = DemoOrder)
{
    info.SetBaseUrl(server.baseUrl());
    info.OrderId = order;
    info.MachineId = "0f1e2d3c-aaaa-bbbb-cccc-001122334455";
}

// Each status other than not started or running ends the wait, StatusDone and every error status
// alike, so waitUntil stops polling on failure too.
bool isFinal(int status)
{
    return status != StatusNotStarted && status != StatusRunning;
}

// Runs a task the way the program does: queued on a pool of the
// application's size, status polled, the pool closed as at exit.
// Whether a request reached a server started with "loadcheck-hang" (and
// without --quiet), which holds it unanswered.
bool IsHeld(const DemoServer& server)
{
    const QString log = server.standardError();
    // Both texts must appear in the server's standard error: the path alone shows the request
    // arrived, and "\" held" shows the reply is being withheld. Servers started with --quiet log
    // nothing, so this stays false there.
    return log.contains(QStringLiteral("/loadcheck.php")) && log.contains(QStringLiteral("\" held"));
}

// make receives the pool's ref because a list task queues its load checks on that same pool.
// Cancel (1 s) and Shutdown (5 s) run even after the task has ended, and the status is polled once
// more afterwards. A wait that timed out fails the test but still returns whatever status the task
// left.
int runTask(const std::function<WorkerTask*(WorkerPoolRef)>& make, const std::function<int()>& poll,
            std::chrono::milliseconds wait = std::chrono::seconds(60))
{
    WorkerPool pool;
    pool.Initialize(4);
    pool.QueueTask(make(pool.Ref()));
    EXPECT_TRUE(waitUntil([&] { return isFinal(poll()); }, wait));
    pool.CancelAllTasks(1000, true);
    pool.Shutdown(5000);
    return poll();
}

// For tasks built up front: the ref is ignored because such a task does not queue work of its own.
int runTask(WorkerTask* task, const std::function<int()>& poll,
            std::chrono::milliseconds wait = std::chrono::seconds(60))
{
    return runTask([task](WorkerPoolRef) { return task; }, poll, wait);
}

int initialize(CDownloaderInfo& info)
{
    // The task gets the record from NewInitialization, and its status is read back through info,
    // not through the task, which the pool owns.
    return runTask(new CMLThreadPoolTaskInitialization(info.NewInitialization(), info.GetStep1Url()),
                   [&] { return info.PollInitStatus(); });
}

int downloadList(CDownloaderInfo& info)
{
    return runTask([&](WorkerPoolRef pool) {
        // The list task needs the pool's ref to queue its load checks beside itself.
        return new CMLThreadPoolTaskDownload(pool, info.NewFileList(), info.GetStep2Url());
    }, [&] { return info.PollFileListStatus(); });
}

QByteArray png(int width, int height)
{
    // RGB32 without alpha. Callers pick a distinct size for each picture so a test can tell from
    // the width which one was kept.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A one-product catalog whose box shots are tried in turn.
void writePictureCatalog(const QString& folder)
{
    // Box shots are tried as first.png (10 wide), page.png (HTML under a .png name) and box.png
    // (33 x 44), and the reseller logo is 21 x 7. When the first is unavailable the kept width is
    // 33, which names box.png.
    writeFile(folder + "/first.png", png(10, 10));
    writeFile(folder + "/page.png", "<html><body>Not a picture</body></html>");
    writeFile(folder + "/box.png", png(33, 44));
    writeFile(folder + "/logo.png", png(21, 7));
    writeFile(folder + "/data.bin", QByteArray(1000, 'x'));
    // "PICTURES" in orders is the token tests pass to configure to reach this product. One small
    // data file keeps step 2 valid.
    QJsonObject product{
        {"orders", QJsonArray{"PICTURES"}},
        {"name", "Picture Product"},
        {"boxshots", QJsonArray{"first.png", "page.png", "box.png"}},
        {"reseller", QJsonObject{{"name", "Seller"}, {"logos", QJsonArray{"logo.png"}}}},
        {"files", QJsonArray{QJsonObject{{"id", 1}, {"name", "data.bin"}, {"source", "data.bin"}}}},
    };
    writeFile(folder + "/pictures.json", QJsonDocument(product).toJson());
}

} // namespace

TEST(InternetRequestServer, GetsBodiesAndFailsOnErrorStatus)
{
    // Only missing.png answers 404; the base URL still serves a normal body.
    DemoServer server({"--quiet", "--fault", "http404:missing.png"});
    ASSERT_TRUE(server.isRunning());
    CInternetRequest request;
    // Send returns 1 when a body arrived and 0 on any failure. The 3 is the attempt count, and the
    // last argument is an optional stop event.
    ASSERT_EQ(request.Send(DownloaderAgent, server.baseUrl(), CInternetRequest::VerbGet, {}, nullptr, 3, nullptr), 1);
    EXPECT_FALSE(request.GetResponseText().isEmpty());
    QByteArray bytes;
    EXPECT_EQ(request.GetResponseBytes(bytes), 1);

    // A 404 returns 0 and empties Response, so no body from the call before survives.
    // GetResponseBytes then reports 0 and clears the caller's buffer.
    EXPECT_EQ(request.Send(DownloaderAgent, server.baseUrl() + "pictures/demo/missing.png",
                           CInternetRequest::VerbGet, {}, nullptr, 3, nullptr), 0);
    EXPECT_TRUE(request.Response().isEmpty());
    EXPECT_EQ(request.GetResponseBytes(bytes), 0);
    EXPECT_TRUE(bytes.isEmpty());
    // POST needs a body.
    EXPECT_EQ(request.Send(DownloaderAgent, server.baseUrl(), CInternetRequest::VerbPost, {}, nullptr, 3, nullptr), 0);
}

TEST(InternetRequestServer, OffersOnlyHttp11OverTls)
{
    DemoServer server({"--quiet", "--tls-probe"});
    ASSERT_TRUE(server.isRunning());
    // The first entry is the probe's URL, and each later entry lists the protocols one TLS hello
    // offered.
    const QStringList before = server.tlsProbe();
    ASSERT_EQ(before.size(), 1);
    CInternetRequest request;
    // The probe never answers, so each attempt fails after its hello.
    EXPECT_EQ(request.Send(DownloaderAgent, before[0] + "dlmgr_step1.php", CInternetRequest::VerbGet, {}, nullptr, 2,
                           nullptr), 0);
    // mid(1) drops the URL. With two attempts there are two hellos, each offering http/1.1 alone.
    EXPECT_EQ(server.tlsProbe().mid(1).join(' ').toStdString(), "http/1.1 http/1.1");
}

TEST(InternetRequestServer, RefusesUrlsItMustNotFetchWithoutTouchingTheResponse)
{
    DemoServer server({"--quiet"});
    CInternetRequest request;
    ASSERT_EQ(request.Send(DownloaderAgent, server.baseUrl(), CInternetRequest::VerbGet, {}, nullptr, 1, nullptr), 1);
    const QByteArray before = request.Response();
    // Each refused URL returns 0 and leaves the previous body in Response. A refusal happens
    // before any request, unlike the 404 above, which empties it.
    for (const QString url : {"40", "", "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://h/", "http://"}) {
        EXPECT_EQ(request.Send(DownloaderAgent, url, CInternetRequest::VerbGet, {}, nullptr, 3, nullptr), 0)
            << url.toStdString();
        EXPECT_EQ(request.Response(), before);
    }
    // The stop event starts out set, so Send returns 0 at once and empties the response. The 1 s
    // bound shows that no attempt waited on the network.
    ManualEvent stop(true);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(request.Send(DownloaderAgent, server.baseUrl(), CInternetRequest::VerbGet, {}, nullptr, 3, &stop), 0);
    EXPECT_TRUE(request.Response().isEmpty());
    EXPECT_LT(timer.elapsed(), 1000);
}

TEST(InternetRequestServer, ABodyOverTheCapFailsTheRequest)
{
    QTemporaryDir files;
    // One byte over MaxResponseBytes fails with no partial body, while exactly MaxResponseBytes
    // succeeds, so the cap includes its limit.
    writeFile(files.filePath("big.bin"), QByteArray(CInternetRequest::MaxResponseBytes + 1, 'b'));
    writeFile(files.filePath("fits.bin"), QByteArray(CInternetRequest::MaxResponseBytes, 'f'));
    DemoServer server({"--quiet", "--files", files.path()});
    CInternetRequest request;
    EXPECT_EQ(request.Send(DownloaderAgent, server.baseUrl() + "files/big.bin", CInternetRequest::VerbGet, {},
                           nullptr, 1, nullptr), 0);
    EXPECT_TRUE(request.Response().isEmpty());
    EXPECT_EQ(request.Send(DownloaderAgent, server.baseUrl() + "files/fits.bin", CInternetRequest::VerbGet, {},
                           nullptr, 1, nullptr), 1);
    EXPECT_EQ(request.Response().size(), CInternetRequest::MaxResponseBytes);
}

namespace {

// A GET with a deadline and three attempts on a thread of its own, and how
// long it took; a request that ignored its deadline is stopped after four.
struct TimedSend {
    // -1 means Send has not returned yet; Send itself returns only 0 or 1.
    int result = -1;
    qint64 elapsedMs = 0;
};

TimedSend sendWithDeadline(CInternetRequest& request, const QString& url, std::chrono::milliseconds deadline)
{
    // The deadline covers the whole Send, all three attempts together, while the body cap stays
    // the usual one.
    request.SetLimits({deadline, CInternetRequest::MaxResponseBytes});
    ManualEvent stop;
    std::atomic<int> result{-1};
    QElapsedTimer timer;
    timer.start();
    // Send runs off the test thread so its time can be measured and a request that overruns can be
    // stopped and joined.
    std::thread sender([&] { result = request.Send(DownloaderAgent, url, CInternetRequest::VerbGet, {}, nullptr, 3, &stop); });
    // Polling stops at four deadlines. The elapsed time is read before stop is set, so a timely
    // end is not hidden by the stop.
    EXPECT_TRUE(waitUntil([&] { return result.load() != -1; }, deadline * 4));
    const qint64 elapsed = timer.elapsed();
    // stop is set even after a normal end so that join never waits on a request that ignored its
    // deadline.
    stop.set();
    sender.join();
    return {result.load(), elapsed};
}

} // namespace

TEST(InternetRequestServer, ADeadlineEndsTheRequestWhateverItsAttemptsGet)
{
    // A reply that drips faster than the low-speed limit, and a server that
    // never sends its headers: each attempt alone would last a minute or more.
    struct Case {
        const char* fault;
        std::function<QString(const DemoServer&)> url;
    };
    const Case cases[] = {
        {"reply-rate:25",
         [](const DemoServer& server) {
             CDownloaderInfo info;
             configure(info, server);
             // Step 1's URL, so the dripping reply is a real step 1 answer.
             return ProtectQuery(info.GetStep1Url());
         }},
        {"loadcheck-hang",
         [](const DemoServer& server) { return ProtectQuery(server.baseUrl() + "mirror1/loadcheck.php?x=1"); }},
    };
    constexpr std::chrono::milliseconds deadline{1500};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        DemoServer server({"--quiet", "--fault", c.fault});
        ASSERT_TRUE(server.isRunning());
        CInternetRequest request;
        const TimedSend sent = sendWithDeadline(request, c.url(server), deadline);
        EXPECT_EQ(sent.result, 0);
        // Taking at least the deadline less 100 ms shows the request ended because of the
        // deadline, not through an earlier failure. For 1500 ms that is at least 1400 ms.
        EXPECT_GE(sent.elapsedMs, deadline.count() - 100);
        EXPECT_TRUE(request.Response().isEmpty());
    }
}

TEST(InternetRequestServer, TheDeadlineCoversAllAttemptsNotEachAlone)
{
    // The first attempt breaks off late, well inside the deadline; the
    // second would drip for minutes. Only what the first left of the
    // deadline is the second's: a fresh one would end it much later.
    QTemporaryDir served;
    writeFile(served.filePath("slow.bin"), QByteArray(200000, 'x'));
    // No --quiet here: the GET lines counted below come from the server's log. With these options
    // the first attempt breaks off at about 1.5 s and the second drips.
    DemoServer server({"--files", served.path(), "--fault", "rate:1000", "--fault", "drop-once:1500"});
    ASSERT_TRUE(server.isRunning());
    constexpr std::chrono::milliseconds deadline{2500};
    CInternetRequest request;
    const TimedSend sent = sendWithDeadline(request, server.baseUrl() + "files/slow.bin", deadline);
    EXPECT_EQ(sent.result, 0);
    EXPECT_GE(sent.elapsedMs, deadline.count() - 100);
    // The second attempt starts near 1.5 s, so a fresh 2.5 s deadline would end it near 4 s. The
    // shared deadline ends it near 2.5 s, inside the 3.5 s bound.
    EXPECT_LT(sent.elapsedMs, deadline.count() + 1000);  // a fresh deadline would end it at about 4 s
    // Two logged GETs prove that a retry took place, so the shared deadline really spanned two
    // attempts.
    EXPECT_TRUE(waitUntil([&] { return server.standardError().count("GET /files/slow.bin") >= 2; }))
        << "no second attempt; the case shows nothing\n" << server.standardError().toStdString();
}

TEST(InternetRequestServer, CloseFromAnotherThreadAbortsABlockedTransferPromptly)
{
    // Without --quiet, so that IsHeld can read the server log.
    DemoServer server({"--fault", "loadcheck-hang"});
    CInternetRequest request;
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = request.Send(DownloaderAgent, ProtectQuery(server.baseUrl() + "mirror1/loadcheck.php?x=1"),
                              CInternetRequest::VerbGet, {}, nullptr, 1, nullptr);
    });
    // Waiting for both InProgress and the held reply makes Close hit a transfer blocked on a
    // silent server, not one still connecting.
    ASSERT_TRUE(waitUntil([&] { return request.InProgress(); }));
    ASSERT_TRUE(waitUntil([&] { return IsHeld(server); })) << server.standardError().toStdString();
    EXPECT_EQ(result.load(), -1);
    QElapsedTimer timer;
    timer.start();
    // Close is called from the test thread while Send blocks on the sender thread. The result must
    // change from -1 to 0 within 500 ms.
    request.Close();
    EXPECT_TRUE(waitUntil([&] { return result.load() != -1; }, std::chrono::seconds(5)));
    EXPECT_LT(timer.elapsed(), 500);
    sender.join();
    EXPECT_EQ(result.load(), 0);
    // A second Close on an idle request returns without effect.
    request.Close();  // idle: nothing happens
}

TEST(InternetRequestServer, CancellingAPoolTaskBlockedInTheNetworkIsBounded)
{
    DemoServer server({"--fault", "loadcheck-hang"});
    // The task writes its outcome here. Shared ownership lets the test read it after the pool and
    // the task are gone.
    auto result = std::make_shared<CRequestResult>();
    QElapsedTimer timer;
    {
        WorkerPool pool;
        pool.Initialize(4);
        pool.QueueTask(new CMLThreadPoolTaskRequest(server.baseUrl() + "mirror1/loadcheck.php?x=1", result));
        ASSERT_TRUE(waitUntil([&] { return IsHeld(server); })) << server.standardError().toStdString();
        timer.start();
        // Cancel waits 100 ms and Shutdown 1 s, so finishing within 1.5 s shows both limits were
        // kept although the request never got an answer.
        pool.CancelAllTasks(100, true);
        pool.Shutdown(1000);
    }
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_FALSE(result->Succeeded());
}

TEST(ServerSteps, EachStepReachesEveryStatusThroughRealReplies)
{
    // A fault of one step leaves the other alone, so a row checks both steps
    // on one server; rows with the same options share it.
    constexpr int Unchecked = -1;
    struct Case {
        QStringList options;
        QString order;
        int initialization;
        int list;
    };
    const Case cases[] = {
        {{}, DemoOrder, StatusDone, Unchecked},
        {{"--plain"}, DemoOrder, StatusDone, Unchecked},
        {{"--compact"}, DemoOrder, StatusDone, Unchecked},
        {{"--plain", "--compact"}, DemoOrder, StatusDone, Unchecked},
        {{"--fault", "http500:dlmgr_step1.php", "--fault", "http500:dlmgr_step2.php"}, DemoOrder,
         StatusRequestFailed, StatusRequestFailed},
        {{"--fault", "reply-garbage:step1", "--fault", "reply-garbage:step2"}, DemoOrder, StatusDecryptionError,
         StatusDecryptionError},
        {{"--fault", "reply-not-xml:step1", "--fault", "reply-not-xml:step2"}, DemoOrder, StatusNotXml, StatusNotXml},
        {{"--plain", "--fault", "reply-not-xml:step1"}, DemoOrder, StatusNotXml, Unchecked},
        // The download list does not look at the envelope status.
        {{"--fault", "status-error:step1", "--fault", "status-error:step2"}, DemoOrder, StatusEnvelopeNotOk,
         StatusDone},
        {{}, "UNKNOWN-ORDER", StatusEnvelopeNotOk, Unchecked},
        {{"--fault", "no-product-name"}, DemoOrder, StatusProductMissing, Unchecked},
        {{"--fault", "no-reseller-name"}, DemoOrder, StatusProductMissing, Unchecked},
        // Well-formed but bloated: refused before a tree is built.
        {{"--fault", "reply-elements:200000"}, DemoOrder, StatusNotXml, Unchecked},
        {{"--plain", "--compact", "--fault", "reply-elements:200000"}, DemoOrder, StatusNotXml, Unchecked},
        {{"--fault", "reply-elements:1000"}, DemoOrder, StatusDone, Unchecked},
    };
    // One server per distinct option list: rows with equal options reuse the same process. The map
    // holds each server until the test ends.
    std::map<QStringList, std::unique_ptr<DemoServer>> servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString() + " " + c.order.toStdString());
        // operator[] inserts an empty pointer for options not seen before, and that pointer is
        // filled just below.
        std::unique_ptr<DemoServer>& server = servers[c.options];
        if (!server)
            server = std::make_unique<DemoServer>(QStringList{"--quiet"} + c.options);
        ASSERT_TRUE(server->isRunning());
        CDownloaderInfo info;
        configure(info, *server, c.order);
        EXPECT_EQ(initialize(info), c.initialization);
        // A request that failed says why beside its status (only the HTTP
        // fault fails a request here); every other outcome carries no failure.
        const QString httpFailure = "HTTP status 500 from " + QUrl(server->baseUrl()).authority();
        EXPECT_EQ(info.InitFailure.message, c.initialization == StatusRequestFailed ? httpFailure : QString());
        EXPECT_EQ(info.InitFailure.kind, c.initialization == StatusRequestFailed ? dlm::core::FailureKind::Http
                                                                               : dlm::core::FailureKind::None);
        // Success carries the demo catalog's fixed texts, a box shot 160 wide and a logo 64 high.
        if (c.initialization == StatusDone) {
            ASSERT_TRUE(info.Product && info.Reseller && info.Verification);
            EXPECT_EQ(info.Product->Name, "Demo Studio 2025");
            EXPECT_EQ(info.Reseller->Name, "Harbor Lane Software");
            EXPECT_EQ(info.Reseller->NameEx, "Harbor Lane Software Vertrieb GmbH");
            EXPECT_EQ(info.ApplicationTitle, "Demo Studio 2025 - Download");
            EXPECT_EQ(info.ApplicationVersion, "1.0.0");
            ASSERT_TRUE(info.Product->Picture);
            EXPECT_EQ(info.Product->Picture->width(), 160);
            EXPECT_TRUE(info.Product->BoxshotUrl.endsWith("pictures/demo/boxshot.png"));
            ASSERT_TRUE(info.Reseller->Picture);
            EXPECT_EQ(info.Reseller->Picture->height(), 64);
            EXPECT_EQ(info.Verification->Code, 1);
        } else {
            // Any failure leaves product, reseller and verification all unset; none is filled in
            // part.
            EXPECT_FALSE(info.Product || info.Reseller || info.Verification);
        }
        // Rows marked Unchecked test step 1 only.
        if (c.list == Unchecked)
            continue;
        CDownloaderInfo list;
        configure(list, *server, c.order);
        EXPECT_EQ(downloadList(list), c.list);
        EXPECT_EQ(list.FileListFailure.message, c.list == StatusRequestFailed ? httpFailure : QString());
        if (c.list == StatusDone) {
            ASSERT_TRUE(list.FileList);
            // Only the status-error row reaches here with StatusDone, and its list holds no files.
            EXPECT_EQ(list.FileList->Files.GetSize(), 0);
        } else {
            EXPECT_FALSE(list.FileList);
        }
    }
}

TEST(InitializationTask, AServerThatOnlyDripsFailsTheRequestWithinTheLowSpeedWindow)
{
    // The low-speed limit is process-wide, so it is saved here and set back at the end for the
    // tests that follow.
    const dlm::platform::LowSpeedLimit saved = dlm::platform::GetLowSpeedLimit();
    // Fewer than 1024 bytes in any 2 seconds counts as too slow, as the failure message below
    // spells out.
    dlm::platform::SetLowSpeedLimit({1024, 2});
    DemoServer server({"--quiet", "--fault", "reply-rate:40"});
    ASSERT_TRUE(server.isRunning());
    CDownloaderInfo info;
    configure(info, server);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(initialize(info), StatusRequestFailed);
    // Three attempts of about two seconds each, well inside 30 s.
    EXPECT_LT(timer.elapsed(), 30000);  // three attempts of about two seconds
    // A server that is too slow is classed as a connection failure, not an HTTP one.
    EXPECT_EQ(info.InitFailure.kind, dlm::core::FailureKind::Connection);
    EXPECT_TRUE(info.InitFailure.message.startsWith("too slow: fewer than 1024 bytes in 2 seconds"))
        << info.InitFailure.message.toStdString();
    dlm::platform::SetLowSpeedLimit(saved);
}

TEST(InitializationTask, AStep1ReplyThatDripsEndsAtTheReplyDeadline)
{
    DemoServer server({"--quiet", "--fault", "reply-rate:25"});
    ASSERT_TRUE(server.isRunning());
    CDownloaderInfo info;
    configure(info, server);
    auto* task = new CMLThreadPoolTaskInitialization(info.NewInitialization(), info.GetStep1Url());
    // The reply is given a 1 s deadline. The dripping step 1 reply then fails the request well
    // within the 5 s wait.
    task->SetReplyLimits({std::chrono::milliseconds(1000), CInternetRequest::MaxResponseBytes});
    EXPECT_EQ(runTask(task, [&] { return info.PollInitStatus(); }, std::chrono::seconds(5)), StatusRequestFailed);
}

TEST(InitializationTask, PicturesThatDripOrAreTooLargeAreDroppedNotTheRun)
{
    // Pictures at a byte a second: each would take minutes.
    {
        DemoServer server({"--quiet", "--fault", "picture-rate:1"});
        ASSERT_TRUE(server.isRunning());
        CDownloaderInfo info;
        configure(info, server);
        auto* task = new CMLThreadPoolTaskInitialization(info.NewInitialization(), info.GetStep1Url());
        // Each picture gets 1 s. Pictures that miss it are dropped while the run still ends
        // StatusDone, and BoxshotUrl stays empty when no box shot was kept.
        task->SetPictureLimits({std::chrono::milliseconds(1000), CPicture::MaxBytes});
        EXPECT_EQ(runTask(task, [&] { return info.PollInitStatus(); }, std::chrono::seconds(8)), StatusDone);
        ASSERT_TRUE(info.Product && info.Reseller);
        EXPECT_FALSE(info.Product->Picture);
        EXPECT_FALSE(info.Reseller->Picture);
        EXPECT_TRUE(info.Product->BoxshotUrl.isEmpty());
    }
    // A picture that decodes but is over the size cap: the next one is used.
    QTemporaryDir catalog;
    writePictureCatalog(catalog.path());
    QImage huge(1800, 1800, QImage::Format_RGB32);
    huge.fill(Qt::darkBlue);
    ASSERT_TRUE(huge.save(catalog.filePath("huge.bmp"), "BMP"));
    const qint64 hugeBytes = QFileInfo(catalog.filePath("huge.bmp")).size();
    // Larger than a picture may be, yet smaller than a reply may be: the download succeeds, and it
    // is the picture that is refused.
    ASSERT_GT(hugeBytes, CPicture::MaxBytes);
    ASSERT_LT(hugeBytes, CInternetRequest::MaxResponseBytes);
    const QJsonObject product{
        {"orders", QJsonArray{"HUGE"}},
        {"name", "Huge Picture Product"},
        {"boxshots", QJsonArray{"huge.bmp", "box.png"}},
        {"reseller", QJsonObject{{"name", "Seller"}, {"logos", QJsonArray{"huge.bmp", "logo.png"}}}},
        {"files", QJsonArray{QJsonObject{{"id", 1}, {"name", "data.bin"}, {"source", "data.bin"}}}},
    };
    writeFile(catalog.filePath("huge.json"), QJsonDocument(product).toJson());
    DemoServer server({"--quiet", "--catalog", catalog.path()});
    ASSERT_TRUE(server.isRunning()) << server.standardError().toStdString();
    CDownloaderInfo info;
    configure(info, server, "HUGE");
    ASSERT_EQ(initialize(info), StatusDone);
    ASSERT_TRUE(info.Product->Picture);
    // 33 is box.png and 21 is logo.png from writePictureCatalog, the entries listed after
    // huge.bmp.
    EXPECT_EQ(info.Product->Picture->width(), 33);
    ASSERT_TRUE(info.Reseller->Picture);
    EXPECT_EQ(info.Reseller->Picture->width(), 21);
}

TEST(InitializationTask, SendsTheLanguageAndStopsWhenCancelledFirst)
{
    DemoServer server({"--quiet"});
    CDownloaderInfo info;
    configure(info, server);
    // The language is sent with step 1, and the German intro text shows the server used it.
    info.ProductLanguage = "DE";
    ASSERT_EQ(initialize(info), StatusDone);
    EXPECT_TRUE(info.IntroText.startsWith(QString::fromUtf8("Vielen Dank f\u00fcr")));

    CDownloaderInfo cancelled;
    configure(cancelled, server);
    auto* task = new CMLThreadPoolTaskInitialization(cancelled.NewInitialization(), cancelled.GetStep1Url());
    // The stop event is set before the task is queued, so the task ends StatusCancelled.
    task->stopEvent().set();
    EXPECT_EQ(runTask(task, [&] { return cancelled.PollInitStatus(); }), StatusCancelled);
}

// The stop event arrives while the last picture of the reply (the reseller
// logo) is being decoded, and that picture turns out not to decode.
class StoppedWhileDecodingTheLogo : public CMLThreadPoolTaskInitialization {
public:
    using CMLThreadPoolTaskInitialization::CMLThreadPoolTaskInitialization;

protected:
    // The first call decodes normally (the box shot). Each later call sets the stop event and
    // returns nullptr, which the task treats like a picture that did not decode.
    std::unique_ptr<CPicture> DecodePicture(const QByteArray& bytes) override
    {
        if (++m_decodes < 2)
            return CMLThreadPoolTaskInitialization::DecodePicture(bytes);
        stopEvent().set();
        return nullptr;
    }

private:
    // Counts the DecodePicture calls made on this task.
    int m_decodes = 0;
};

TEST(InitializationTask, APictureThatFailsWhileStoppingEndsTheTaskAsCancelled)
{
    DemoServer server({"--quiet"});
    CDownloaderInfo info;
    configure(info, server);
    EXPECT_EQ(runTask(new StoppedWhileDecodingTheLogo(info.NewInitialization(), info.GetStep1Url()),
                      [&] { return info.PollInitStatus(); }),
              StatusCancelled);
    // A stop that arrives during the pictures discards the whole result; no partly filled record
    // is kept.
    EXPECT_FALSE(info.Product || info.Reseller || info.Verification);
}

TEST(InitializationTask, FallsBackToTheNextPictureUrl)
{
    QTemporaryDir catalog;
    writePictureCatalog(catalog.path());
    // first.png answers 404 and page.png is HTML, so two failures come before a usable box shot.
    DemoServer server({"--quiet", "--catalog", catalog.path(), "--fault", "http404:first.png"});
    ASSERT_TRUE(server.isRunning()) << server.standardError().toStdString();
    CDownloaderInfo info;
    configure(info, server, "PICTURES");
    ASSERT_EQ(initialize(info), StatusDone);
    // first.png answers 404, page.png is HTML: box.png is used.
    ASSERT_TRUE(info.Product->Picture);
    EXPECT_EQ(info.Product->Picture->width(), 33);
    EXPECT_TRUE(info.Product->BoxshotUrl.endsWith("/box.png"));
    EXPECT_EQ(info.Reseller->Picture->width(), 21);
}

TEST(DownloadListTask, OrdersSourcesByTheirLoads)
{
    DemoServer server({"--quiet"});
    CDownloaderInfo info;
    configure(info, server);
    ASSERT_EQ(downloadList(info), StatusDone);
    ASSERT_TRUE(info.FileList);
    const auto& files = info.FileList->Files;
    // The demo order lists three files, kept in id order.
    ASSERT_EQ(files.GetSize(), 3);
    EXPECT_EQ(files[0]->Id, 1);
    EXPECT_EQ(files[2]->Id, 3);
    std::int64_t total = 0;
    for (const CDownloadFile* file : files)
        total += file->FileSize;
    // TotalSize is the sum of the files' FileSize values.
    EXPECT_EQ(info.FileList->TotalSize, std::uint64_t(total));
    // Mirror 1 answers its load check (30), mirror 2 carries the number (60),
    // mirror 3 has no check (unknown).
    const CDownloadFile& first = *files[0];
    ASSERT_EQ(first.Urls.GetSize(), 3);
    EXPECT_EQ(first.Urls[0]->Load, 30);
    EXPECT_TRUE(first.Urls[0]->Url.contains("/mirror1/"));
    EXPECT_EQ(first.Urls[0]->LoadResponse.trimmed(), "30");
    EXPECT_EQ(first.Urls[1]->Load, 60);
    EXPECT_TRUE(first.Urls[1]->LoadResponse.isEmpty());
    EXPECT_EQ(first.Urls[2]->Load, CDownloadFileUrl::UnknownLoad);
    // The format the list gives for resuming at an offset, kept as given.
    EXPECT_EQ(files[1]->Urls[0]->OffsetParam, "?offset=%s");
    EXPECT_TRUE(files[1]->Decrypt);
    EXPECT_TRUE(files[2]->Unpack && files[2]->RunFile);
    EXPECT_EQ(files[2]->SubFolder, "Setup");
}

TEST(DownloadListTask, OrdersSourcesByTheirLoadsWhateverOrderTheListGivesThem)
{
    // Loads from answered checks and from numbers, none of them in the
    // order a file lists its mirrors; the unknown load goes last.
    QTemporaryDir catalog;
    writeFile(catalog.filePath("data.bin"), QByteArray(1000, 'x'));
    // Mirror 1 has no check, so its load is unknown. Mirrors 2 and 4 are checked through a URL
    // that answers 90 and 50. Mirror 3 gives its load of 20 as a number.
    const QJsonObject mirrors{
        {"1", QJsonObject{}},
        {"2", QJsonObject{{"loadcheck", "url"}, {"load", 90}}},
        {"3", QJsonObject{{"loadcheck", "number"}, {"load", 20}}},
        {"4", QJsonObject{{"loadcheck", "url"}, {"load", 50}}},
    };
    writeFile(catalog.filePath("mirrors.json"), QJsonDocument(mirrors).toJson());
    // Each file lists the four mirrors in a different order.
    const QList<QJsonArray> listed{{1, 2, 3, 4}, {4, 1, 2, 3}, {2, 4, 1, 3}};
    QJsonArray files;
    for (int k = 0; k < listed.size(); ++k)
        files.append(QJsonObject{{"id", k + 1}, {"name", QString("data%1.bin").arg(k + 1)}, {"source", "data.bin"},
                                 {"mirrors", listed[k]}});
    const QJsonObject product{{"orders", QJsonArray{"LOADS"}}, {"name", "Load Product"}, {"files", files}};
    writeFile(catalog.filePath("loads.json"), QJsonDocument(product).toJson());
    DemoServer server({"--quiet", "--catalog", catalog.path()});
    CDownloaderInfo info;
    configure(info, server, "LOADS");
    ASSERT_EQ(downloadList(info), StatusDone);
    ASSERT_TRUE(info.FileList);
    ASSERT_EQ(info.FileList->Files.GetSize(), listed.size());
    for (const CDownloadFile* file : info.FileList->Files) {
        SCOPED_TRACE(file->Name.toStdString());
        QStringList order;
        QList<int> loads;
        for (const CDownloadFileUrl* url : file->Urls) {
            order << url->Url.section('/', 3, 3);
            loads << url->Load;
        }
        // Ascending load, 20, 50 and 90, with the unknown load last, whatever the listing order.
        EXPECT_EQ(order, (QStringList{"mirror3", "mirror4", "mirror2", "mirror1"}));
        EXPECT_EQ(loads, (QList<int>{20, 50, 90, CDownloadFileUrl::UnknownLoad}));
    }
}

TEST(DownloadListTask, HangingLoadChecksAreBoundedByTheirTimeLimit)
{
    // ":1" holds only mirror 1's check; the other checks answer.
    DemoServer server({"--quiet", "--fault", "loadcheck-hang:1"});
    CDownloaderInfo info;
    configure(info, server);
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(runTask([&](WorkerPoolRef pool) {
        auto* task = new CMLThreadPoolTaskDownload(pool, info.NewFileList(), info.GetStep2Url());
        // The held check is given up after 500 ms, so the list still ends StatusDone well under 5
        // s.
        task->SetLoadCheckWait(500);
        return task;
    }, [&] { return info.PollFileListStatus(); }), StatusDone);
    EXPECT_LT(timer.elapsed(), 5000);
    // The hanging check gives load 0 (its URL text has no leading number).
    const CDownloadFile& first = *info.FileList->Files[0];
    EXPECT_EQ(first.Urls[0]->Load, 0);
    EXPECT_TRUE(first.Urls[0]->Url.contains("/mirror1/"));
    EXPECT_EQ(first.Urls[1]->Load, 60);
}

// The list task shares its pool with its load checks. With one thread it
// runs them itself; with the application's four the workers take them.
TEST(DownloadListTask, LoadChecksRunOnTheListsPoolWhateverItsSize)
{
    DemoServer server({"--quiet"});
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        CDownloaderInfo info;
        configure(info, server);
        WorkerPool pool;
        // A pool of one thread and the application's pool of four.
        pool.Initialize(threads);
        pool.QueueTask(new CMLThreadPoolTaskDownload(pool.Ref(), info.NewFileList(), info.GetStep2Url()));
        ASSERT_TRUE(waitUntil([&] { return isFinal(info.PollFileListStatus()); }, std::chrono::seconds(15)));
        ASSERT_EQ(info.PollFileListStatus(), StatusDone);
        // Mirror 1 answered its check (30); mirror 2's load is a number (60).
        const CDownloadFile& first = *info.FileList->Files[0];
        ASSERT_GE(first.Urls.GetSize(), 2);
        EXPECT_EQ(first.Urls[0]->Load, 30);
        EXPECT_EQ(first.Urls[1]->Load, 60);
    }
}

TEST(DownloadListTask, CancellingTheListStopsItsHangingLoadChecksOnThePool)
{
    DemoServer server({"--quiet", "--fault", "loadcheck-hang"});
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        CDownloaderInfo info;
        configure(info, server);
        WorkerPool pool;
        pool.Initialize(threads);
        const TaskId list =
            pool.QueueTask(new CMLThreadPoolTaskDownload(pool.Ref(), info.NewFileList(), info.GetStep2Url()));
        // The checks are queued on the same pool beside the list task.
        ASSERT_TRUE(waitUntil([&] { return pool.RegisteredTaskCount() >= 2; }, std::chrono::seconds(10)));
        QElapsedTimer timer;
        timer.start();
        // The list task is cancelled with up to 5 s to end, and its status must read
        // StatusCancelled at once.
        EXPECT_TRUE(pool.CancelTask(list, 5000, true));
        EXPECT_EQ(info.PollFileListStatus(), StatusCancelled);
        // Its checks end with it, long before their 25 s.
        EXPECT_TRUE(waitUntil([&] { return pool.RegisteredTaskCount() == 0; }, std::chrono::seconds(3)));
        EXPECT_LT(timer.elapsed(), 3000);
    }
}

TEST(DownloadListTask, ATaskLeftRunningNeverWritesIntoTheRecordItsSuccessorFilled)
{
    DemoServer hanging({"--quiet", "--fault", "loadcheck-hang:1"});
    DemoServer answering({"--quiet"});
    CDownloaderInfo info;
    configure(info, hanging);
    auto pool = std::make_unique<WorkerPool>();
    // The raw pointer is kept only to copy its idle event before the pool takes the task.
    auto* late = new CMLThreadPoolTaskDownload(pool->Ref(), info.NewFileList(), info.GetStep2Url());
    // The copy stays usable after the pool and the task are gone, which is when it is waited on.
    const ManualEvent lateIdle = late->idleEvent();
    pool->Initialize(1);
    pool->QueueTask(late);
    ASSERT_TRUE(waitUntil([&] { return info.PollFileListStatus() == StatusRunning; }));
    // Its bounded wait is over: the pool stops waiting for it and it runs on.
    pool->Shutdown(100);

    // The next task fills the same record.
    configure(info, answering);
    ASSERT_EQ(downloadList(info), StatusDone);
    ASSERT_TRUE(info.FileList);
    const int files = info.FileList->Files.GetSize();

    // The first task now ends (cancelled) and must leave the record alone.
    pool.reset();
    ASSERT_TRUE(lateIdle.wait(30000));
    // The record still holds the second task's result: same status, same file count.
    EXPECT_EQ(info.PollFileListStatus(), StatusDone);
    ASSERT_TRUE(info.FileList);
    EXPECT_EQ(info.FileList->Files.GetSize(), files);
}

TEST(DownloadListTask, HostileCatalogKeepsOnlySafeFiles)
{
    DemoServer server({"--quiet", "--catalog", "hostile"});
    CDownloaderInfo info;
    configure(info, server);
    ASSERT_EQ(downloadList(info), StatusDone);
    std::set<int> ids;
    for (const CDownloadFile* file : info.FileList->Files) {
        // insert().second is false for an id seen before, so any repeated id fails.
        EXPECT_TRUE(ids.insert(file->Id).second) << "duplicate id " << file->Id;
        EXPECT_FALSE(HasControlCharacters(file->Name));
        EXPECT_FALSE(HasControlCharacters(file->SubFolder));
        EXPECT_FALSE(file->Name.isEmpty());
        EXPECT_FALSE(file->Urls.IsEmpty());
    }
    EXPECT_EQ(ids.count(12), 0u);  // subfolder with line breaks
    EXPECT_EQ(ids.count(13), 0u);  // no name
    EXPECT_EQ(ids.count(14), 0u);  // no source
}

TEST(LogTask, TheServerDecodesTheDocumentTheProgramBuilt)
{
    QTemporaryDir dir;
    const QString db = dir.filePath("logs.sqlite");
    DemoServer server({"--quiet", "--db", db});
    CDownloaderInfo info;
    configure(info, server);
    // "é" and "+/=" are kept as written. The stored log must contain them unchanged after the
    // program's encoding and the server's decoding.
    const QString log = QString::fromUtf8("<downloadlog><downloadfiles><file><id>1</id><filename>Caf\u00e9 +/=.bin"
                                          "</filename><sessions/></file></downloadfiles></downloadlog>");
    WorkerPool pool;
    pool.Initialize(4);
    EXPECT_EQ(SendDownloadLog(pool.Ref(), info, log), StatusDone);

    // The server script's logs command prints what it stored in the database.
    const auto result = dlm::test::runProcess(
        "/usr/bin/python3", {dlm::test::sourcePath("tools/demo-server/dlm-demo-server"), "logs", "--db", db});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QString printed = QString::fromUtf8(result.out);
    EXPECT_TRUE(printed.contains(log)) << printed.toStdString();
    EXPECT_TRUE(printed.contains(DemoOrder));
}

TEST(LogTask, AnUnreachableServerEndsWithFailureWithinTheBound)
{
    // A port that refuses fails at once; a server that takes the log and
    // never answers is waited for up to the bound, and no longer.
    constexpr qint64 bound = CMLThreadPoolTaskLog::WaitMs;
    const struct {
        const char* what;
        bool held;
        // Zero for the refused port, which fails at once, and 200 ms under the bound for the held
        // reply.
        qint64 least;  // the send lasts at least this long
    } cases[] = {
        {"a port that refuses", false, 0},
        {"a server that never answers", true, bound - 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DemoServer> server;
        // Port 9 on loopback refuses connections. For the held case configure points info at the
        // demo server instead.
        CDownloaderInfo info("http://127.0.0.1:9/");
        if (c.held) {
            server = std::make_unique<DemoServer>(QStringList{"--fault", "log-hang"});
            ASSERT_TRUE(server->isRunning());
            configure(info, *server);
        }
        WorkerPool pool;
        pool.Initialize(4);
        // -100 is not a status the send returns, so it marks a send still running.
        std::atomic<int> status{-100};
        QElapsedTimer timer;
        timer.start();
        // The send runs on its own thread, as a batch thread does, and is given the pool's ref.
        std::thread batch([&, ref = pool.Ref()] { status = SendDownloadLog(ref, info, "<downloadlog/>"); });
        // The bound plus 8 s is only a limit on the test itself; the check at the end of the loop
        // body demands the bound plus 2 s.
        EXPECT_TRUE(waitUntil([&] { return status.load() != -100; }, std::chrono::milliseconds(bound + 8000)));
        const qint64 elapsed = timer.elapsed();
        server.reset();  // releases a held reply, should the send still wait on it
        batch.join();
        EXPECT_EQ(status.load(), StatusRequestFailed);
        EXPECT_GE(elapsed, c.least) << "ended before the bound: the log was not held, the case shows nothing";
        EXPECT_LT(elapsed, bound + 2000);
    }
}

// At exit the application cancels its task pool and lets it go while a batch
// thread may still be sending the log: the send ends with the cancel, not
// after its own time limit, and finds the pool gone without harm.
TEST(LogTask, TheSendEndsWhenItsPoolIsClosedAtExit)
{
    // The reply drips at one byte a second, so the log send stays running until it is cancelled.
    DemoServer server({"--quiet", "--fault", "reply-rate:1"});
    CDownloaderInfo info;
    configure(info, server);
    auto pool = std::make_unique<WorkerPool>();
    pool->Initialize(4);
    std::atomic<int> status{-100};
    std::thread batch([&, ref = pool->Ref()] { status = SendDownloadLog(ref, info, "<downloadlog/>"); });
    // The send has queued its log task, the only task on this pool.
    EXPECT_TRUE(waitUntil([&] { return pool->RegisteredTaskCount() == 1; }));  // the log task
    QElapsedTimer timer;
    timer.start();
    pool->CancelAllTasks(1000, true);
    pool->Shutdown(5000);
    // The pool is destroyed while the batch thread still holds its ref.
    pool.reset();
    EXPECT_TRUE(waitUntil([&] { return status.load() != -100; }, std::chrono::seconds(20)));
    // The send ends within 3 s of the cancel, not after its own time limit.
    EXPECT_LT(timer.elapsed(), 3000);
    batch.join();
    // Cancelled or failed, but never StatusDone.
    EXPECT_NE(status.load(), StatusDone);
}

TEST(OrderInfoTool, FailedRequestsSayWhatHappened)
{
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"redirect-loop:dlmgr_step1.php", "Internet Error! redirect loop: still redirected after 5 redirects\n"},
        {"redirect-scheme:dlmgr_step1.php",
         "Internet Error! redirect to the refused scheme \"ftp\" (only http and https are followed)\n"},
        {"huge-header:dlmgr_step1.php", "Internet Error! a header line of the reply exceeds the header limit\n"},
    };
    const QString tool = dlm::test::binaryPath("dlmtool");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        DemoServer server({"--quiet", "--fault", c.fault});
        const auto result = dlm::test::runProcess(tool, {"order-info", "--server", server.baseUrl(), "--token", DemoOrder});
        EXPECT_EQ(result.exitCode, 1);
        // The tool makes three attempts and prints the message once for each.
        EXPECT_EQ(result.out.count(c.message), 3) << result.out.toStdString();  // one line per attempt
        // InitStatus=-2 is the line a failed request prints, the same as for the refused
        // connection further down.
        EXPECT_TRUE(result.out.contains("InitStatus=-2\n"));
    }
}

TEST(OrderInfoTool, PrintsTheOrderAndExitsZeroOnlyWhenBothStepsSucceed)
{
    DemoServer server({"--quiet"});
    const QString tool = dlm::test::binaryPath("dlmtool");
    const auto ok = dlm::test::runProcess(tool, {"order-info", "--server", server.baseUrl(), "--token", DemoOrder});
    ASSERT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    const QString text = QString::fromUtf8(ok.out);
    // Both statuses come first, step 1 then step 2, before the order's details.
    EXPECT_TRUE(text.startsWith("InitStatus=2\nFileListStatus=2\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Product=\"Demo Studio 2025\""));
    EXPECT_TRUE(text.contains("Reseller=\"Harbor Lane Software\""));
    // "sources=30@" shows mirror 1's answered load of 30 first in the file's sources.
    EXPECT_TRUE(text.contains("File id=1 name=\"DemoStudio-Content.bin\" size=30000000 flags=none sources=30@"));
    EXPECT_TRUE(text.contains("File id=2 name=\"DemoStudio-Media.dat\""));
    EXPECT_TRUE(text.contains("flags=unpack,runfile subfolder=\"Setup\""));

    const auto unknown = dlm::test::runProcess(tool, {"order-info", "--server", server.baseUrl(), "--token", "NO"});
    EXPECT_EQ(unknown.exitCode, 1);
    // An unknown order gives InitStatus=-5, and the list status line still prints, as 0.
    EXPECT_TRUE(unknown.out.startsWith("InitStatus=-5\nFileListStatus=0\n"));

    // Controls (C0 and C1) and bidirectional formatting in server texts are
    // printed as escapes, never raw.
    DemoServer hostile({"--quiet", "--catalog", "hostile"});
    const auto escaped = dlm::test::runProcess(tool, {"order-info", "--server", hostile.baseUrl(), "--token", DemoOrder});
    const QString hostileText = QString::fromUtf8(escaped.out);
    EXPECT_TRUE(hostileText.contains("Title=\"Hostile %s%n <title>\\x85\\u202egnp.exe\"\n")) << escaped.out.toStdString();
    EXPECT_TRUE(hostileText.contains("nameex=\"line\\x0abreak\"")) << escaped.out.toStdString();
    // Apart from the line ends the tool writes itself, no control character may appear in the
    // output.
    for (const QChar c : hostileText)
        EXPECT_FALSE(c.category() == QChar::Other_Control && c != u'\n') << int(c.unicode());
    for (const char16_t raw : {u'\u0085', u'\u202e'})
        EXPECT_FALSE(hostileText.contains(QChar(raw))) << int(raw);

    // A refused connection: one "Internet Error!" line per attempt on standard output.
    const auto refused = dlm::test::runProcess(tool, {"order-info", "--server", "http://127.0.0.1:9/"});
    EXPECT_EQ(refused.exitCode, 1);
    // Each of the three attempts prints its own "Internet Error!" line.
    EXPECT_EQ(refused.out.count("Internet Error! "), 3) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("InitStatus=-2\n"));
}
