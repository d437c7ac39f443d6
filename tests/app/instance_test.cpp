// One instance per order, with real processes: the hand-over to a running
// instance, two starts at the same moment, stale locks and sockets, the
// private runtime folder and whose socket may receive the arguments; and the
// command line.
#include "ShellFixture.h"

#include "../support/TestSupport.h"
#include "../ui/MessageBoxAnswerer.h"
#include "app/CommandLine.h"
#include "app/PlatformChatter.h"
#include "app/SingleInstance.h"
#include "protocol/DownloaderInfo.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace dlm;
using dlm::test::waitUntil;

namespace {

class Instance : public dlm::test::ShellFixture {
protected:
    // Starts the built program in the fixture's environment, so it shares the test's runtime and
    // data folders and with them the single-instance lock; the caller owns the process.
    std::unique_ptr<QProcess> StartProgram(const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(dlm::test::binaryPath(QStringLiteral("downloadmanager")), arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }
};

TEST_F(Instance, ASecondStartHandsOverRaisesTheFirstWindowAndEndsWithZeroOrUnattendedWithSix)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    dlm::test::MessageBoxAnswerer boxes;
    app::CKZWApp application(OptionsFor(server.baseUrl()));
    RunApp(application, [&](ui::CKZWDlg& dialog) {
        ASSERT_TRUE(waitUntil([&] { return application.DownloaderInfo().DialogState.load() >= ui::StatePagesInCharge; },
                              std::chrono::seconds(30)));
        // Minimized first, so the raise on hand-over shows as the window coming back.
        dialog.showMinimized();
        ASSERT_TRUE(waitUntil([&] { return dialog.isMinimized(); }, std::chrono::seconds(5)));
        // Same server, so the same order: this process is expected to hand its arguments over and
        // exit.
        auto second = StartProgram({QStringLiteral("--server"), server.baseUrl()});
        ASSERT_TRUE(waitUntil([&] { return second->state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !dialog.isMinimized() && dialog.isVisible(); }, std::chrono::seconds(5)));
        // An unattended start hands over too, but a script must not read that
        // as a finished download.
        auto unattended = StartProgram({QStringLiteral("--server"), server.baseUrl(), QStringLiteral("--unattended"),
                                        QStringLiteral("--target"), path("home")});
        ASSERT_TRUE(waitUntil([&] { return unattended->state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
        // The unattended start ends with status 6 and gives the reason on standard error.
        EXPECT_EQ(unattended->exitCode(), 6);
        EXPECT_TRUE(unattended->readAllStandardError().contains("another instance is running this order"));
        // The first instance is still the one running the order.
        EXPECT_EQ(application.DownloaderInfo().DialogState.load(), ui::StatePagesInCharge);
    });
}

TEST_F(Instance, TwoStartsAtTheSameMomentLeaveExactlyOneRunning)
{
    dlm::test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    const QStringList arguments{QStringLiteral("--server"), server.baseUrl()};
    // Both started right after each other with the same order, so they race for the lock.
    auto first = StartProgram(arguments);
    auto second = StartProgram(arguments);
    const auto ended = [&] {
        return int(first->state() == QProcess::NotRunning) + int(second->state() == QProcess::NotRunning);
    };
    ASSERT_TRUE(waitUntil([&] { return ended() >= 1; }, std::chrono::seconds(30)));
    // The other keeps running: its window waits for the user.
    EXPECT_FALSE(waitUntil([&] { return ended() == 2; }, std::chrono::seconds(3)));
    // Whichever ended handed over and must have exited normally with 0.
    QProcess& gone = first->state() == QProcess::NotRunning ? *first : *second;
    EXPECT_EQ(gone.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(gone.exitCode(), 0) << gone.readAllStandardError().toStdString();
    // Both are killed so no process outlives the test; a process that already ended is left as it
    // is, and each wait is bounded at five seconds.
    first->kill();
    second->kill();
    first->waitForFinished(5000);
    second->waitForFinished(5000);
}

TEST_F(Instance, ALockAndSocketLeftByACrashedInstanceDoNotBlockANewStart)
{
    const QString token = QStringLiteral("CRASHED-ORDER");
    // probe only supplies the lock and socket paths for the token, where the leftovers are
    // written.
    app::CSingleInstance probe(token);
    // What a killed instance leaves: a lock naming a process that is gone,
    // and a socket file nobody listens on.
    QProcess dead;
    // A process started and then killed gives a PID that no longer runs, unlike a made-up number
    // that might belong to a live process.
    dead.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(dead.waitForStarted(5000));
    const qint64 deadPid = dead.processId();
    dead.kill();
    ASSERT_TRUE(dead.waitForFinished(5000));
    // The lock names the dead PID and the program, one per line, followed by an empty line.
    ASSERT_TRUE(dlm::test::writeFile(probe.lockPath(), QByteArray::number(deadPid) + "\ndownloadmanager\n\n"));
    // An empty file stands where the socket would be.
    ASSERT_TRUE(dlm::test::writeFile(probe.socketPath(), ""));

    app::CSingleInstance instance(token);
    // Despite both leftovers the new instance becomes the first within two seconds.
    EXPECT_EQ(instance.Start({}, 2000), app::CSingleInstance::Outcome::First);

    // And it answers a hand-over (from another thread: the hand-over blocks).
    QStringList received;
    QObject::connect(&instance, &app::CSingleInstance::ArgumentsReceived,
                     [&](const QStringList& arguments) { received = arguments; });
    // The URL holds a space and non-ASCII characters, so the comparison checks the encoding too.
    QStringList sent{QStringLiteral("--server"), QStringLiteral("http://h/ä €")};
    std::atomic<int> outcome{-1};
    // This keeps the main thread free to run the first instance's socket while waitUntil polls
    // outcome, which stays -1 until Start returns.
    std::thread client([&] {
        app::CSingleInstance later(token);
        outcome = int(later.Start(sent, 3000));
    });
    EXPECT_TRUE(waitUntil([&] { return outcome.load() >= 0; }, std::chrono::seconds(10)));
    client.join();
    // The later instance handed over, and the signal brought the arguments unchanged.
    EXPECT_EQ(outcome.load(), int(app::CSingleInstance::Outcome::HandedOver));
    EXPECT_EQ(received, sent);
}

TEST_F(Instance, ArgumentsGoToNoListenerOfAnotherUser)
{
    // Switching the effective uid to another user needs root, so other users skip this test.
    if (geteuid() != 0)
        GTEST_SKIP() << "listening as another user (uid 65534) needs root";
    const QString token = QStringLiteral("FOREIGN-ORDER");
    app::CSingleInstance probe(token);
    // The lock is held, as by a running instance...
    platform::CInstanceLock held(probe.lockPath());
    ASSERT_TRUE(held.TryLock());
    // ...and the socket answers like one, but listens as another user.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(probe.socketPath());
    // The path must fit in sun_path with room for the terminating zero, which the zero-initialised
    // address supplies.
    ASSERT_LT(std::size_t(socketPath.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(seteuid(65534), 0);
    const int listened = listen(listener, 4);
    // Back to root right away, before the checks, so a failed listen does not leave the test
    // running as the other user.
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(listened, 0);
    QLocalServer impostor;
    // QLocalServer takes over the already listening descriptor.
    ASSERT_TRUE(impostor.listen(listener));
    QByteArray received;
    // Collects whatever arrives and answers each read with one byte, as a listening instance
    // would.
    QObject::connect(&impostor, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = impostor.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, [&received, socket] {
                received += socket->readAll();
                socket->write("\x01", 1);
            });
        }
    });

    std::atomic<int> outcome{-1};
    QString reason;
    std::thread client([&] {
        app::CSingleInstance later(token);
        const auto result = later.Start({QStringLiteral("--server"), QStringLiteral("http://secret.example/")}, 2000);
        reason = later.FailureReason();
        outcome = int(result);
    });
    EXPECT_TRUE(waitUntil([&] { return outcome.load() >= 0; }, std::chrono::seconds(10)));
    client.join();
    // The start fails and its reason names another user.
    EXPECT_EQ(outcome.load(), int(app::CSingleInstance::Outcome::Failed));
    EXPECT_TRUE(reason.contains(QStringLiteral("another user"))) << reason.toStdString();
    // 300 ms with nothing received shows the arguments never reached the foreign listener.
    EXPECT_FALSE(waitUntil([&] { return !received.isEmpty(); }, std::chrono::milliseconds(300)))
        << "the arguments reached another user's socket";
}

TEST_F(Instance, WithoutAPrivateRuntimeFolderTheProgramSaysSoAndEndsWithOne)
{
    // No runtime folder, and where the private one would be made a link to a
    // folder anyone may write was planted.
    const QString shared = path("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 0777), 0);
    const QString planted = path("cache/DownloadManager-runtime");
    ASSERT_TRUE(QFile::link(shared, planted));
    QProcessEnvironment env = environment();
    // Without the variable the program falls back to the place under the cache folder.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(dlm::test::binaryPath(QStringLiteral("downloadmanager")), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const bool ended = waitUntil([&] { return program.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    // A program that is still running is killed before the assertion, so no process outlives the
    // test.
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "the program ran without a private runtime folder";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("no private runtime folder"));
    // Nothing was written into the shared folder through the link.
    EXPECT_TRUE(QDir(shared).isEmpty());

    // Once the place is free, the private folder is made there.
    ASSERT_TRUE(QFile::remove(planted));
    // The variable is unset in this process too, so a CSingleInstance made here uses the same
    // fallback place.
    qunsetenv("XDG_RUNTIME_DIR");
    app::CSingleInstance instance(QStringLiteral("CACHE-ORDER"));
    EXPECT_TRUE(instance.lockPath().startsWith(planted + "/")) << instance.lockPath().toStdString();
    EXPECT_EQ(instance.Start({}, 1000), app::CSingleInstance::Outcome::First);
    EXPECT_TRUE(platform::IsPrivateFolder(planted));
}

TEST_F(Instance, NamesComeFromADigestOfTheToken)
{
    // 2048 slashes, a line break, a non-ASCII letter and a star: a length and characters a socket
    // or file name could not take as they are.
    const QString longToken = QString(2048, QChar(u'/')) + QStringLiteral("\n\u00e4*");
    const QString key = app::CSingleInstance::InstanceKey(longToken);
    EXPECT_TRUE(key.startsWith(QStringLiteral("ZumiDownloadManager_")));
    // The prefix of 20 characters plus 32 digest characters, whatever the token's length.
    EXPECT_EQ(key.size(), 20 + 32);
    EXPECT_NE(key, app::CSingleInstance::InstanceKey(QStringLiteral("other")));
    EXPECT_EQ(key, app::CSingleInstance::InstanceKey(longToken));
    app::CSingleInstance instance(longToken);
    // Start works with the names made from such a token.
    EXPECT_EQ(instance.Start({}, 1000), app::CSingleInstance::Outcome::First);
}

TEST(HandOverMessage, RoundTripsAndRefusesMalformedMessages)
{
    // An empty argument and non-ASCII characters must survive the round trip.
    const QStringList arguments{QStringLiteral("a b"), QString(), QStringLiteral("\u00fc\u20ac")};
    const QByteArray message = app::CSingleInstance::EncodeArguments(arguments);
    EXPECT_EQ(app::CSingleInstance::DecodeArguments(message), arguments);
    // One byte short and two bytes extra are both refused, so a message must end exactly where its
    // content does.
    EXPECT_FALSE(app::CSingleInstance::DecodeArguments(message.left(message.size() - 1)));
    EXPECT_FALSE(app::CSingleInstance::DecodeArguments(message + "xx"));
    // Four bytes alone, all set, are refused.
    QByteArray huge(4, '\xff');
    EXPECT_FALSE(app::CSingleInstance::DecodeArguments(huge));
    // Cut by two bytes and with its first byte rewritten to the size less four, the message must
    // still be refused.
    QByteArray unterminated = app::CSingleInstance::EncodeArguments({QStringLiteral("x")});
    unterminated.chop(2);
    unterminated[0] = char(unterminated.size() - 4);
    EXPECT_FALSE(app::CSingleInstance::DecodeArguments(unterminated));
}

// The expected exit code and a text each stream must contain; an empty text matches any output.
struct CommandCase {
    QStringList arguments;
    int exitCode;
    const char* stdoutHas;
    const char* stderrHas;
};

TEST(CommandLine, HelpVersionAndUnknownOptions)
{
    const CommandCase cases[] = {
        {{"--help"}, 0, "--server URL", ""},
        {{"--version"}, 0, "1.", ""},
        {{"--bogus"}, 2, "", "Usage:"},
        {{"stray"}, 2, "", "Usage:"},
        {{"--server"}, 2, "", "Usage:"},
        {{"--server", "ftp://host/"}, 2, "", "--server"},
    };
    for (const CommandCase& c : cases) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Help, version and usage errors are handled before any window or display is needed.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));   // needs no display at all
        process.setProcessEnvironment(env);
        process.start(dlm::test::binaryPath(QStringLiteral("downloadmanager")), c.arguments);
        ASSERT_TRUE(process.waitForFinished(30000)) << c.arguments.join(u' ').toStdString();
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), c.exitCode) << c.arguments.join(u' ').toStdString();
        EXPECT_TRUE(out.contains(QLatin1String(c.stdoutHas))) << out.toStdString();
        EXPECT_TRUE(err.contains(QLatin1String(c.stderrHas))) << err.toStdString();
        // A failing call writes only to standard error.
        if (c.exitCode != 0) {
            EXPECT_TRUE(out.isEmpty());
        }
    }
    const app::CommandLine line = app::ParseCommandLine({QStringLiteral("--server"), QStringLiteral("https://h:8/a")});
    EXPECT_EQ(line.action, app::CommandLine::Action::Run);
    EXPECT_EQ(line.serverUrl, QStringLiteral("https://h:8/a/"));
}

TEST(CommandLine, TheUsageLinesNameEveryOptionTheTextExplains)
{
    const QStringList lines = app::UsageText().split(u'\n');
    // The synopsis: the lines that begin the text and name the program.
    QStringList usage;
    // The synopsis is the run of lines from the top that contain the program's name; the first
    // line without it ends the run.
    for (const QString& line : lines) {
        if (!line.contains(QLatin1String("downloadmanager")))
            break;
        usage << line;
    }
    ASSERT_TRUE(usage.value(0).startsWith(QLatin1String("Usage: downloadmanager")));
    ASSERT_FALSE(usage.isEmpty());
    const QString synopsis = usage.join(u' ');
    int explained = 0;
    // Each line that begins with two spaces and -- explains an option, and its first word must
    // appear in the synopsis.
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("  --")))
            continue;
        ++explained;
        const QString option = line.trimmed().section(u' ', 0, 0);
        EXPECT_TRUE(synopsis.contains(option)) << option.toStdString() << " missing from: " << synopsis.toStdString();
    }
    // At least six explained options, so a cut or empty help text does not pass by checking
    // nothing.
    EXPECT_GE(explained, 6);
}

TEST(CommandLine, ATargetOfBlanksAloneIsAUsageError)
{
    // Blank values, an empty value after =, and the option with no value at all.
    for (const QStringList& target : {QStringList{"--target", " "}, QStringList{"--target", "\t \n"},
                                      QStringList{"--target= "}, QStringList{"--target="}, QStringList{"--target"}}) {
        SCOPED_TRACE(target.join('|').toStdString());
        const app::CommandLine line = app::ParseCommandLine(QStringList{"--unattended"} + target);
        EXPECT_EQ(line.action, app::CommandLine::Action::Error);
        EXPECT_TRUE(line.error.contains("--target")) << line.error.toStdString();
    }
    // Blanks inside a real name stay: the target keeps its leading and trailing spaces, is made
    // absolute and ends in a slash.
    const app::CommandLine spaced = app::ParseCommandLine({"--unattended", "--target", " my folder "});
    EXPECT_EQ(spaced.action, app::CommandLine::Action::Run);
    EXPECT_TRUE(spaced.target.endsWith("/ my folder /")) << spaced.target.toStdString();

    // The program says so and ends with the usage status before it starts anything.
    const auto result = dlm::test::runProcess(dlm::test::binaryPath(QStringLiteral("downloadmanager")),
                                              {"--unattended", "--target", " "}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.err.contains("--target needs a directory")) << result.err.toStdString();
}

TEST(PlatformChatter, OnlyWhatAPluginSaysItCannotDoIsDropped)
{
    struct Case {
        QtMsgType type;
        const char* category;
        const char* message;
        bool dropped;
    };
    const Case cases[] = {
        {QtWarningMsg, "default", "This plugin does not support propagateSizeHints()", true},
        {QtWarningMsg, nullptr, "This plugin does not support raise()", true},
        {QtWarningMsg, "qt.qpa.offscreen", "This plugin does not support setParent!", true},
        // Other warnings, of the platform layer too, and errors stay.
        {QtWarningMsg, "default", "QWidget::setMinimumSize: (/QDialog) Negative sizes", false},
        {QtWarningMsg, "qt.qpa.xcb", "could not connect to display", false},
        {QtCriticalMsg, "default", "This plugin does not support propagateSizeHints()", false},
        {QtWarningMsg, "qt.network.ssl", "This plugin does not support this cipher", false},
    };
    // Warnings beginning with "This plugin does not support" are dropped in the default, unnamed
    // and offscreen platform categories; the same text as a critical message, or in the network
    // category, stays.
    for (const Case& c : cases)
        EXPECT_EQ(app::IsPlatformChatter(c.type, c.category, QLatin1String(c.message)), c.dropped) << c.message;
}

TEST(VersionText, FourNumbersFromTheProjectVersion)
{
    // Missing parts become zeros: a three-part version gains a fourth 0, and an empty one reads
    // 0.0.0.0.
    EXPECT_EQ(app::CKZWApp::VersionTextOf(QStringLiteral("1.0.0")), QStringLiteral("1.0.0.0"));
    EXPECT_EQ(app::CKZWApp::VersionTextOf(QStringLiteral("2.3.4.5")), QStringLiteral("2.3.4.5"));
    EXPECT_EQ(app::CKZWApp::VersionTextOf(QString()), QStringLiteral("0.0.0.0"));
}

} // namespace
