// The system's suspend and resume, from logind's PrepareForSleep signal on
// the system bus. Without a system bus (containers, minimal systems) the
// object simply never signals.
#pragma once

#include <QObject>

namespace dlm::platform {

class CPowerEvents : public QObject {
    Q_OBJECT
public:
    explicit CPowerEvents(QObject* parent = nullptr);
    // True when the signal is being watched.
    bool IsWatching() const { return m_watching; }

signals:
    void Suspending();
    void Resumed();

private slots:
    void OnPrepareForSleep(bool sleeping);

private:
    bool m_watching = false;
};

} // namespace dlm::platform
