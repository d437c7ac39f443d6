#include "app/SelfRemoval.h"

#include "core/PathHelpers.h"
#include "platform/DetachedProcess.h"
#include "platform/PackagedStart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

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

bool StartCleanupHelper(const QString& settingsDirectory, const QString& programPath, qint64 processId,
                        const QString& launchLink, const QString& unpackedFolder)
{
    const QString helper = core::WithTrailingSeparator(settingsDirectory) + HelperName;
    // The exit routine may just have removed the folder as empty.
    if (!core::CreateDirectoryPath(helper) || !WriteHelper(helper))
        return false;
    // The helper waits for this process and then deletes the program file, but
    // only when that is the file the process runs. Each value is an argument
    // of its own: a path may hold any character.
    QStringList arguments{programPath, QString::number(processId)};
    if (!launchLink.isEmpty() || !unpackedFolder.isEmpty())
        arguments << launchLink;
    if (!unpackedFolder.isEmpty())
        arguments << unpackedFolder;
    return platform::StartDetachedProcess(helper, arguments, HelperReadyWait).has_value();
}

QString LaunchLink(const QString& startedAs, const QString& programPath, const QString& workingDirectory)
{
    if (startedAs.isEmpty() || programPath.isEmpty())
        return {};
    const QString path = startedAs.contains(QLatin1Char('/')) ? QDir(workingDirectory).absoluteFilePath(startedAs)
                                                              : QStandardPaths::findExecutable(startedAs);
    const QFileInfo link(path);
    if (path.isEmpty() || !link.isSymLink())
        return {};
    const QString program = QFileInfo(programPath).canonicalFilePath();
    return !program.isEmpty() && link.canonicalFilePath() == program ? path : QString();
}

bool StartSelfRemoval(const QString& settingsDirectory)
{
    // Started from the file a customer receives, that file goes, and the
    // folder it was unpacked into unless another program runs from it.
    const auto& packaged = platform::CurrentPackagedStart();
    const QString program = packaged ? packaged->packagedFile : QCoreApplication::applicationFilePath();
    const QString unpacked = packaged ? packaged->unpackedFolder : QString();
    const QStringList arguments = QCoreApplication::arguments();
    const QString link = arguments.isEmpty() ? QString() : LaunchLink(arguments.first(), program, QDir::currentPath());
    return StartCleanupHelper(settingsDirectory, program, QCoreApplication::applicationPid(), link, unpacked);
}

} // namespace dlm::app
