/*
 * Builds file-system names and folder chains, with '/' as the only separator.
 */
#include "core/PathHelpers.h"

#include <QDir>
#include <QFileInfo>

namespace dlm::core {

QString SanitizeName(const QString& name)
{
    static const QString reserved = QStringLiteral("\\/:*?\"<>|");
    QString text;
    text.reserve(name.size());
    for (const QChar c : name)
        if (c.isPrint())
            text += c;

    bool hasReserved = false;
    for (const QChar c : text)
        hasReserved = hasReserved || reserved.contains(c);
    // Dots and commas go only together with a reserved character: "a.b" stays, "a/b.c" becomes
    // "abc".
    if (hasReserved) {
        QString kept;
        for (const QChar c : text)
            if (!reserved.contains(c) && c != u'.' && c != u',')
                kept += c;
        text = kept;
    }
    text = text.trimmed();
    if (!text.isEmpty() && text.count(u'.') == text.size())
        return QString();
    return text;
}

bool DirectoryExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

bool CreateDirectoryPath(const QString& path)
{
    QDir root;
    // Starts after index 0 so an absolute path does not try an empty name; "/a/b/f.txt" makes "/a"
    // and then "/a/b".
    for (qsizetype p = path.indexOf(u'/', 1); p >= 0; p = path.indexOf(u'/', p + 1))
        root.mkdir(path.left(p));  // existing folders fail harmlessly
    const qsizetype last = path.lastIndexOf(u'/');
    // No '/' at all: nothing was created and false is returned.
    if (last < 0)
        return false;
    const QString folder = last == 0 ? QStringLiteral("/") : path.left(last);
    return QFileInfo::exists(folder);
}

QString WithTrailingSeparator(const QString& folder)
{
    QString text = folder;
    // The size check keeps "/" itself; "a//" gives "a/" and an empty text gives "/".
    while (text.size() > 1 && text.endsWith(u'/'))
        text.chop(1);
    return text.endsWith(u'/') ? text : text + u'/';
}

} // namespace dlm::core
