/*
 * Starts a program that is detached from this process, and tells whether a process id still runs.
 * The spawned program gets its own session, default signal handling and a pipe as its standard
 * output. The parent closes its copy of the pipe's write end and drains the read end, so the call
 * returns once the program closes its output or the wait runs out.
 */
#include "platform/DetachedProcess.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace dlm::platform {

namespace {

class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Reads and drops what arrives until the writer closes its end or the time is up.
void WaitForEndOfOutput(int descriptor, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd readable{descriptor, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried with the time left worked out again; a timeout (0) or any
        // other error ends the wait.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        // End of file means every holder of the write end has closed it; whatever was read before
        // is dropped.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

} // namespace

std::optional<qint64> StartDetachedProcess(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds readyWait)
{
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded{path};
    for (const QString& argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& text : encoded)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return std::nullopt;

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, output[1], STDOUT_FILENO);
    // Closes every descriptor above standard error in the child, so neither pipe end nor any other
    // file of ours stays open there; standard error itself is inherited.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // Our signal mask and ignored signals are no business of the new program.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK
                                                    | POSIX_SPAWN_SETSIGDEF);

    pid_t id = 0;
    const int result = posix_spawn(&id, path.constData(), &setup.actions, &setup.attributes,
                                   argv.data(), environ);
    // Closing our write end is what lets the read reach end of file once the child closes its
    // output; kept open, the wait would always run to readyWait.
    close(output[1]);
    if (result == 0)
        WaitForEndOfOutput(output[0], readyWait);
    close(output[0]);
    if (result != 0)
        return std::nullopt;
    return id;
}

bool ProcessIsRunning(qint64 pid)
{
    if (pid <= 0)
        return false;
    int status = 0;
    // waitpid gives the id for a child it just reaped, 0 for a child still running and -1 when the
    // id is no child of ours.
    const pid_t reaped = ::waitpid(pid_t(pid), &status, WNOHANG);
    if (reaped == pid_t(pid))
        return false;
    if (reaped == 0)
        return true;   // our child, still running
    // Not our child: it runs while a signal can reach it.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace dlm::platform
