/*
 * Picks the program that starts an installation and says how to launch it. InstallerProgram
 * chooses only among the paths it is given: the downloaded file itself, or what an archive's
 * extraction wrote directly into its extraction folder. HowToStart then reads the chosen file's
 * run bit and first line to choose between running it, handing it to /bin/sh, or opening it. The
 * helpers in the anonymous namespace judge single files.
 */
#include "run/Installer.h"

#include "protocol/DownloadFile.h"
#include "run/DownloadTargets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

namespace dlm::run {

namespace {

constexpr char SystemShell[] = "/bin/sh";

bool IsRegularFile(const QFileInfo& info)
{
    // Symbolic links are refused, so an extracted link can never stand in for the installer.
    return info.isFile() && !info.isSymLink();
}

bool IsSetupName(const QFileInfo& info)
{
    // baseName stops at the first dot, so "Setup.exe" and "setup.x86.msi" both count, while
    // "mysetup.exe" does not.
    return info.baseName().compare(QLatin1String("setup"), Qt::CaseInsensitive) == 0;
}

// A script for the system shell: named so, or its first line asks for sh,
// bash or dash (directly or through env).
bool IsShellScript(const QFileInfo& info)
{
    if (info.suffix().compare(QLatin1String("sh"), Qt::CaseInsensitive) == 0)
        return true;
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only the first 256 bytes of the first line are read. For example, "#!/usr/bin/env bash"
    // splits into "/usr/bin/env" and "bash", env is dropped, and "bash" matches; "#!/bin/sh -e"
    // gives "sh".
    const QByteArray line = file.readLine(256).trimmed();
    if (!line.startsWith("#!"))
        return false;
    QList<QByteArray> words = line.mid(2).simplified().split(' ');
    if (!words.isEmpty() && words.first().endsWith("/env"))
        words.removeFirst();
    if (words.isEmpty())
        return false;
    // Keeps the text after the last '/', so "/usr/bin/dash" compares as "dash".
    const QByteArray interpreter = words.first().mid(words.first().lastIndexOf('/') + 1);
    return interpreter == "sh" || interpreter == "bash" || interpreter == "dash";
}

bool CanStartAnInstallation(const QFileInfo& info)
{
    return IsRegularFile(info) && (info.isExecutable() || IsSetupName(info) || IsShellScript(info));
}

} // namespace

QString InstallerProgram(const protocol::CDownloadFile& file, const QString& targetPath, const QStringList& extracted)
{
    // A file that is not unpacked is its own installer, but only when it is a regular file and not
    // a link.
    if (!file.Unpack) {
        const QFileInfo own(file.LocalPath);
        return IsRegularFile(own) ? own.absoluteFilePath() : QString();
    }
    const QString folder = ExtractionFolder(targetPath, file.SubFolder);
    if (folder.isEmpty())
        return {};
    const QString top = QDir::cleanPath(folder);
    QFileInfoList entries;
    for (const QString& path : extracted) {
        const QFileInfo entry(path);
        // Comparing cleaned absolute folders keeps only direct children of the extraction folder;
        // files in its subfolders are skipped.
        if (QDir::cleanPath(entry.absolutePath()) == top && CanStartAnInstallation(entry))
            entries << entry;
    }
    // The name order is case-sensitive by code point, so "Setup.exe" sorts before "install.sh".
    // That keeps the choice the same whatever order the extraction reported.
    std::sort(entries.begin(), entries.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    for (const QFileInfo& entry : entries)
        if (IsSetupName(entry))
            return entry.absoluteFilePath();
    return entries.isEmpty() ? QString() : entries.first().absoluteFilePath();
}

QStringList SplitRunParameters(const QString& parameters)
{
    return QProcess::splitCommand(parameters);
}

SInstallerStart HowToStart(const QString& installer, const QString& runParameters)
{
    SInstallerStart start;
    start.path = installer;
    const QFileInfo info(installer);
    // The run bit is checked first, so an executable script is run directly with its parameters
    // rather than through the shell.
    if (info.isExecutable()) {
        start.kind = SInstallerStart::Kind::Execute;
        start.program = installer;
        start.arguments = SplitRunParameters(runParameters);
    } else if (IsShellScript(info)) {
        start.kind = SInstallerStart::Kind::Shell;
        start.program = QLatin1String(SystemShell);
        // The script path goes first, so /bin/sh reads it as its script and the split parameters
        // become the script's own arguments.
        start.arguments = QStringList{installer} + SplitRunParameters(runParameters);
    } else {
        start.kind = SInstallerStart::Kind::Open;
        start.program = installer;
    }
    return start;
}

} // namespace dlm::run
