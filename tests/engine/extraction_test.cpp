/*
 * Exercises ZIP extraction by building archives with libzip, entry by entry with raw names and
 * Unix modes, and unpacking them into a fresh target folder that sits next to an outside folder
 * that must stay untouched. The cases cover splitting entry names into safe parts, normal trees
 * and permission bits, refusal of escaping names and links, links already on disk, damaged
 * archives, the background job's states, the list of written files, refusal of linked or foreign
 * destinations, and names reserved for the download's own files. Cases within one test share a
 * single target, so each must leave it as the next case expects.
 */
#include "engine/ZipExtraction.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <list>

using namespace dlm::engine;

using dlm::test::readFile;

namespace {

// These are the POSIX file-type bits for a regular file and a symbolic link. Combined with
// permission bits, they form the mode that writeZip stores.
constexpr unsigned RegularFile = 0100000;
constexpr unsigned Symlink = 0120000;

struct ZipEntrySpec {
    QByteArray name;
    QByteArray data;
    unsigned mode = RegularFile | 0644;  // Unix mode stored in the archive
};

// Writes an archive with libzip, storing exactly the names given.
bool writeZip(const QString& path, const std::vector<ZipEntrySpec>& entries)
{
    int error = 0;
    // ZIP_TRUNCATE replaces any archive left behind by an earlier case in the same test.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    // A list never moves its elements as more are added, so the pointer given to libzip for each
    // entry stays valid.
    std::list<QByteArray> keep;  // libzip reads the buffers at close
    for (const ZipEntrySpec& entry : entries) {
        keep.push_back(entry.data);
        // The final 0 tells libzip not to free the buffer, which the list owns.
        zip_source_t* source = zip_source_buffer(archive, keep.back().constData(),
                                                 zip_uint64_t(keep.back().size()), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.constData(), source, ZIP_FL_ENC_UTF_8);
        // On failure the unused source is freed and the whole archive is discarded, so no partial
        // archive reaches the disk.
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        // With the Unix host system, the mode lives in the upper 16 bits of the external
        // attributes; for example, 0100644 becomes 0x81A40000.
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(entry.mode) << 16);
    }
    return zip_close(archive) == 0;
}

// Lists every entry below folder, hidden ones included, as sorted paths relative to it. An empty
// list therefore means nothing was written there.
QStringList treeOf(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
}

// Each test gets a fresh temporary root holding an empty target folder and a sibling outside
// folder. An escape shows up as anything appearing in outside or beside target.
class Extraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(target()));
        ASSERT_TRUE(QDir().mkpath(outside()));
    }
    QString target() const { return root.filePath("target"); }
    QString outside() const { return root.filePath("outside"); }
    QString archive() const { return root.filePath("archive.zip"); }

    // Uses the overload that takes only an archive and a destination, with a cleared abort flag
    // and a null fourth argument. The error text is handed back only when asked for.
    bool extract(QString* errorOut = nullptr)
    {
        std::atomic<bool> abort{false};
        QString error;
        const bool ok = ExtractZipArchive(archive(), target(), abort, nullptr, error);
        if (errorOut)
            *errorOut = error;
        return ok;
    }
    // The archive into `folder`, or `subfolder` below it, as the batch asks.
    bool extractInto(const QString& folder, const QString& subfolder, const QStringList& protectedNames,
                     QString& error, QStringList* written = nullptr)
    {
        // The request form adds a subfolder under folder and a list of protected names that the
        // tests below expect refused at the top of the destination. If written is given, it
        // receives the regular files written.
        SExtractionRequest request;
        request.archivePath = archive();
        request.folder = folder;
        request.subfolder = subfolder;
        request.protectedNames = protectedNames;
        std::atomic<bool> abort{false};
        return ExtractZipArchive(request, abort, nullptr, written, error);
    }

    QTemporaryDir root;
};

TEST(SafeEntryParts, AcceptsInsideNamesAndRefusesEscapes)
{
    const struct {
        const char* name;
        QList<QByteArray> parts;  // empty: refused
    } cases[] = {
        {"a.txt", {"a.txt"}},
        {"dir/sub/b.bin", {"dir", "sub", "b.bin"}},
        {"./dir//c", {"dir", "c"}},
        {"dir\\win\\d", {"dir", "win", "d"}},
        {"dir/", {"dir"}},
        {"..a/b..", {"..a", "b.."}},
        {"../evil", {}},
        {"a/../../evil", {}},
        {"a/../b", {}},
        {"..\\..\\evil", {}},
        {"/etc/passwd", {}},
        {"\\server\\share", {}},
        {"C:/windows/x", {}},
        {"c:x", {}},
        {"", {}},
        {"./", {}},
    };
    // Dot parts and empty parts are dropped and backslashes split like slashes, so "./dir//c"
    // gives dir and c. Any ".." part refuses the whole name even when it would stay inside, as in
    // "a/../b", while names merely containing dots pass. Leading separators, drive letters and
    // names with no part left are refused.
    for (const auto& c : cases) {
        const auto parts = SafeEntryParts(QByteArray(c.name));
        if (c.parts.isEmpty())
            EXPECT_FALSE(parts.has_value()) << c.name;
        else
            EXPECT_EQ(parts.value_or(QList<QByteArray>{}), c.parts) << c.name;
    }
}

TEST_F(Extraction, UnpacksTreeWithModesAndReplacesExistingFiles)
{
    ASSERT_TRUE(writeZip(archive(), {
        {"setup.sh", "#!/bin/sh\n", RegularFile | 0755},
        {"docs/", "", 0040755},
        {"docs/license.txt", "licence\n"},
        {"data/deep/samples.bin", QByteArray(300000, 'x')},
        {"suid", "s", RegularFile | 04755},
        {"sgid-sticky", "g", RegularFile | 03775},
        {"existing.txt", "new content"},
    }));
    // The old file is longer than the new content, so a leftover tail would show if it were
    // rewritten without truncation.
    QFile old(target() + "/existing.txt");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old content that is longer");
    old.close();

    QString error;
    ASSERT_TRUE(extract(&error)) << error.toStdString();
    EXPECT_EQ(readFile(target() + "/docs/license.txt"), "licence\n");
    EXPECT_EQ(readFile(target() + "/data/deep/samples.bin"), QByteArray(300000, 'x'));
    EXPECT_EQ(readFile(target() + "/existing.txt"), "new content");

    // Ordinary permissions are kept, but the set-user-ID, set-group-ID and sticky bits are
    // stripped: 04755 becomes 0755 and 03775 becomes 0775.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target() + "/setup.sh").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(target() + "/suid").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(QFile::encodeName(target() + "/sgid-sticky").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0775u);
}

TEST_F(Extraction, HostileArchivesAreRefusedWithoutWritingAnything)
{
    const QByteArray absolute = QFile::encodeName(root.filePath("absolute-victim.txt"));
    const struct {
        const char* label;
        std::vector<ZipEntrySpec> entries;
    } cases[] = {
        {"parent", {{"ok.txt", "ok"}, {"../outside/evil.txt", "x"}}},
        {"nested parent", {{"ok.txt", "ok"}, {"inside/../../outside/evil.txt", "x"}}},
        {"backslash parent", {{"ok.txt", "ok"}, {"..\\outside\\evil.txt", "x"}}},
        {"absolute", {{"ok.txt", "ok"}, {absolute, "x"}}},
        {"link out", {{"ok.txt", "ok"}, {"escape", "../outside", Symlink | 0777}}},
        {"absolute link", {{"ok.txt", "ok"}, {"passwd", "/etc/passwd", Symlink | 0777}}},
        {"deep link out", {{"a/b/link", "../../../outside", Symlink | 0777}}},
        {"write below link",
         {{"sub/", "", 0040755}, {"inner", "sub", Symlink | 0777}, {"inner/file.txt", "x"}}},
    };
    // Each case but one puts a harmless entry first, yet both folders must stay empty, so the
    // whole archive has to be refused before anything is written. The bad entry may be a name, a
    // link whose target leaves the folder (like a/b/link climbing three levels from a/b), or a
    // write through a link made by the same archive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(writeZip(archive(), c.entries));
        QString error;
        EXPECT_FALSE(extract(&error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(treeOf(target()), QStringList{});
        EXPECT_EQ(treeOf(outside()), QStringList{});
        // The absolute case names a file in the root, and that file must not appear either.
        EXPECT_FALSE(QFileInfo::exists(QString::fromLocal8Bit(absolute)));
    }
}

TEST_F(Extraction, LinksInsideTheFolderAreKept)
{
    ASSERT_TRUE(writeZip(archive(), {
        {"lib/libx.so.1", "elf"},
        {"lib/libx.so", "libx.so.1", Symlink | 0777},
        {"bin/tool-lib", "../lib", Symlink | 0777},
    }));
    QString error;
    ASSERT_TRUE(extract(&error)) << error.toStdString();
    // lib/libx.so resolves beside itself to libx.so.1, and bin/tool-lib climbs from bin to
    // target/lib, so reading through it reaches the real file.
    EXPECT_EQ(QFileInfo(target() + "/lib/libx.so").symLinkTarget(), QFileInfo(target() + "/lib/libx.so.1").absoluteFilePath());
    EXPECT_EQ(readFile(target() + "/bin/tool-lib/libx.so"), "elf");
}

TEST_F(Extraction, LinksThroughOtherLinksNeverResolveOutside)
{
    // "k" leads back to the folder itself; "z" climbs one more level through
    // it, which only a purely textual reading of "z" takes as inside.
    ASSERT_TRUE(writeZip(archive(), {
        {"a/b/c/", "", 0040755},
        {"a/b/c/k", "../../..", Symlink | 0777},
        {"z", "a/b/c/k/../outside", Symlink | 0777},
        {"up", "a/b/../../a", Symlink | 0777},
    }));
    QString error;
    // Either the extraction is refused, in which case a link may be missing, or every link that
    // exists must resolve inside the target. "up" reduces textually to a, which is inside either
    // way.
    const bool ok = extract(&error);
    const QString inside = QFileInfo(target()).canonicalFilePath() + '/';
    for (const char* link : {"a/b/c/k", "z", "up"}) {
        SCOPED_TRACE(link);
        const QFileInfo info(target() + '/' + link);
        if (!info.isSymLink()) {
            EXPECT_FALSE(ok);
            continue;
        }
        const QString resolved = info.canonicalFilePath();
        // An empty canonical path means the link dangles. The appended slash lets the target
        // itself match the prefix, which k resolves to.
        EXPECT_TRUE(resolved.isEmpty() || (resolved + '/').startsWith(inside)) << resolved.toStdString();
    }
    if (ok) {
        EXPECT_EQ(QFileInfo(target() + "/up").canonicalFilePath(), QFileInfo(target() + "/a").canonicalFilePath());
    }

    // Unpacking into a folder reached through such a link stays inside too.
    ASSERT_TRUE(writeZip(archive(), {{"evil.txt", "x"}}));
    std::atomic<bool> abort{false};
    // Whatever this call returns, nothing may land in outside, even though target/z may resolve
    // there.
    ExtractZipArchive(archive(), target() + "/z", abort, nullptr, error);
    EXPECT_EQ(treeOf(outside()), QStringList{});
}

TEST_F(Extraction, LinksAlreadyInTheFolderAreNeverFollowed)
{
    // A folder link and a file link planted in the target before unpacking.
    ASSERT_TRUE(QFile::link(outside(), target() + "/docs"));
    QFile victim(outside() + "/victim.txt");
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("untouched");
    victim.close();
    ASSERT_TRUE(QFile::link(outside() + "/victim.txt", target() + "/readme.txt"));

    ASSERT_TRUE(writeZip(archive(), {{"readme.txt", "replaced"}}));
    QString error;
    ASSERT_TRUE(extract(&error)) << error.toStdString();
    // The planted link is replaced by a regular file rather than written through, so the outside
    // file keeps its content.
    EXPECT_FALSE(QFileInfo(target() + "/readme.txt").isSymLink());
    EXPECT_EQ(readFile(target() + "/readme.txt"), "replaced");
    EXPECT_EQ(readFile(outside() + "/victim.txt"), "untouched");

    ASSERT_TRUE(writeZip(archive(), {{"docs/license.txt", "x"}}));
    // docs is a link to outside, so writing docs/license.txt is refused rather than followed.
    EXPECT_FALSE(extract(&error));
    EXPECT_EQ(treeOf(outside()), QStringList{"victim.txt"});
}

TEST_F(Extraction, DamagedArchivesFail)
{
    const QByteArray payload(200000, 'p');
    ASSERT_TRUE(writeZip(archive(), {{"first.txt", "first"}, {"payload.bin", payload}}));
    // These are the intact archive bytes from which the broken cases are cut.
    QByteArray good = readFile(archive());

    const struct {
        const char* label;
        QByteArray bytes;
    } cases[] = {
        {"not a zip", QByteArray("this is plain text, not an archive")},
        {"empty file", QByteArray()},
        {"truncated", good.left(good.size() / 2)},
        {"flipped stored byte", [&] {
             // "payload.bin" is compressed; flip a byte inside its data.
             QByteArray bytes = good;
             // indexOf finds the name's first occurrence, which is in the local header that
             // precedes the entry's data, so 40 bytes on lies past the 11-byte name.
             const qsizetype at = bytes.indexOf("payload.bin") + 40;
             bytes[at] = char(bytes[at] ^ 0x5a);
             return bytes;
         }()},
    };
    // Each case overwrites the archive file. The half-length copy loses the central directory,
    // which a ZIP keeps at its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QFile file(archive());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.bytes);
        file.close();
        QString error;
        EXPECT_FALSE(extract(&error));
        EXPECT_FALSE(error.isEmpty());
        // The entry being written when the data turned out damaged is removed.
        EXPECT_FALSE(QFileInfo::exists(target() + "/payload.bin"));
    }
    std::atomic<bool> abort{false};
    QString error;
    EXPECT_FALSE(ExtractZipArchive(root.filePath("missing.zip"), target(), abort, nullptr, error));
}

TEST_F(Extraction, JobReportsSuccessFailureAndAbort)
{
    ASSERT_TRUE(writeZip(archive(), {{"a.txt", "a"}, {"b/c.txt", QByteArray(100000, 'c')}}));
    CZipExtractionJob job;
    double percent = -1;
    EXPECT_EQ(job.GetState(percent), CZipExtractionJob::Idle);

    job.SetPaths(archive(), target());
    // The state is polled until it leaves Running. The same call also returns percent, which must
    // read 100 on success.
    ASSERT_TRUE(job.Start());
    ASSERT_TRUE(dlm::test::waitUntil([&] { return job.GetState(percent) != CZipExtractionJob::Running; }));
    EXPECT_EQ(job.GetState(percent), CZipExtractionJob::Succeeded);
    EXPECT_EQ(percent, 100.0);
    EXPECT_EQ(readFile(target() + "/b/c.txt").size(), 100000);
    // ExtractedFiles gives absolute paths of the regular files, in the order the archive holds
    // them.
    EXPECT_EQ(job.ExtractedFiles(), (QStringList{target() + "/a.txt", target() + "/b/c.txt"}));

    // The same job runs again; a damaged archive fails.
    QFile bad(root.filePath("bad.zip"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // This starts like a ZIP local header but holds no valid entry after it.
    bad.write("PK\x03\x04 garbage");
    bad.close();
    job.SetPaths(root.filePath("bad.zip"), target());
    ASSERT_TRUE(job.Start());
    ASSERT_TRUE(dlm::test::waitUntil([&] { return job.GetState(percent) != CZipExtractionJob::Running; }));
    EXPECT_EQ(job.GetState(percent), CZipExtractionJob::Failed);
    EXPECT_FALSE(job.ErrorText().isEmpty());
    // The failed run must not keep the list from the earlier successful run of the same job.
    EXPECT_EQ(job.ExtractedFiles(), QStringList{});

    // An aborted extraction is a failed one, never a success.
    std::atomic<bool> abort{true};
    QString error;
    EXPECT_FALSE(ExtractZipArchive(archive(), target(), abort, nullptr, error));
}

TEST_F(Extraction, TheRegularFilesWrittenAreListedAsTheyStandAtTheEnd)
{
    ASSERT_TRUE(writeZip(archive(), {
        {"setup.sh", "#!/bin/sh\n", RegularFile | 0755},
        {"docs/", "", 0040755},
        {"docs/readme.txt", "first"},
        {"lib/libx.so.1", "elf"},
        {"lib/libx.so", "libx.so.1", Symlink | 0777},
        {"swap", "a file at first"},
        {"./docs/readme.txt", "written again"},
        {"./swap", "lib", Symlink | 0777},
    }));
    QString error;
    QStringList written;
    // The archive is unpacked into target/Setup/Bin, which is created below target for this
    // request.
    ASSERT_TRUE(extractInto(target(), "Setup/Bin", {}, error, &written)) << error.toStdString();
    const QString base = target() + "/Setup/Bin/";
    // Only regular files, as they stand at the end, are listed. docs/readme.txt, written first and
    // again through "./", appears once at the place of its last write. swap is left out because
    // its final form is a link, and directories and links never appear.
    EXPECT_EQ(written, (QStringList{base + "setup.sh", base + "lib/libx.so.1", base + "docs/readme.txt"}));
    EXPECT_EQ(readFile(base + "docs/readme.txt"), "written again");
    EXPECT_TRUE(QFileInfo(base + "swap").isSymLink());
}

TEST_F(Extraction, TheFolderIsNeverEnteredThroughALinkNorOneOfAnotherUser)
{
    ASSERT_TRUE(writeZip(archive(), {{"README.txt", "from the archive"}}));
    ASSERT_TRUE(dlm::test::writeFile(outside() + "/README.txt", "the user's own"));
    ASSERT_TRUE(QFile::link(outside(), target() + "/Setup"));
    // Only the superuser can give a folder away; others find one given away.
    const bool asSuperuser = ::geteuid() == 0;
    // Without superuser rights, the root directory serves as a folder owned by another user.
    const QString foreign = asSuperuser ? target() + "/theirs" : QStringLiteral("/");
    if (asSuperuser) {
        ASSERT_TRUE(QDir().mkpath(foreign));
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    }
    const struct {
        const char* what;
        QString folder;
        QString subfolder;
    } cases[] = {
        {"the folder is a link", target() + "/Setup", ""},
        {"the folder is a link, named with a separator at its end", target() + "/Setup/", ""},
        {"the subfolder is a link", target(), "Setup"},
        {"the subfolder lies below a link", target(), "Setup/Bin"},
        {"the folder is another user's", foreign, ""},
        {"the subfolder is another user's", asSuperuser ? target() : QString(), "theirs/Bin"},
    };
    for (const auto& c : cases) {
        // An empty folder marks the case that needs the superuser; it is skipped otherwise.
        if (c.folder.isEmpty())
            continue;
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(extractInto(c.folder, c.subfolder, {}, error));
        EXPECT_FALSE(error.isEmpty());
        // Whichever path is refused, the user's own README outside keeps its content and nothing
        // else appears beside it.
        EXPECT_EQ(treeOf(outside()), QStringList{"README.txt"});
        EXPECT_EQ(readFile(outside() + "/README.txt"), "the user's own");
        if (asSuperuser) {
            EXPECT_EQ(treeOf(foreign), QStringList{});
        }
    }
}

TEST_F(Extraction, NothingTakesANameOfTheDownloadDirectlyInTheFolder)
{
    const QStringList downloadFiles{"data.bin", "setup.zip"};
    const struct {
        const char* what;
        std::vector<ZipEntrySpec> entries;
        QString subfolder;
        QString named;  // in the reason
    } refused[] = {
        {"a record", {{"ok.txt", "x"}, {"meta001.dat", "x"}}, "", "meta001.dat"},
        {"a temporary file in capitals", {{"ok.txt", "x"}, {"DWL00FF.TMP", "x"}}, "", "DWL00FF.TMP"},
        {"a file of the download", {{"ok.txt", "x"}, {"Data.BIN", "x"}}, "", "Data.BIN"},
        {"a folder in place of a file of the download", {{"ok.txt", "x"}, {"data.bin/inner.txt", "x"}}, "",
         "data.bin/inner.txt"},
        {"a link in place of the archive", {{"ok.txt", "x"}, {"setup.zip", "ok.txt", Symlink | 0777}}, "",
         "setup.zip"},
        {"a subfolder named like a record", {{"ok.txt", "x"}}, "meta002.dat/Bin", "meta002.dat"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeZip(archive(), c.entries));
        QString error;
        EXPECT_FALSE(extractInto(target(), c.subfolder, downloadFiles, error));
        // The refusal must name the offending entry or subfolder part. Matching ignores case, as
        // DWL00FF.TMP and Data.BIN show, and a folder, a link or a subfolder part with a reserved
        // name is refused as well.
        EXPECT_TRUE(error.contains(c.named)) << error.toStdString();
        // Each refused archive leaves the target empty, so later cases start clean.
        EXPECT_EQ(treeOf(target()), QStringList{});
    }

    // One level down the names are free.
    const struct {
        std::vector<ZipEntrySpec> entries;
        QString subfolder;
    } allowed[] = {
        {{{"sub/meta001.dat", "x"}, {"sub/data.bin", "x"}}, ""},
        {{{"meta001.dat", "x"}, {"data.bin", "x"}}, "Setup"},
    };
    // These two cases run in turn into the same target and must both succeed, giving the tree
    // checked below.
    for (const auto& c : allowed) {
        ASSERT_TRUE(writeZip(archive(), c.entries));
        QString error;
        EXPECT_TRUE(extractInto(target(), c.subfolder, downloadFiles, error)) << error.toStdString();
    }
    EXPECT_EQ(treeOf(target()), (QStringList{"Setup", "Setup/data.bin", "Setup/meta001.dat", "sub",
                                             "sub/data.bin", "sub/meta001.dat"}));
}

} // namespace
