/*
 * Runs a list of installers in turn. StartNext takes the first pending entry and starts it with
 * StartOne. It then either hands the pid to the process-end watcher or, for a document the desktop
 * opened, schedules itself again. The watcher's Ended signal triggers the next StartNext, so the
 * pending list is the only state carried from step to step.
 */
#include "ui/pages/InstallerSequence.h"

#include "platform/ProcessEndWatcher.h"
#include "run/OrderFlow.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace dlm::ui {

CInstallerSequence::CInstallerSequence(QObject* parent)
    : QObject(parent), m_watcher(new platform::CProcessEndWatcher(this))
{
    connect(m_watcher, &platform::CProcessEndWatcher::Ended, this, &CInstallerSequence::StartNext);
}

void CInstallerSequence::Start(const QList<run::SInstallerStart>& installers)
{
    m_pending = installers;
    // From the event loop, so the caller has connected before anything is said.
    QTimer::singleShot(0, this, &CInstallerSequence::StartNext);
}

bool CInstallerSequence::IsWaiting() const { return m_watcher->IsWatching(); }

std::optional<qint64> CInstallerSequence::StartOne(const run::SInstallerStart& installer)
{
    if (installer.program.isEmpty())
        return std::nullopt;
    if (installer.kind == run::SInstallerStart::Kind::Open) {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(installer.path)))
            return std::nullopt;
        // 0 marks an opened document: there is no pid, and StartNext treats it as nothing to wait
        // for.
        return 0;
    }
    qint64 pid = 0;
    // The installer runs with its own file's folder as working directory.
    if (!QProcess::startDetached(installer.program, installer.arguments, QFileInfo(installer.path).absolutePath(),
                                 &pid))
        return std::nullopt;
    return pid;
}

void CInstallerSequence::StartNext()
{
    if (m_pending.isEmpty())
        return;
    const run::SInstallerStart installer = m_pending.takeFirst();
    const std::optional<qint64> pid = StartOne(installer);
    if (!pid) {
        // One failure drops the rest of the list, so no later installer starts.
        m_pending.clear();
        emit CouldNotStart(installer.path);
        return;
    }
    // Done is emitted as soon as the last installer has started; its end is not waited for.
    if (m_pending.isEmpty()) {
        emit Done();
        return;
    }
    // An opened document has no process to wait for: the next one follows.
    if (*pid == 0)
        QTimer::singleShot(0, this, &CInstallerSequence::StartNext);
    else
        m_watcher->Watch(*pid);
}

void StartInstallers(run::COrderFlow& flow, const QList<run::SInstallerStart>& installers, QObject* parent)
{
    auto* sequence = new CInstallerSequence(parent);
    // Done reaches the flow as an empty path and CouldNotStart as the failing path. The sequence
    // is a child of parent, not of the flow.
    QObject::connect(sequence, &CInstallerSequence::Done, &flow, [&flow] { flow.InstallersStarted({}); });
    QObject::connect(sequence, &CInstallerSequence::CouldNotStart, &flow,
                     [&flow](const QString& path) { flow.InstallersStarted(path); });
    sequence->Start(installers);
}

} // namespace dlm::ui
