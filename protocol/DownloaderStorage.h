// What must survive a restart for one order: the installation folder the user
// chose and where the settings file itself lives. The file holds one line of
// UTF-16LE text: the settings as an XML property document, encrypted with the
// text cipher and written as base64.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace dlm::protocol {
class CPropertySection;
}

namespace dlm::protocol {

class CDownloaderStorage {
public:
    static constexpr char ClassName[] = "CDownloaderStorage";
    static constexpr char SectionName[] = "downloadmanager";

    // Reads the file and takes over the values present in it. False (and no
    // field changed) when the file is missing, unreadable, empty, does not
    // decrypt into XML, or names another class.
    bool Load(const QString& path, const QString& section = QString::fromLatin1(SectionName));
    // Writes the document; false when the file cannot be written.
    bool Save(const QString& path, const QString& section = QString::fromLatin1(SectionName),
              bool compactMode = false) const;

    QString GetTargetPath() const { return TargetPath; }
    // Stores the folder with a final '/'.
    void SetTargetPath(const QString& path);

    // The settings folder for all orders: the common data folder + "DownloadManager/".
    static QString DefaultSettingsDirectory();
    // The order's file name: the sanitised base64 of the token's Windows-1252
    // bytes, then ".dlm". The same token always gives the same name.
    static QString SettingsFileName(const QString& orderToken);

    QString SettingsPath;
    QString SettingsDirectory;   // ends in '/'
    QString TargetPath;          // ends in '/' once chosen
    QStringList ArrayDeleteFiles;
    bool IsDeleteFiles = false;
    // The installer each run archive's unpacking wrote, by file id: a run
    // restarted after the unpacking starts it without unpacking again, and
    // the folder's contents never decide it.
    QHash<int, QString> UnpackedInstallers;

private:
    void StoreSettings(protocol::CPropertySection& root) const;
    bool LoadSettings(const protocol::CPropertySection& root);
};

} // namespace dlm::protocol
