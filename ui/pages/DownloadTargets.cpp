/*
 * Checks what a server sends for each download file (name, digests, URLs and subfolder) against
 * the local target directory, and picks the program to start once a file is on disk.
 * IsAcceptableFile combines the name check of IsSafeLocalName with the folder check of
 * ExtractionFolder. InstallerProgram calls ExtractionFolder again to find where an archive was
 * unpacked, so the check and the lookup agree on one folder.
 */
#include "ui/pages/DownloadTargets.h"

#include "core/PathHelpers.h"
#include "protocol/DownloadFile.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace dlm::ui {

bool IsSafeLocalName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || protocol::HasControlCharacters(name))
        return false;
    // The limit counts UTF-8 bytes, not characters: a name of 128 two-byte characters is 256 bytes
    // and is refused.
    if (name.toUtf8().size() > 255)
        return false;
    // The engine's own files in the target: resume records and temporary files.
    static const QRegularExpression engineFiles(QStringLiteral("^(meta.*\\.dat|dwl.*\\.tmp)$"),
                                                QRegularExpression::CaseInsensitiveOption);
    // The pattern is anchored at both ends, so "meta.dat" and "DWL1.TMP" are refused while
    // "mymeta.dat" passes. It is static, so it is compiled once.
    return !engineFiles.match(name).hasMatch();
}

QString ExtractionFolder(const QString& targetPath, const QString& subFolder)
{
    const QString target = core::WithTrailingSeparator(targetPath);
    if (subFolder.isEmpty())
        return target;
    const QString name = core::SanitizeName(subFolder);
    if (name.isEmpty() || name == QLatin1String("..") || protocol::HasControlCharacters(name))
        return {};
    const QString folder = core::WithTrailingSeparator(target + name);
    // Cleaning resolves any ".." left in the sanitised name. The result must lie strictly below
    // the target, so a name that cleans back to the target itself is refused as well.
    const QString cleaned = core::WithTrailingSeparator(QDir::cleanPath(folder));
    if (!cleaned.startsWith(target) || cleaned == target)
        return {};
    // The uncleaned folder is returned, with its trailing separator; the cleaned form is used only
    // for the check.
    return folder;
}

bool IsAcceptableFile(const protocol::CDownloadFile& file, const QString& targetPath)
{
    if (!IsSafeLocalName(file.Name))
        return false;
    if (protocol::HasControlCharacters(file.Md5) || protocol::HasControlCharacters(file.Md5Crypted))
        return false;
    for (const auto* url : file.Urls)
        if (protocol::HasControlCharacters(url->OffsetParam) || protocol::HasControlCharacters(url->Url))
            return false;
    // Only archives need an extraction folder; for a plain file the subfolder is not checked here.
    if (file.Unpack && ExtractionFolder(targetPath, file.SubFolder).isEmpty())
        return false;
    return true;
}

namespace {

bool IsExecutableFile(const QFileInfo& info)
{
    return info.isFile() && !info.isSymLink() && info.isExecutable();
}

} // namespace

QString InstallerProgram(const protocol::CDownloadFile& file, const QString& targetPath)
{
    const QFileInfo own(file.LocalPath);
    if (!file.Unpack)
        return IsExecutableFile(own) ? own.absoluteFilePath() : QString();
    const QString folder = ExtractionFolder(targetPath, file.SubFolder);
    if (folder.isEmpty())
        return {};
    // The entries are sorted by name, so "first" means alphabetical order. Symlinks are dropped
    // from the listing as well as refused by IsExecutableFile.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& entry : entries)
        if (IsExecutableFile(entry) && entry.baseName().compare(QLatin1String("setup"), Qt::CaseInsensitive) == 0)
            return entry.absoluteFilePath();
    for (const QFileInfo& entry : entries)
        if (IsExecutableFile(entry))
            return entry.absoluteFilePath();
    return {};
}

QStringList SplitRunParameters(const QString& parameters)
{
    // This only splits the text into arguments and no shell runs it, so quotes group words and
    // nothing is expanded.
    return QProcess::splitCommand(parameters);
}

} // namespace dlm::ui
