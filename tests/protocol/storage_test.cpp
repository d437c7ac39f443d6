/*
 * Checks that CDownloaderStorage saves its settings as one line of UTF-16LE text holding
 * CCrypt-encrypted XML, and reads that line back. The helpers let a test inspect what Save wrote
 * and build what Load reads. utf16le and readUtf16le convert between QString and little-endian
 * bytes without a byte-order mark, and encrypted and decrypted wrap a default CCrypt. Each test
 * works in its own QTemporaryDir. filled gives a storage whose target path holds backslashes, a
 * tab, a newline and XML special characters, so escaping is exercised. For each refused file
 * tested, Load must leave the fields it was given unchanged.
 */
#include "protocol/DownloaderStorage.h"

#include "protocol/TextCipher.h"

#include <QFile>
#include <QTemporaryDir>

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using dlm::protocol::CDownloaderStorage;

namespace {

// Fails the test when the file cannot be written.
void writeFile(const QString& path, const QByteArray& bytes)
{
    // ASSERT_TRUE needs a void function, and a failure returns only from this helper, not from the
    // calling test.
    ASSERT_TRUE(dlm::test::writeFile(path, bytes));
}

// Writes each UTF-16 code unit low byte first, so 'A' (0x0041) becomes 0x41 then 0x00; no
// byte-order mark is written, matching what Save is checked to produce.
QByteArray utf16le(const QString& text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

QString readUtf16le(const QString& path)
{
    QFile file(path);
    // EXPECT rather than ASSERT because this helper returns a value; if the open fails the text
    // comes back empty and the caller's checks fail instead.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QString text;
    // Joins byte pairs back into code units low byte first; the i + 1 bound drops a trailing odd
    // byte.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text += QChar(char16_t(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8)));
    return text;
}

QString encrypted(const QString& xml)
{
    QString text;
    // A fresh CCrypt with its default key, the one Load must accept, so the result reads like a
    // real settings file.
    dlm::protocol::CCrypt().EncryptString(xml, text);
    return text;
}

QString decrypted(const QString& text)
{
    QString xml;
    dlm::protocol::CCrypt().DecryptString(text, xml);
    return xml;
}

CDownloaderStorage filled()
{
    CDownloaderStorage storage;
    storage.SettingsDirectory = "/data/DownloadManager/";
    storage.SettingsPath = "/data/DownloadManager/abc.dlm";
    // Set through SetTargetPath so that it appends the trailing '/', which appears in the expected
    // XML as "&gt;/</TargetPath>".
    storage.SetTargetPath("C:\\Games\\Tab\there\nline <&>");
    return storage;
}

} // namespace

TEST(DownloaderStorage, SavesTheDocumentedFileAndLoadsItBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("order.dlm");
    const CDownloaderStorage saved = filled();
    ASSERT_TRUE(saved.Save(path));

    const QString line = readUtf16le(path);
    // Save must produce exactly one line and no byte-order mark.
    EXPECT_FALSE(line.contains('\n'));
    EXPECT_FALSE(line.startsWith(QChar(0xFEFF)));
    // In the expected XML each backslash is doubled, the tab and newline become \t and \n, '<' and
    // '&' become entities while '>' stays, and IsDeleteFiles is written as 0 with no
    // ArrayDeleteFiles element for an empty list.
    EXPECT_EQ(decrypted(line),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><downloadmanager><Class>CDownloaderStorage</Class>"
              "<TargetPath>C:\\\\Games\\\\Tab\\there\\nline &lt;&amp;>/</TargetPath>"
              "<SettingsPath>/data/DownloadManager/abc.dlm</SettingsPath>"
              "<SettingsDirectory>/data/DownloadManager/</SettingsDirectory>"
              "<IsDeleteFiles>0</IsDeleteFiles></downloadmanager>");

    CDownloaderStorage loaded;
    ASSERT_TRUE(loaded.Load(path));
    EXPECT_EQ(loaded.TargetPath, saved.TargetPath);
    EXPECT_EQ(loaded.SettingsPath, saved.SettingsPath);
    EXPECT_EQ(loaded.SettingsDirectory, saved.SettingsDirectory);
    EXPECT_FALSE(loaded.IsDeleteFiles);
    EXPECT_TRUE(loaded.ArrayDeleteFiles.isEmpty());
}

TEST(DownloaderStorage, KeepsTheInstallersOfUnpackedArchivesAcrossARestart)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("order.dlm");
    CDownloaderStorage saved = filled();
    // An installer entry with an empty path must round-trip as well as one with a path.
    saved.UnpackedInstallers = {{3, "/t/Setup/setup.sh"}, {12, QString()}};
    ASSERT_TRUE(saved.Save(path));
    CDownloaderStorage loaded;
    // Load must replace this map, not merge into it, so the stale entry 99 must be gone
    // afterwards.
    loaded.UnpackedInstallers = {{99, "/stale"}};
    ASSERT_TRUE(loaded.Load(path));
    EXPECT_EQ(loaded.UnpackedInstallers, saved.UnpackedInstallers);
}

TEST(DownloaderStorage, LoadsAFileWrittenByHandFromTheFormat)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("hand.dlm");
    // Whitespace between elements, a delete list, and base64 broken over two lines.
    const QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<downloadmanager>\n"
                        "  <Class>CDownloaderStorage</Class>\n  <TargetPath>D:\\\\Spiele\\\\</TargetPath>\n"
                        "  <SettingsPath>x.dlm</SettingsPath>\n  <SettingsDirectory>/s/</SettingsDirectory>\n"
                        "  <IsDeleteFiles>1</IsDeleteFiles>\n  <ArrayDeleteFiles>"
                        "<ArrayItem><Value>/a\\\\b</Value></ArrayItem><ArrayItem><Value>/c</Value></ArrayItem>"
                        "</ArrayDeleteFiles>\n</downloadmanager>";
    QString text = encrypted(xml);
    // The CRLF splits the base64 in two, and Load must skip it the way the cipher skips characters
    // outside its alphabet.
    text.insert(40, "\r\n");
    writeFile(path, utf16le(text));
    CDownloaderStorage storage;
    ASSERT_TRUE(storage.Load(path));
    // The doubled backslashes in the file come back as single ones.
    EXPECT_EQ(storage.TargetPath, "D:\\Spiele\\");
    EXPECT_EQ(storage.SettingsDirectory, "/s/");
    EXPECT_TRUE(storage.IsDeleteFiles);
    EXPECT_EQ(storage.ArrayDeleteFiles, (QStringList{"/a\\b", "/c"}));

    // A delete list survives a save and load as well.
    ASSERT_TRUE(storage.Save(path));
    CDownloaderStorage again;
    ASSERT_TRUE(again.Load(path));
    EXPECT_EQ(again.ArrayDeleteFiles, storage.ArrayDeleteFiles);
    EXPECT_TRUE(again.IsDeleteFiles);
}

TEST(DownloaderStorage, RefusedFilesChangeNothing)
{
    QTemporaryDir dir;
    const auto xmlFile = [&dir](const QString& name, const QString& xml) {
        const QString path = dir.filePath(name);
        // Written the way Save writes, so only the XML content decides whether Load refuses the
        // file.
        writeFile(path, utf16le(encrypted(xml)));
        return path;
    };
    // A missing file, an empty file, a line that did not come from CCrypt, a foreign Class,
    // malformed XML, and a DOCTYPE declaring an entity that Load must refuse rather than expand.
    const QString cases[] = {
        dir.filePath("missing.dlm"),
        [&] { writeFile(dir.filePath("empty.dlm"), {}); return dir.filePath("empty.dlm"); }(),
        [&] { writeFile(dir.filePath("garbage.dlm"), utf16le("R2FyYmFnZSEhIDEzYg==")); return dir.filePath("garbage.dlm"); }(),
        xmlFile("class.dlm", "<downloadmanager><Class>CSomethingElse</Class><TargetPath>/x/</TargetPath></downloadmanager>"),
        xmlFile("broken.dlm", "<downloadmanager><TargetPath>/x/</downloadmanager>"),
        xmlFile("doctype.dlm", "<!DOCTYPE d [<!ENTITY e \"/x/\">]><downloadmanager><TargetPath>&e;</TargetPath></downloadmanager>"),
    };
    for (const QString& path : cases) {
        CDownloaderStorage storage = filled();
        // Preset so that a Load which cleared the list before refusing would show up here.
        storage.ArrayDeleteFiles = {"/keep"};
        EXPECT_FALSE(storage.Load(path)) << path.toStdString();
        EXPECT_EQ(storage.TargetPath, filled().TargetPath);
        EXPECT_EQ(storage.ArrayDeleteFiles, QStringList{"/keep"});
    }
}

TEST(DownloaderStorage, AnotherRootKeepsTheFieldsButEmptiesTheDeleteList)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("root.dlm");
    // A root other than downloadmanager still loads, but none of its children is read: TargetPath
    // stays and the delete list is emptied.
    writeFile(path, utf16le(encrypted("<other><TargetPath>/x/</TargetPath></other>")));
    CDownloaderStorage storage = filled();
    storage.ArrayDeleteFiles = {"/gone"};
    EXPECT_TRUE(storage.Load(path));
    EXPECT_EQ(storage.TargetPath, filled().TargetPath);
    EXPECT_TRUE(storage.ArrayDeleteFiles.isEmpty());

    // Elements that are missing keep their values.
    writeFile(path, utf16le(encrypted("<downloadmanager><TargetPath>/only/</TargetPath></downloadmanager>")));
    // Reset, because the storage was changed by the load above.
    storage = filled();
    EXPECT_TRUE(storage.Load(path));
    EXPECT_EQ(storage.TargetPath, "/only/");
    EXPECT_EQ(storage.SettingsPath, filled().SettingsPath);
}

TEST(DownloaderStorage, TargetPathAndFileNames)
{
    CDownloaderStorage storage;
    // SetTargetPath adds '/' only when it is missing, so the path never ends in two of them.
    storage.SetTargetPath("/games");
    EXPECT_EQ(storage.GetTargetPath(), "/games/");
    storage.SetTargetPath("/games/");
    EXPECT_EQ(storage.GetTargetPath(), "/games/");

    // The same token must give the same name each time, and a different token a different name.
    const QString first = CDownloaderStorage::SettingsFileName("QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB");
    EXPECT_EQ(first, CDownloaderStorage::SettingsFileName("QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB"));
    EXPECT_NE(first, CDownloaderStorage::SettingsFileName("ANOTHERTOKEN"));
    EXPECT_TRUE(first.endsWith(".dlm"));
    // "?\?>" encodes to base64 with '/', which a file name must not carry.
    EXPECT_FALSE(CDownloaderStorage::SettingsFileName("?\?>").contains('/'));
    EXPECT_TRUE(CDownloaderStorage::DefaultSettingsDirectory().endsWith("/DownloadManager/"));
}

TEST(DownloaderStorage, SaveFailsWhenTheFileCannotBeWritten)
{
    QTemporaryDir dir;
    // A missing parent folder makes the open fail, and Save reports false rather than creating the
    // folder.
    EXPECT_FALSE(filled().Save(dir.filePath("no/such/folder/x.dlm")));
    // Opens, but every write fails as on a full disk.
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // On /dev/full the open succeeds and every write fails, so this checks that Save looks at its
    // writes, not just the open.
    EXPECT_FALSE(filled().Save("/dev/full"));
}
