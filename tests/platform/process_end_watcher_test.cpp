#include "platform/DetachedProcess.h"
#include "platform/ProcessEndWatcher.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

namespace {

using dlm::platform::CProcessEndWatcher;
using dlm::test::waitUntil;
using namespace std::chrono_literals;

// Runs until the file `go` appears beside `ready`, which it writes first
// (or its folder goes, so a failed test leaves nothing running).
const char* const WaitsForGo = "touch \"$1/ready\"; while [ -d \"$1\" ] && [ ! -e \"$1/go\" ]; do sleep 0.02; done";

TEST(ProcessEndWatcher, TellsWhenAProcessThatIsNotOursEndsAndNotBefore)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    qint64 pid = 0;
    // Detached through a double fork: not our child, so nothing to wait for.
    ASSERT_TRUE(QProcess::startDetached("/bin/sh", {"-c", WaitsForGo, "sh", folder.path()}, {}, &pid));
    CProcessEndWatcher watcher;
    QSignalSpy ended(&watcher, &CProcessEndWatcher::Ended);
    watcher.Watch(pid);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(folder.filePath("ready")); }));
    // It keeps running for as long as these events take.
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }, 300ms) == false);
    EXPECT_TRUE(watcher.IsWatching());

    QFile go(folder.filePath("go"));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(ended.size(), 1);
    EXPECT_FALSE(watcher.IsWatching());
}

TEST(ProcessEndWatcher, AChildOfOursIsReapedAndAnEndedProcessIsToldAtOnce)
{
    const auto child = dlm::platform::StartDetachedProcess("/bin/true", {}, 5s);
    ASSERT_TRUE(child);
    CProcessEndWatcher watcher;
    QSignalSpy ended(&watcher, &CProcessEndWatcher::Ended);
    watcher.Watch(*child);
    EXPECT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    // No zombie is left behind.
    errno = 0;
    EXPECT_EQ(waitpid(static_cast<pid_t>(*child), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // Gone entirely now: still one signal, from the event loop.
    watcher.Watch(*child);
    EXPECT_TRUE(ended.size() == 1);
    EXPECT_TRUE(waitUntil([&] { return ended.size() == 2; }));
}

} // namespace
