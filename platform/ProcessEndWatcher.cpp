/*
 * Watches one process at a time and emits Ended once it is gone, by one of three routes. A process
 * descriptor turns readable at exit; a zero-delay timer covers a process already gone at Watch; a
 * 100 ms poll of ProcessIsRunning serves where process descriptors fail. Finish clears every route
 * and the pid before each emit, so a later Watch starts clean.
 */
#include "platform/ProcessEndWatcher.h"

#include "platform/DetachedProcess.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

namespace dlm::platform {

namespace {

constexpr int FallbackPollMs = 100;

int OpenProcessDescriptor(qint64 pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

CProcessEndWatcher::CProcessEndWatcher(QObject* parent) : QObject(parent) {}

CProcessEndWatcher::~CProcessEndWatcher()
{
    Finish();
}

void CProcessEndWatcher::Watch(qint64 pid)
{
    Finish();
    m_pid = pid;
    m_descriptor = OpenProcessDescriptor(pid);
    if (m_descriptor >= 0) {
        // A process descriptor turns readable when the process ends.
        m_notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            // Reaps it when it was a child of ours, so it leaves no zombie.
            ProcessIsRunning(m_pid);
            Finish();
            emit Ended();
        });
        return;
    }
    // ESRCH means no such process. Ended is posted through the event loop, so the caller has
    // connected before it arrives.
    if (errno == ESRCH) {
        QTimer::singleShot(0, this, [this, pid] {
            // Skipped when Finish or another Watch has changed the pid since.
            if (m_pid == pid) {
                Finish();
                emit Ended();
            }
        });
        return;
    }
    // Any other failure, such as ENOSYS where the system lacks pidfd_open, falls back to polling.
    m_poll = new QTimer(this);
    connect(m_poll, &QTimer::timeout, this, [this] {
        if (!ProcessIsRunning(m_pid)) {
            Finish();
            emit Ended();
        }
    });
    m_poll->start(FallbackPollMs);
}

void CProcessEndWatcher::Finish()
{
    m_pid = 0;
    if (m_notifier) {
        // Finish may run inside the notifier's own signal.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    if (m_poll) {
        m_poll->stop();
        m_poll->deleteLater();
        m_poll = nullptr;
    }
}

} // namespace dlm::platform
