// Starts the installers of a completed run one after another: each one
// detached, so it outlives this program (which removes itself), and the next
// only once the one before it has ended.
#pragma once

#include "run/Installer.h"

#include <QList>
#include <QObject>

#include <optional>

namespace dlm::platform {
class CProcessEndWatcher;
}
namespace dlm::run {
class COrderFlow;
}

namespace dlm::ui {

class CInstallerSequence : public QObject {
    Q_OBJECT
public:
    explicit CInstallerSequence(QObject* parent = nullptr);

    // Starts the first; Done or CouldNotStart follows from the event loop.
    void Start(const QList<run::SInstallerStart>& installers);
    // Waiting for an installer to end before the next one starts.
    bool IsWaiting() const;

    // Starts one installer as the system would open it; its process id when
    // there is a process to wait for (0 for the desktop's opener); nothing
    // when it could not be started (or names no program).
    static std::optional<qint64> StartOne(const run::SInstallerStart& installer);

signals:
    // The last installer was started.
    void Done();
    // The installer at `path` could not be started; those after it are not.
    void CouldNotStart(const QString& path);

private:
    void StartNext();

    QList<run::SInstallerStart> m_pending;
    platform::CProcessEndWatcher* m_watcher;
};

// Starts the installers `flow` asked for on a sequence owned by `parent`
// and tells the flow how that went.
void StartInstallers(run::COrderFlow& flow, const QList<run::SInstallerStart>& installers, QObject* parent);

} // namespace dlm::ui
