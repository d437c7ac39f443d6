/*
 * Routes SIGINT, SIGTERM and SIGHUP through one process-wide non-blocking pipe. The handler writes
 * a byte, and a notifier on the read end drains it in the event loop and emits Received. The pipe
 * is made once and kept, and destroying a watching object restores the default actions.
 */
#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace dlm::platform {

namespace {

constexpr int Watched[] = {SIGINT, SIGTERM, SIGHUP};

// One pipe for the process: a handler cannot know which object to tell.
int g_pipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here.
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
}

void SetHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : Watched)
        sigaction(number, &action, nullptr);
}

} // namespace

CTerminationSignals::CTerminationSignals(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    SetHandler(OnTerminationSignal);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Every pending byte is drained, so a burst of signals yields one Received and the
        // notifier does not fire again at once. The non-blocking read end stops the loop.
        while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
        emit Received();
    });
}

CTerminationSignals::~CTerminationSignals()
{
    if (m_notifier)
        SetHandler(SIG_DFL);
}

} // namespace dlm::platform
