// SIGINT, SIGTERM and SIGHUP as a Qt signal, so the program ends them the
// way it ends a session: the handler only writes a byte to a pipe, and the
// event loop does the rest.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace dlm::platform {

class CTerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit CTerminationSignals(QObject* parent = nullptr);
    // The signals get their default action back.
    ~CTerminationSignals() override;
    CTerminationSignals(const CTerminationSignals&) = delete;
    CTerminationSignals& operator=(const CTerminationSignals&) = delete;

    bool IsWatching() const { return m_notifier != nullptr; }

signals:
    void Received();

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace dlm::platform
