/*
 * Screens the file names and subfolders a server sends and prepares the folder the files go to.
 * SubFolderName and IsSafeLocalName check single names, ExtractionFolder resolves an archive's
 * folder and refuses one that leaves the target, and IsAcceptableFile and ListProblem apply these
 * checks to one file and to the whole list. ProductFolder, PrepareTargetFolder and
 * PrepareOwnFolder build and create folders, and they pass MakeOwnFolder's check through
 * RefusalOf. Every refusal comes out of Reason as words for the customer.
 */
#include "run/DownloadTargets.h"

#include "core/LanguageTable.h"
#include "core/PathHelpers.h"
#include "engine/DownloadMetaInfo.h"
#include "engine/MetaFile.h"
#include "platform/OwnFolder.h"
#include "protocol/DownloadFile.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace dlm::run {

namespace {

// A refusal in words; never empty, so that a missing text cannot turn a
// refusal into consent.
QString Reason(const char* key, const QStringList& arguments = {})
{
    const QString name = QLatin1String(key);
    const QString text = arguments.isEmpty() ? core::GetText(name) : core::GetFormattedText(name, arguments);
    // When the text table has nothing for the key, the key itself is returned, so the caller still
    // sees a non-empty refusal.
    return text.isEmpty() ? name : text;
}

// The subfolder's name on disk; empty when it names no folder inside the target.
QString SubFolderName(const QString& subFolder)
{
    const QString name = core::SanitizeName(subFolder);
    // A name that is empty after sanitising names no folder, and ".." would climb out of the
    // target.
    if (name.isEmpty() || name == QLatin1String("..") || protocol::HasControlCharacters(name))
        return {};
    return name;
}

bool HasUsableSource(const protocol::CDownloadFile& file)
{
    // A file counts only with at least one source whose URL is not empty and which reports itself
    // usable.
    return std::any_of(file.Urls.begin(), file.Urls.end(),
                       [](const protocol::CDownloadFileUrl* url) { return !url->Url.isEmpty() && url->IsUsable(); });
}

QString FolderCheckReason(platform::FolderCheck check)
{
    switch (check) {
    case platform::FolderCheck::Own: return {};
    case platform::FolderCheck::Link: return Reason("T_Reason_FolderIsLink");
    case platform::FolderCheck::OtherOwner: return Reason("T_Reason_FolderOfOtherUser");
    // These three checks all fall through to the one reason that the folder cannot be made.
    case platform::FolderCheck::NotFolder:
    case platform::FolderCheck::Missing:
    case platform::FolderCheck::Failed: break;
    }
    return Reason("T_Reason_FolderCannotBeMade");
}

} // namespace

bool IsSafeLocalName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || protocol::HasControlCharacters(name))
        return false;
    // The length is measured in UTF-8 bytes, not characters, so a name of 100 three-byte
    // characters (300 bytes) is refused.
    if (name.toUtf8().size() > 255)
        return false;
    // The engine's own files in the target: resume records, their side
    // tables and temporary files.
    return !engine::IsReservedFileName(name);
}

QString ExtractionFolder(const QString& targetPath, const QString& subFolder)
{
    // The target needs its trailing separator for the prefix test below, or "/dl" would accept a
    // folder under "/dlx/".
    const QString target = core::WithTrailingSeparator(targetPath);
    if (subFolder.isEmpty())
        return target;
    const QString name = SubFolderName(subFolder);
    if (name.isEmpty())
        return {};
    const QString folder = core::WithTrailingSeparator(target + name);
    // Any "." or ".." left in the joined path is resolved here. A sanitised name such as "."
    // cleans back to the target itself and is refused like an escape. The uncleaned folder is what
    // gets returned.
    const QString cleaned = core::WithTrailingSeparator(QDir::cleanPath(folder));
    if (!cleaned.startsWith(target) || cleaned == target)
        return {};
    return folder;
}

bool IsAcceptableFile(const protocol::CDownloadFile& file, const QString& targetPath)
{
    if (!IsSafeLocalName(file.Name))
        return false;
    if (protocol::HasControlCharacters(file.Md5) || protocol::HasControlCharacters(file.Md5Crypted))
        return false;
    // Only unpacking files need a usable subfolder; for the others the subfolder is ignored.
    if (file.Unpack && ExtractionFolder(targetPath, file.SubFolder).isEmpty())
        return false;
    return true;
}

QString ListProblem(const protocol::CDownloadInstructions& list)
{
    QSet<int> ids;
    // Names on disk in any letter case, the files' own and the archives'
    // subfolders, each with whether it is a subfolder.
    QHash<QString, bool> names;
    bool anyUsable = false;
    for (const protocol::CDownloadFile* file : list.Files) {
        // The second file that carries an id already seen is the one that ends the check.
        if (ids.contains(file->Id))
            return Reason("T_Reason_ListSameId", {QString::number(file->Id)});
        ids.insert(file->Id);
        QList<std::pair<QString, bool>> own = {{file->Name, false}};
        // An archive's subfolder takes part only when the file unpacks and the subfolder names a
        // folder.
        if (file->Unpack && !SubFolderName(file->SubFolder).isEmpty())
            own.append({SubFolderName(file->SubFolder), true});
        for (const auto& [name, folder] : own) {
            // It would replace the run's own records or be taken for one.
            if (engine::IsReservedFileName(name))
                return Reason("T_Reason_ListReservedName", {name});
            // Case folding makes "Setup.exe" and "SETUP.EXE" clash, as they would on a disk that
            // ignores case.
            const QString key = name.toCaseFolded();
            const auto earlier = names.constFind(key);
            // Two archives may unpack into one subfolder; any other pair of one name clashes.
            if (earlier != names.constEnd() && !(folder && earlier.value()))
                return Reason("T_Reason_ListSameName", {name});
            names.insert(key, folder);
        }
        // "/" stands in for the target, which is not known yet. Only the file's own texts and
        // sources decide here.
        anyUsable = anyUsable || (IsAcceptableFile(*file, QStringLiteral("/")) && HasUsableSource(*file));
    }
    if (!anyUsable)
        return Reason("T_Reason_ListEmpty");
    return {};
}

QString ProductFolder(const QString& chosen, const QString& productName)
{
    const QString folder = core::SanitizeName(productName);
    // An empty result makes PrepareTargetFolder leave its result at CannotCreate.
    if (folder.isEmpty())
        return {};
    QString trimmed = chosen;
    // Trailing '/' and spaces are stripped only for the comparison; the result is built from
    // `chosen` as given.
    while (trimmed.endsWith(QLatin1Char('/')) || trimmed.endsWith(QLatin1Char(' ')))
        trimmed.chop(1);
    QString result = core::WithTrailingSeparator(chosen);
    // For chosen "/opt/Game/" and product "Game", trimmed is "/opt/Game", so no folder is added
    // and the result is "/opt/Game/". For chosen "/opt/" the result is "/opt/Game/".
    if (trimmed.right(folder.size()).compare(folder, Qt::CaseInsensitive) != 0)
        result += folder;
    return core::WithTrailingSeparator(result);
}

namespace {

// Why a folder that MakeOwnFolder checked cannot take files; empty when it can.
QString RefusalOf(platform::FolderCheck check, const QString& path)
{
    if (const QString reason = FolderCheckReason(check); !reason.isEmpty())
        return reason;
    // A customer's file named like a resume record would be adopted as an
    // earlier download and deleted at the end of the run.
    const QStringList foreign = engine::ForeignRecordFiles(core::WithTrailingSeparator(path));
    // Record files found in the folder are listed by name in the refusal.
    if (!foreign.isEmpty())
        return Reason("T_Reason_ForeignRecordFiles", {foreign.join(QStringLiteral(", "))});
    return {};
}

} // namespace

QString PrepareOwnFolder(const QString& path)
{
    return RefusalOf(platform::MakeOwnFolder(path), path);
}

STargetFolder PrepareTargetFolder(const QString& chosen, const QString& productName)
{
    STargetFolder target;
    target.path = ProductFolder(chosen, productName);
    // The chosen folder is created and then checked to exist. Any failure returns the default
    // result CannotCreate, with the path already filled in.
    if (target.path.isEmpty() || !core::CreateDirectoryPath(core::WithTrailingSeparator(chosen))
        || !core::DirectoryExists(chosen))
        return target;
    const platform::FolderCheck check = platform::MakeOwnFolder(target.path);
    // These checks stay CannotCreate. The remaining ones go through RefusalOf to become Ready or
    // Refused.
    if (check == platform::FolderCheck::Missing || check == platform::FolderCheck::Failed
        || check == platform::FolderCheck::NotFolder)
        return target;
    target.reason = RefusalOf(check, target.path);
    target.result = target.reason.isEmpty() ? STargetFolder::Result::Ready : STargetFolder::Result::Refused;
    return target;
}

bool ExtractionFolderHoldsFiles(const protocol::CDownloadFile& file, const QString& targetPath)
{
    if (!file.Unpack)
        return false;
    const QString folder = ExtractionFolder(targetPath, file.SubFolder);
    // Hidden and system entries count too; only "." and ".." are ignored.
    return !folder.isEmpty() && !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

QString TypedFolder(const QString& typed)
{
    QString path = typed.trimmed();
    // Only "~" and "~/…" are expanded. "~user" stays relative and gives an empty result.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    if (path.isEmpty() || QDir::isRelativePath(path))
        return {};
    return core::WithTrailingSeparator(QDir::cleanPath(path));
}

bool HoldsEarlierDownload(const QString& target)
{
    return engine::HasDirectoryRecords(target);
}

void RemoveResumeRecords(const QString& target)
{
    engine::DeleteDirectoryRecords(target);
}

} // namespace dlm::run
