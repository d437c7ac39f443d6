/*
 * Persists one order's settings across restarts. StoreSettings writes the fields into a property
 * section. Save turns that section into XML, encrypts it and writes it as UTF-16LE. Load reverses
 * this: it reads the file, rebuilds the text line by line, decrypts it (taking the text as plain
 * XML when decryption yields nothing), parses it and applies the values through LoadSettings on a
 * copy. The copy means a rejected file changes nothing. The file name comes from the order token
 * alone.
 */
#include "protocol/DownloaderStorage.h"

#include "core/Utf16Le.h"

#include "core/PathHelpers.h"
#include "core/Windows1252.h"
#include "protocol/PropertyDocument.h"
#include "protocol/TextCipher.h"

#include <QFile>
#include <QStandardPaths>

namespace dlm::protocol {

namespace {

// Settings files are tiny; anything far larger is not ours.
constexpr qint64 MaxSettingsFileBytes = 4 * 1024 * 1024;

} // namespace

void CDownloaderStorage::SetTargetPath(const QString& path)
{
    // Stored with a final separator so that file names can be appended directly.
    TargetPath = core::WithTrailingSeparator(path);
}

QString CDownloaderStorage::DefaultSettingsDirectory()
{
    return core::WithTrailingSeparator(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        + QStringLiteral("DownloadManager/");
}

QString CDownloaderStorage::SettingsFileName(const QString& orderToken)
{
    // The base64 text can contain '/', so it passes through SanitizeName before it is used as a
    // file name.
    const QString base64 = QString::fromLatin1(core::ToWindows1252(orderToken).toBase64());
    return core::SanitizeName(base64) + QStringLiteral(".dlm");
}

void CDownloaderStorage::StoreSettings(protocol::CPropertySection& root) const
{
    // The class name goes first in the section; LoadSettings compares it before it takes any other
    // value.
    root.WriteString(QStringLiteral("Class"), QString::fromLatin1(ClassName));
    root.WriteString(QStringLiteral("TargetPath"), TargetPath);
    root.WriteString(QStringLiteral("SettingsPath"), SettingsPath);
    root.WriteString(QStringLiteral("SettingsDirectory"), SettingsDirectory);
    // Written as 1 or 0 and read back with ReadBool.
    root.WriteInt(QStringLiteral("IsDeleteFiles"), IsDeleteFiles ? 1 : 0);
    // An empty list writes no section at all.
    if (!ArrayDeleteFiles.isEmpty()) {
        protocol::CPropertySection array = root.OpenSection(QStringLiteral("ArrayDeleteFiles"));
        for (const QString& path : ArrayDeleteFiles)
            array.AppendEntry(QStringLiteral("ArrayItem")).WriteString(QStringLiteral("Value"), path);
    }
    if (!UnpackedInstallers.isEmpty()) {
        protocol::CPropertySection installers = root.OpenSection(QStringLiteral("UnpackedInstallers"));
        // QHash iteration order is unspecified, so entries may come out in a different order on
        // each save; loading keys them by Id, so the order does not matter.
        for (auto it = UnpackedInstallers.constBegin(); it != UnpackedInstallers.constEnd(); ++it) {
            protocol::CPropertySection entry = installers.AppendEntry(QStringLiteral("Installer"));
            entry.WriteInt(QStringLiteral("Id"), it.key());
            entry.WriteString(QStringLiteral("Path"), it.value());
        }
    }
}

bool CDownloaderStorage::LoadSettings(const protocol::CPropertySection& root)
{
    QString className;
    // A missing Class entry is accepted; only a present and different class rejects the section.
    if (root.ReadString(QStringLiteral("Class"), className) && className != QLatin1String(ClassName))
        return false;
    // Each value is read into its field directly; the header says that only the values present in
    // the file are taken over.
    root.ReadString(QStringLiteral("TargetPath"), TargetPath);
    root.ReadString(QStringLiteral("SettingsPath"), SettingsPath);
    root.ReadString(QStringLiteral("SettingsDirectory"), SettingsDirectory);
    root.ReadBool(QStringLiteral("IsDeleteFiles"), IsDeleteFiles);
    // Both collections are cleared first, so their contents are replaced, not merged.
    ArrayDeleteFiles.clear();
    for (const auto& item : root.Section(QStringLiteral("ArrayDeleteFiles")).List(QStringLiteral("ArrayItem")))
        ArrayDeleteFiles.append(item.String(QStringLiteral("Value")));
    UnpackedInstallers.clear();
    for (const auto& item : root.Section(QStringLiteral("UnpackedInstallers")).List(QStringLiteral("Installer"))) {
        int id = 0;
        QString path;
        // An entry lacking Id or Path is skipped; for a repeated Id, insert overwrites, so the
        // last entry wins.
        if (item.ReadInt(QStringLiteral("Id"), id) && item.ReadString(QStringLiteral("Path"), path))
            UnpackedInstallers.insert(id, path);
    }
    return true;
}

bool CDownloaderStorage::Save(const QString& path, const QString& section, bool compactMode) const
{
    protocol::CPropertyDocument document = protocol::CPropertyDocument::Create(section, compactMode);
    protocol::CPropertySection root = document.RootElement();
    StoreSettings(root);
    const QString xml = document.ToXml(true);
    QString text;
    CCrypt().EncryptString(xml, text);
    if (text.isEmpty())
        text = xml;  // no cipher output: the document itself
    QFile file(path);
    // Truncate keeps a shorter new text from leaving a tail of the old file behind it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = core::ToUtf16Le(text);
    // A full disk fails the write or the flush; that is no saved file.
    return file.write(bytes) == bytes.size() && file.flush();
}

bool CDownloaderStorage::Load(const QString& path, const QString& section)
{
    QFile file(path);
    // The size is checked before readAll, so an oversized file is never read into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxSettingsFileBytes)
        return false;
    // Lines end at a line feed, which is dropped; each line is joined with one.
    const QStringList lines = core::FromUtf16Le(file.readAll()).split(u'\n');
    QString text;
    // Each kept line gets a line feed: "A\nB\n" splits into "A", "B" and "" and rebuilds as
    // "A\nB\n", and "A\nB" also becomes "A\nB\n".
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i + 1 == lines.size() && lines[i].isEmpty())
            break;  // after the final line feed
        text += lines[i] + u'\n';
    }
    // An empty file splits into one empty line, which the loop drops, so it ends here.
    if (text.isEmpty())
        return false;
    QString plain;
    // An empty decryption result means the text is used as it is, which matches Save's fallback of
    // writing the plain XML.
    CCrypt().DecryptString(text, plain);
    if (!plain.isEmpty())
        text = plain;
    protocol::CPropertyDocument document;
    if (document.Load(text) != protocol::CPropertyDocument::LoadResult::Ok)
        return false;
    const protocol::CPropertySection root = document.Root(section);
    // A valid document without this section still counts as loaded; only ArrayDeleteFiles is
    // cleared, and every other field keeps its value.
    if (root.IsNull()) {
        ArrayDeleteFiles.clear();
        return true;
    }
    // Check the class before anything changes.
    CDownloaderStorage loaded = *this;
    // If the class does not match, only the copy has been touched, so this object stays exactly as
    // it was.
    if (!loaded.LoadSettings(root))
        return false;
    *this = loaded;
    return true;
}

} // namespace dlm::protocol
