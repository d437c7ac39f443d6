/*
 * Strips trailing slashes from a path and classifies its last component with lstat, so a link is
 * reported as a link and never followed. Making a folder is a mkdir followed by the same check, so
 * a name that someone else already holds is reported as what it is.
 */
#include "platform/OwnFolder.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace dlm::platform {

namespace {

QByteArray Native(const QString& path)
{
    QString text = path;
    // A lone "/" is kept. Stripping matters because lstat on "a/b/" would resolve a link at b.
    while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return QFile::encodeName(text);
}

FolderCheck Check(const QByteArray& path)
{
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT ? FolderCheck::Missing : FolderCheck::Failed;
    if (S_ISLNK(info.st_mode))
        return FolderCheck::Link;
    if (!S_ISDIR(info.st_mode))
        return FolderCheck::NotFolder;
    // The effective user id decides, so a folder of another account counts as foreign even when it
    // is writable.
    if (info.st_uid != ::geteuid())
        return FolderCheck::OtherOwner;
    return FolderCheck::Own;
}

} // namespace

FolderCheck CheckOwnFolder(const QString& path)
{
    if (path.isEmpty())
        return FolderCheck::Missing;
    return Check(Native(path));
}

FolderCheck MakeOwnFolder(const QString& path)
{
    if (path.isEmpty())
        return FolderCheck::Missing;
    const QByteArray native = Native(path);
    // mkdir never follows a link of that name: it fails with EEXIST, and the
    // check below then sees the link.
    if (::mkdir(native.constData(), 0755) != 0 && errno != EEXIST)
        return FolderCheck::Failed;
    return Check(native);
}

} // namespace dlm::platform
