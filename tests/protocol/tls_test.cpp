// The transaction server over TLS: which authorities a connection trusts
// (SSL_CERT_FILE, SSL_CERT_DIR, the built-in ones beside them), what a
// refused certificate or an https step redirected to plain http reports, and
// the rule that a plain-http server must be loopback, checked before any
// name is resolved.
#include "platform/TlsTrust.h"
#include "protocol/InternetRequest.h"
#include "protocol/ServerAddress.h"

#include "tests/support/TestAuthority.h"
#include "tests/support/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace dlm::protocol;
using dlm::test::binaryPath;
using dlm::test::DemoServer;
using dlm::test::runProcess;
using dlm::test::ScopedEnvironment;
using dlm::test::TestAuthority;

namespace {

// The order token given to every order-info call.
constexpr char DemoOrder[] = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB";

dlm::test::ProcessResult orderInfo(const QString& server)
{
    // Runs dlmtool as a child process, so it sees the environment as the test has set it at that
    // moment.
    return runProcess(binaryPath("dlmtool"), {"order-info", "--server", server, "--token", DemoOrder});
}

// No trust from the test's own environment: each case names what it trusts.
struct NoAmbientTrust {
    // Held as members so that one object clears all three variables together for as long as it
    // lives.
    ScopedEnvironment file{"SSL_CERT_FILE", {}};
    ScopedEnvironment folder{"SSL_CERT_DIR", {}};
    ScopedEnvironment curlBundle{"CURL_CA_BUNDLE", {}};
};

// One authority and the reference server with its certificate, for the
// whole suite; another authority that signed nothing of it.
class TlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Created once for the suite and shared by every test in it.
        s_authority = new TestAuthority;
        s_stranger = new TestAuthority(QStringLiteral("Stranger Authority"));
        s_files = new QTemporaryDir;
        // 70000 random bytes served under files/, which the mirror test fetches and compares.
        dlm::test::writeFile(s_files->filePath("small.bin"), dlm::test::randomBytes(70000, 36));
    }
    static void TearDownTestSuite()
    {
        // Freed in the reverse order of creation.
        delete s_files;
        delete s_stranger;
        delete s_authority;
    }
    void SetUp() override
    {
        // Checked in each test, so a test stops at once with the authority's error if the
        // authority could not be made.
        ASSERT_TRUE(s_authority->isValid()) << qPrintable(s_authority->error());
        ASSERT_TRUE(s_stranger->isValid()) << qPrintable(s_stranger->error());
    }
    // Clears the built-in authorities after each test, so trust added by one test never reaches
    // the next.
    void TearDown() override { dlm::platform::SetExtraAuthorities({}); }

    static std::unique_ptr<DemoServer> serve(const QStringList& extra = {})
    {
        // The server is given the authority's certificate arguments and serves s_files, plus any
        // fault options passed in extra.
        auto server = std::make_unique<DemoServer>(QStringList{"--quiet", "--files", s_files->path()}
                                                   + s_authority->serverArguments() + extra);
        // EXPECT because this function returns the server; the check shows the server's stderr if
        // it did not come up on https loopback.
        EXPECT_TRUE(server->baseUrl().startsWith("https://127.0.0.1:")) << qPrintable(server->standardError());
        return server;
    }
    static QByteArray pem(const TestAuthority& authority)
    {
        // The certificate as PEM bytes, the form SetExtraAuthorities takes.
        return dlm::test::readFile(authority.certificate());
    }

    static TestAuthority* s_authority;
    static TestAuthority* s_stranger;
    static QTemporaryDir* s_files;
};

TestAuthority* TlsServer::s_authority = nullptr;
TestAuthority* TlsServer::s_stranger = nullptr;
QTemporaryDir* TlsServer::s_files = nullptr;

} // namespace

TEST(ServerAddress, PlainHttpIsAcceptedOnlyOnLoopbackUnlessTheBuildAllowsIt)
{
    const struct {
        const char* url;
        bool allowPlainHttp;
        // allowPlainHttp stands for a build that permits plain http anywhere; even then, a scheme
        // other than http or https is refused.
        bool accepted;
    } cases[] = {
        {"https://dl.example.invalid/", false, true},
        {"http://127.0.0.1:8472/", false, true},
        {"http://127.45.6.7/", false, true},
        {"http://127.1/", false, true},        // libcurl reads it as 127.0.0.1
        {"http://localhost:8472/", false, true},
        {"http://LocalHost/", false, true},
        {"http://[::1]:8472/", false, true},
        {"http://dl.example.invalid/", false, false},
        {"HTTP://dl.example.invalid/", false, false},
        {"http://127.0.0.1.example.invalid/", false, false},
        {"http://localhost.example.invalid/", false, false},
        {"http://127.0.0.1@dl.example.invalid/", false, false},  // a user name, not the host
        {"http://128.0.0.1/", false, false},
        {"http://[::2]/", false, false},
        {"http://dl.example.invalid/", true, true},
        {"ftp://127.0.0.1/", true, false},
        {"no address", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SCOPED_TRACE(c.allowPlainHttp);
        // An empty result means the address is accepted; otherwise the text gives the reason,
        // printed when a case fails.
        const QString problem = ServerAddressProblem(QString::fromLatin1(c.url), c.allowPlainHttp);
        EXPECT_EQ(problem.isEmpty(), c.accepted) << qPrintable(problem);
    }
}

TEST(ServerAddress, APlainHttpServerElsewhereIsRefusedBeforeAnyNameIsResolved)
{
    // A name under .invalid never resolves: had the program tried, it would
    // report an internet error; the refusal comes first, with its reason.
    QTemporaryDir target;
    const auto program = runProcess(binaryPath("downloadmanager"),
                                    {"--server", "http://dl.example.invalid/", "--unattended", "--target", target.path()});
    // The downloadmanager binary exits with 2 on this refusal, while dlmtool below exits with 1.
    EXPECT_EQ(program.exitCode, 2);
    EXPECT_TRUE(program.err.contains("is plain http to another computer")) << program.err.toStdString();
    EXPECT_FALSE(program.out.contains("Internet Error!")) << program.out.toStdString();

    const auto tool = orderInfo("http://dl.example.invalid/");
    EXPECT_EQ(tool.exitCode, 1);
    EXPECT_TRUE(tool.err.contains("is plain http to another computer")) << tool.err.toStdString();
    EXPECT_FALSE(tool.out.contains("Internet Error!")) << tool.out.toStdString();

    // The same name over https passes the check and only then fails to resolve.
    const auto secure = orderInfo("https://dl.example.invalid/");
    // With https the address check passes, so the failure moves on to name resolution.
    EXPECT_TRUE(secure.out.contains("Internet Error! Could not resolve host")) << secure.out.toStdString();
}

TEST_F(TlsServer, TheServerIsTrustedThroughTheVariablesOrABuiltInAuthorityBesideThem)
{
    const auto server = serve();
    ASSERT_TRUE(server->isRunning());
    const QString authority = s_authority->certificate();
    const QString stranger = s_stranger->certificate();
    const struct {
        const char* name;
        QString certFile;
        QString certDir;
        QString curlBundle;
        QByteArray builtIn;
        int sent;
    } cases[] = {
        {"nothing trusts the authority", {}, {}, {}, {}, 0},
        {"SSL_CERT_FILE names it", authority, {}, {}, {}, 1},
        {"SSL_CERT_DIR holds it", {}, s_authority->folder(), {}, {}, 1},
        {"CURL_CA_BUNDLE names it", {}, {}, authority, {}, 1},
        {"SSL_CERT_FILE names another", stranger, {}, {}, {}, 0},
        {"built in", {}, {}, {}, pem(*s_authority), 1},
        {"built in beside SSL_CERT_FILE's", stranger, {}, {}, pem(*s_authority), 1},
        {"SSL_CERT_FILE's beside the built-in one", authority, {}, {}, pem(*s_stranger), 1},
    };
    // Each case sets all three variables, even to empty, so nothing carries over from the case
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment file("SSL_CERT_FILE", c.certFile);
        ScopedEnvironment folder("SSL_CERT_DIR", c.certDir);
        ScopedEnvironment curlBundle("CURL_CA_BUNDLE", c.curlBundle);
        QString error;
        // Replaces the built-in list for this case; an empty one leaves no built-in authority.
        ASSERT_TRUE(dlm::platform::SetExtraAuthorities(c.builtIn, &error)) << qPrintable(error);
        CInternetRequest request;
        // Send returns 1 when the request got through and 0 when the certificate was refused, as
        // the cases expect.
        EXPECT_EQ(request.Send(DownloaderAgent, server->baseUrl(), CInternetRequest::VerbGet, {}, nullptr, 1, nullptr),
                  c.sent);
        if (c.sent == 1) {
            // Only a request that got through has a response worth checking.
            EXPECT_TRUE(request.Response().contains("dlm demo server"));
        }
    }
}

TEST_F(TlsServer, ABuiltInAuthorityThatDoesNotParseIsRefusedAndChangesNothing)
{
    const auto server = serve();
    ASSERT_TRUE(server->isRunning());
    // Set before the good authority is added, so that authority is the only trust in force.
    NoAmbientTrust clean;
    ASSERT_TRUE(dlm::platform::SetExtraAuthorities(pem(*s_authority)));
    for (const QByteArray& broken : {QByteArray("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"),
                                    QByteArray("no certificate here"), pem(*s_authority) + "garbage\n-----BEGIN CERTIFICATE-----\n"}) {
        SCOPED_TRACE(broken.constData());
        QString error;
        EXPECT_FALSE(dlm::platform::SetExtraAuthorities(broken, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    CInternetRequest request;
    // The good authority set before the failed calls still works, which shows the refusals changed
    // nothing.
    EXPECT_EQ(request.Send(DownloaderAgent, server->baseUrl(), CInternetRequest::VerbGet, {}, nullptr, 1, nullptr), 1);
}

TEST_F(TlsServer, TheStepsSucceedWithTheAuthorityAndAreRefusedWithTheReasonWithoutIt)
{
    const auto server = serve();
    ASSERT_TRUE(server->isRunning());
    NoAmbientTrust clean;
    const auto refused = orderInfo(server->baseUrl());
    EXPECT_EQ(refused.exitCode, 1);
    // Without trust the first step fails: InitStatus is -2 and the curl certificate error is
    // printed.
    EXPECT_TRUE(refused.out.contains("InitStatus=-2\n")) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("Internet Error! SSL certificate problem: unable to get local issuer certificate"))
        << refused.out.toStdString();

    // The same run, now trusting the authority through SSL_CERT_FILE, must pass both steps.
    ScopedEnvironment trusted("SSL_CERT_FILE", s_authority->certificate());
    const auto accepted = orderInfo(server->baseUrl());
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out.toStdString();
    EXPECT_TRUE(accepted.out.startsWith("InitStatus=2\nFileListStatus=2\n")) << accepted.out.toStdString();
}

TEST_F(TlsServer, AStepRedirectedToPlainHttpIsRefused)
{
    // The plain twin of the server would answer the redirected step.
    const auto server = serve({"--fault", "redirect-http:dlmgr_step1.php"});
    ASSERT_TRUE(server->isRunning());
    ScopedEnvironment trusted("SSL_CERT_FILE", s_authority->certificate());
    const auto result = orderInfo(server->baseUrl());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.contains("InitStatus=-2\n")) << result.out.toStdString();
    // The refusal must be reported in the output exactly three times.
    EXPECT_EQ(result.out.count("Internet Error! redirect from https to plain http refused\n"), 3)
        << result.out.toStdString();
}

TEST_F(TlsServer, AnHttpsMirrorIsTrustedLikeTheServer)
{
    const auto server = serve();
    ASSERT_TRUE(server->isRunning());
    NoAmbientTrust clean;
    QTemporaryDir target;
    // The demo server itself acts as the mirror, under its files/ path.
    const QStringList fetch{"fetch", "--dir", target.path(), server->baseUrl() + "files/small.bin"};
    const auto refused = runProcess(binaryPath("dlmtool"), fetch);
    EXPECT_NE(refused.exitCode, 0);
    // With no trusted authority the fetch fails with a certificate error, just as a step to the
    // server does.
    EXPECT_TRUE(refused.err.contains("SSL certificate problem")) << refused.err.toStdString();

    ScopedEnvironment trusted("SSL_CERT_FILE", s_authority->certificate());
    const auto fetched = runProcess(binaryPath("dlmtool"), fetch);
    EXPECT_EQ(fetched.exitCode, 0) << fetched.err.toStdString();
    // The fetched copy must match the served file byte for byte.
    EXPECT_EQ(dlm::test::readFile(target.filePath("small.bin")), dlm::test::readFile(s_files->filePath("small.bin")));
}
