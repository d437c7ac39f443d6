// Tells when a process that is not ours to wait for (a detached installer)
// has ended, without blocking and without a nested event loop.
#pragma once

#include <QObject>

class QSocketNotifier;
class QTimer;

namespace dlm::platform {

class CProcessEndWatcher : public QObject {
    Q_OBJECT
public:
    explicit CProcessEndWatcher(QObject* parent = nullptr);
    ~CProcessEndWatcher() override;

    // Starts watching `pid`; Ended follows once it no longer runs (at once,
    // from the event loop, when it already ended). Watching another process
    // drops the earlier one.
    void Watch(qint64 pid);
    bool IsWatching() const { return m_pid > 0; }

signals:
    void Ended();

private:
    void Finish();

    qint64 m_pid = 0;
    int m_descriptor = -1;
    QSocketNotifier* m_notifier = nullptr;
    // Only where the kernel has no process descriptors.
    QTimer* m_poll = nullptr;
};

} // namespace dlm::platform
