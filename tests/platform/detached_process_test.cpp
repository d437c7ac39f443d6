#include "platform/DetachedProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dlm::platform::ProcessIsRunning;
using dlm::platform::StartDetachedProcess;
using namespace std::chrono_literals;

// Started processes are our children until we end; reap each one.
void End(qint64 id)
{
    kill(static_cast<pid_t>(id), SIGKILL);
    waitpid(static_cast<pid_t>(id), nullptr, 0);
}

TEST(DetachedProcess, ReturnsOnceTheOutputIsClosedWithTheProgramStillRunningInItsOwnSession)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString written = folder.filePath("written");
    // A file of ours left open without close-on-exec must not reach the program.
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    ASSERT_EQ(dup2(stray, 50), 50);
    close(stray);

    const QString script = "if [ -e /proc/$$/fd/50 ]; then s=open; else s=closed; fi;"
                           " printf '%s %s' \"$1\" $s > \"$2\"; exec >/dev/null; exec sleep 30";
    const auto id = StartDetachedProcess("/bin/sh", {"-c", script, "sh", "a path|42", written}, 30s);
    close(50);
    ASSERT_TRUE(id);
    EXPECT_EQ(dlm::test::readFile(written), "a path|42 closed");
    EXPECT_TRUE(ProcessIsRunning(*id)) << "it does not wait for the end";
    EXPECT_EQ(getsid(static_cast<pid_t>(*id)), *id);
    End(*id);
}

TEST(DetachedProcess, OutputKeptOpenStopsTheWaitAtTheLimit)
{
    // The program keeps its output open for 30 s: only the limit ends the wait.
    QElapsedTimer clock;
    clock.start();
    const auto id = StartDetachedProcess("/bin/sleep", {"30"}, 300ms);
    const auto waited = std::chrono::milliseconds(clock.elapsed());
    ASSERT_TRUE(id);
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(ProcessIsRunning(*id));
    End(*id);
}

TEST(DetachedProcess, MissingProgramIsReported)
{
    EXPECT_FALSE(StartDetachedProcess("/nonexistent/program", {}, 1s));
}

} // namespace
