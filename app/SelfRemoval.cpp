#include "app/SelfRemoval.h"

#include "core/PathHelpers.h"
#include "platform/DetachedProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace dlm::app {

namespace {

const QString HelperResource = QStringLiteral(":/cleanup/dlm-cleanup");
const QString HelperName = QStringLiteral("KZW_CleanUp");
// The helper closes its output once it has noted which file this process runs,
// a matter of milliseconds; the limit only keeps a stalled start from holding
// up the exit.
constexpr std::chrono::milliseconds HelperReadyWait{3000};

bool WriteHelper(const QString& path)
{
    QFile resource(HelperResource);
    if (!resource.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = resource.readAll();
    // QSaveFile would write through a link to its target; the link itself goes.
    if (QFileInfo(path).isSymLink() && !QFile::remove(path))
        return false;
    // Written beside and renamed over, so a helper still running from an earlier
    // run is replaced, never changed under it.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

bool StartCleanupHelper(const QString& settingsDirectory, const QString& programPath, qint64 processId)
{
    const QString helper = core::WithTrailingSeparator(settingsDirectory) + HelperName;
    // The exit routine may just have removed the folder as empty.
    if (!core::CreateDirectoryPath(helper) || !WriteHelper(helper))
        return false;
    // The helper waits for this process and then deletes the program file, but
    // only when that is the file the process runs.
    const QString argument = programPath + '|' + QString::number(processId);
    return platform::StartDetachedProcess(helper, {argument}, HelperReadyWait).has_value();
}

bool StartSelfRemoval(const QString& settingsDirectory)
{
    return StartCleanupHelper(settingsDirectory, QCoreApplication::applicationFilePath(),
                              QCoreApplication::applicationPid());
}

} // namespace dlm::app
