// Whole runs against crafted catalogs and a target folder that someone else
// prepared: lists that would lose files, planted links and programs, the
// customer's own files, and the ways a run ends when what was asked for
// cannot happen.
#include "tests/e2e/CraftedCatalog.h"
#include "tests/e2e/ProgramRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

using namespace dlm::test;

namespace {

// One catalog the run must refuse: its files, the product name handed to Serve, and a piece of the
// text expected on the run's standard error.
struct LyingList {
    const char* name;
    QJsonArray files;
    const char* productName;
    const char* reason;   // in the message the run ends with
};

// GoogleTest prints a parameter through a PrintTo found beside its type; printing only the case's
// name keeps the JSON file list out of test names and failure messages.
void PrintTo(const LyingList& c, std::ostream* out) { *out << c.name; }

// Each case gets CraftedRun's own temporary root, reference server and program run, so no two
// catalogs share a folder.
class LyingLists : public CraftedRun, public ::testing::WithParamInterface<LyingList> {};

TEST_P(LyingLists, AreRefusedBeforeAnythingIsDownloaded)
{
    const LyingList& list = GetParam();
    Serve(list.files, QLatin1String(list.productName));
    // Every refused list here ends with exit code 3, apart from the codes 4, 7 and 8 that the
    // other tests in this file expect.
    EXPECT_EQ(RunToEnd(), 3) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains(QLatin1String(list.reason))) << qPrintable(m_run.report());
    // Nothing was made where the files would have gone.
    EXPECT_FALSE(QFileInfo::exists(m_run.chosen())) << qPrintable(m_run.report());
}

// Cases: "Data.bin" and "data.BIN" count as one name (the message names the second); a file called
// "Setup" clashes with an archive unpacking into "Setup"; "../up.txt" and ".." are dropped, which
// leaves nothing; names like meta*.dat or meta*.seg are the run's own; a product named ".." gives
// no folder name. The last argument names each generated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Catalogs, LyingLists,
    ::testing::Values(
        LyingList{"SameNameInOtherLetters", {TextFile(1, "Data.bin"), TextFile(2, "data.BIN")}, ProductName,
                  "two files would be stored as \"data.BIN\""},
        LyingList{"SameId", {TextFile(7, "one.bin"), TextFile(7, "two.bin")}, ProductName,
                  "two files have the number 7"},
        LyingList{"FileNamedLikeAnArchiveFolder",
                  {TextFile(1, "Setup"), Archive(2, "setup.zip", {Entry("a.txt", "a")}, "Setup")}, ProductName,
                  "two files would be stored as \"Setup\""},
        LyingList{"Empty", {}, ProductName, "no file that can be downloaded"},
        LyingList{"OnlyUnusableFiles", {TextFile(1, "../up.txt"), TextFile(2, "..")}, ProductName,
                  "no file that can be downloaded"},
        LyingList{"ARecordOfTheRun", {TextFile(1, "Data.bin"), TextFile(2, "meta002.dat")}, ProductName,
                  "the file \"meta002.dat\" has a name the Download Manager uses for its own files"},
        LyingList{"ASideTableOfTheRun", {TextFile(1, "Data.bin"), TextFile(2, "meta001.seg")}, ProductName,
                  "the file \"meta001.seg\" has a name"},
        LyingList{"ProductNameWithoutFolderName", {TextFile(1, "Data.bin")}, "..", "Error during initialization"}),
    [](const auto& info) { return std::string(info.param.name); });

// A case where an executable was placed beforehand in the folder the installer archive unpacks
// into.
struct PlantedProgram {
    const char* name;
    const char* subFolder;   // the archive's; empty: the product folder
    const char* planted;     // an executable someone else put there first
};

void PrintTo(const PlantedProgram& c, std::ostream* out) { *out << c.name; }

class PlantedPrograms : public CraftedRun, public ::testing::WithParamInterface<PlantedProgram> {};

TEST_P(PlantedPrograms, NeverRunOnlyWhatTheArchiveWroteDoes)
{
    const PlantedProgram& plant = GetParam();
    // The archive's setup.sh is the installer (InstallerScript), run with the default "--welcome"
    // parameter; README.txt only gives the archive a second entry.
    Serve({TextFile(1, "Data.bin"),
           Installer(Archive(2, "Setup.zip", {Entry("setup.sh", InstallerScript, 0755), Entry("README.txt", "read me")},
                             QLatin1String(plant.subFolder)))});
    // With an empty subFolder this is the product folder itself, since target() already ends in a
    // slash.
    const QString folder = m_run.target() + QLatin1String(plant.subFolder);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString planted = folder + "/" + QLatin1String(plant.planted);
    // PlantedScript only touches a marker in $HOME, so the test sees whether it ever ran.
    ASSERT_TRUE(writeFile(planted, PlantedScript));
    ASSERT_TRUE(QFile::setPermissions(planted, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Without --overwrite, files already in the folder end the run with code 8 (see
    // EarlierInstallations); here the run is allowed on so the choice of program is what gets
    // tested.
    ASSERT_EQ(RunToEnd({"--run-installer", "--overwrite"}), 0) << qPrintable(m_run.report());
    // Files it did not write were in the archive's folder: the customer was asked.
    EXPECT_TRUE(m_run.err().contains("has already existing installation files")) << qPrintable(m_run.report());
    const QString installed = folder + "/installed.txt";
    // The shell's redirection creates installed.txt empty before printf writes to it, so waiting
    // for content, not just existence, avoids reading it half done.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(installed) && !readFile(installed).isEmpty(); }))
        << qPrintable(m_run.report());
    // InstallerScript writes one argument per line, so exactly the listed parameter shows that the
    // archive's script ran with it.
    EXPECT_EQ(readFile(installed), "--welcome\n");
    // home() is the HOME that ProgramRun gives the program and so the installers it starts; the
    // planted script would have left its marker there.
    EXPECT_FALSE(QFileInfo::exists(home() + "/planted-program-ran"));
}

INSTANTIATE_TEST_SUITE_P(Folders, PlantedPrograms,
                         ::testing::Values(PlantedProgram{"InTheArchiveSubfolder", "Setup", "Setup.run"},
                                           PlantedProgram{"InTheProductFolder", "", "aaa.run"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CraftedRun, APlantedLinkAsTheProductFolderReceivesNothing)
{
    Serve({TextFile(1, "Data.bin")});
    const QString elsewhere = home() + "/autostart";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(m_run.chosen()));
    // chosen() plus the product name is the product folder, since Serve sets the product folder to
    // ProductName; here it is a link into the home folder.
    ASSERT_TRUE(QFile::link(elsewhere, m_run.chosen() + ProductName));
    EXPECT_EQ(RunToEnd(), 7) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains("it is a symbolic link")) << qPrintable(m_run.report());
    // An empty link target shows the run wrote nothing through the link.
    EXPECT_TRUE(QDir(elsewhere).isEmpty()) << qPrintable(QDir(elsewhere).entryList().join(' '));
}

TEST_F(CraftedRun, APlantedLinkAsTheArchiveSubfolderFailsOnlyThatArchive)
{
    Serve({TextFile(1, "Data.bin"), Archive(2, "Setup.zip", {Entry("README.txt", "from the archive")}, "Setup")});
    ASSERT_TRUE(writeFile(home() + "/README.txt", "the customer's own"));
    ASSERT_TRUE(QDir().mkpath(m_run.target()));
    // The archive's subfolder is a link to home(), which already holds a README.txt of the same
    // name as the archive's entry.
    ASSERT_TRUE(QFile::link(home(), m_run.target() + "Setup"));
    // Even told it may replace what is there, the run writes nothing through the link.
    EXPECT_EQ(RunToEnd({"--overwrite"}), 4) << qPrintable(m_run.report());
    // Exit code 4 with the plain file still written: only the archive failed, and the customer's
    // file behind the link is untouched.
    EXPECT_EQ(readFile(home() + "/README.txt"), "the customer's own");
    EXPECT_EQ(readFile(m_run.target() + "Data.bin"), "plain data\n");
}

TEST_F(CraftedRun, AProductFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    Serve({TextFile(1, "Data.bin")});
    ASSERT_TRUE(QDir().mkpath(m_run.target()));
    // The folder is given to an owner other than root, the only user this test runs as.
    ASSERT_EQ(::chown(QFile::encodeName(m_run.target()).constData(), 65534, 65534), 0);
    EXPECT_EQ(RunToEnd(), 7) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains("it belongs to another user")) << qPrintable(m_run.report());
    EXPECT_FALSE(QFileInfo::exists(m_run.target() + "Data.bin"));
}

TEST_F(CraftedRun, ACustomersFileNamedLikeARecordIsLeftAloneAndTheFolderNotUsed)
{
    Serve({TextFile(1, "Data.bin")});
    ASSERT_TRUE(QDir().mkpath(m_run.target()));
    // A customer's file whose name matches the meta*.dat pattern of the run's resume records,
    // placed before any run made records there.
    ASSERT_TRUE(writeFile(m_run.target() + "meta001.dat", "my notes, not a download"));
    EXPECT_EQ(RunToEnd(), 7) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains("would take for its own (meta001.dat)")) << qPrintable(m_run.report());
    // The file is neither read as a record nor removed, and the run ends with code 7 before
    // downloading anything.
    EXPECT_EQ(readFile(m_run.target() + "meta001.dat"), "my notes, not a download");
    EXPECT_FALSE(QFileInfo::exists(m_run.target() + "Data.bin"));
}

TEST_F(CraftedRun, AProductFolderThatCannotBeMadeEndsTheRunAsAnUnusableTarget)
{
    Serve({TextFile(1, "Data.bin")});
    // A file of the customer's stands where the chosen folder would be.
    ASSERT_TRUE(writeFile(m_root.filePath("run/target"), "not a folder"));
    EXPECT_EQ(RunToEnd(), 7) << qPrintable(m_run.report());
    EXPECT_EQ(readFile(m_root.filePath("run/target")), "not a folder");
}

struct EarlierInstallation {
    const char* name;
    const char* planted;   // a file of the customer's, below the product folder
    bool overwrite;
};

void PrintTo(const EarlierInstallation& c, std::ostream* out) { *out << c.name; }

class EarlierInstallations : public CraftedRun, public ::testing::WithParamInterface<EarlierInstallation> {};

// A customer's file already stands at a listed name or inside an archive's folder; only
// --overwrite lets the run replace it.
TEST_P(EarlierInstallations, AreReplacedOnlyWhenTheRunWasToldTo)
{
    const EarlierInstallation& found = GetParam();
    Serve({TextFile(1, "notes.txt", "from the vendor\n"),
           Archive(2, "setup.zip", {Entry("readme.txt", "from the vendor\n")}, "Setup")});
    const QString planted = m_run.target() + QLatin1String(found.planted);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(planted).absolutePath()));
    ASSERT_TRUE(writeFile(planted, "the customer's own"));
    // The exit code is kept here and checked per branch below, since each case expects a different
    // one.
    const int code = RunToEnd(found.overwrite ? QStringList{"--overwrite"} : QStringList{});
    // Whoever reads the run's output finds only its own lines, none of the
    // platform plugin's about the boxes nobody sees.
    EXPECT_FALSE(m_run.err().contains("This plugin does not support")) << qPrintable(m_run.report());
    if (found.overwrite) {
        EXPECT_EQ(code, 0) << qPrintable(m_run.report());
        EXPECT_EQ(readFile(planted), "from the vendor\n");
        return;
    }
    // Without --overwrite the run ends with code 8 and its message names the option that would
    // allow it.
    EXPECT_EQ(code, 8) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains("--overwrite")) << qPrintable(m_run.report());
    EXPECT_EQ(readFile(planted), "the customer's own");
    // Nothing was downloaded: only the customer's file is there.
    QStringList below;
    // Hidden files and subfolders are included, so a resume record, temporary file or unpacked
    // entry left below the target would also fail the comparison.
    QDirIterator entries(m_run.target(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext())
        below << QDir(m_run.target()).relativeFilePath(entries.next());
    EXPECT_EQ(below, QStringList{QLatin1String(found.planted)});
}

INSTANTIATE_TEST_SUITE_P(
    Files, EarlierInstallations,
    ::testing::Values(EarlierInstallation{"AListedFile", "notes.txt", false},
                      EarlierInstallation{"AFileInAnArchiveFolder", "Setup/readme.txt", false},
                      EarlierInstallation{"AListedFileWithOverwrite", "notes.txt", true},
                      EarlierInstallation{"AFileInAnArchiveFolderWithOverwrite", "Setup/readme.txt", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An archive entry whose name clashes with a listed file or with the run's own record and
// temporary file names.
struct ClashingEntry {
    const char* name;
    const char* entry;
};

void PrintTo(const ClashingEntry& c, std::ostream* out) { *out << c.name; }

class ClashingEntries : public CraftedRun, public ::testing::WithParamInterface<ClashingEntry> {};

TEST_P(ClashingEntries, FailTheArchiveAndLeaveTheFileAsVerified)
{
    // With no subfolder the entry unpacks straight into the product folder, beside Data.bin and
    // the run's own files.
    Serve({TextFile(1, "Data.bin"), Archive(2, "extra.zip", {Entry(GetParam().entry, "from the archive")})});
    EXPECT_EQ(RunToEnd(), 4) << qPrintable(m_run.report());
    EXPECT_EQ(readFile(m_run.target() + "Data.bin"), "plain data\n");
    // Whatever is at the entry's path afterwards, it is not the archive's text: the clashing entry
    // was not written.
    EXPECT_NE(readFile(m_run.target() + GetParam().entry), "from the archive");
}

INSTANTIATE_TEST_SUITE_P(Entries, ClashingEntries,
                         ::testing::Values(ClashingEntry{"AListedFile", "Data.bin"},
                                           ClashingEntry{"AResumeRecord", "meta001.dat"},
                                           ClashingEntry{"ATemporaryFile", "dwl0001.tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CraftedRun, ANameTakenByAFolderReportsTheWriteErrorNotAFullDisk)
{
    Serve({TextFile(1, "Data.bin"), TextFile(2, "Other.bin")});
    // A folder stands at Data.bin's name, so writing that file fails with EISDIR.
    ASSERT_TRUE(QDir().mkpath(m_run.target() + "Data.bin"));
    EXPECT_EQ(RunToEnd(), 4) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains("could not be written: Is a directory")) << qPrintable(m_run.report());
    // The failure is reported as that write error, not with the disk-full message that
    // FullDiskIsReportedOnceAfterEverythingStopped expects.
    EXPECT_FALSE(m_run.err().contains("enough space")) << qPrintable(m_run.report());
}

TEST_F(CraftedRun, TerminationWhileAnInstallerRunsStopsWaitingForIt)
{
    // exec keeps the shell's process id, so the id written to the marker is that of the sleep that
    // holds the run.
    const QString first = "#!/bin/sh\necho $$ > \"$HOME/first-installer\"\nexec sleep 300\n";
    const QString second = "#!/bin/sh\ntouch \"$HOME/second-installer\"\n";
    Serve({Installer(Archive(1, "first.zip", {Entry("setup.sh", first, 0755)}, "First")),
           Installer(Archive(2, "second.zip", {Entry("setup.sh", second, 0755)}, "Second"))});
    m_run.start(m_server->baseUrl(), {"--run-installer"});
    const QString marker = home() + "/first-installer";
    // toInt() returns 0 while the marker is missing or not yet written, so the wait ends only once
    // a whole id was read.
    ASSERT_TRUE(waitUntil([&] { return readFile(marker).trimmed().toInt() > 0; }, std::chrono::seconds(60)))
        << qPrintable(m_run.report());
    const pid_t installer = readFile(marker).trimmed().toInt();
    m_run.signal(SIGTERM);
    const int code = m_run.finish(std::chrono::seconds(20));
    ::kill(installer, SIGKILL);
    EXPECT_EQ(code, 130) << qPrintable(m_run.report());
    // The second installer, started after the first one ends, never ran.
    EXPECT_FALSE(QFileInfo::exists(home() + "/second-installer"));
    // Not a completed run: the program is still there for the next start.
    EXPECT_TRUE(QFileInfo(m_run.program()).isExecutable());
}

TEST_F(CraftedRun, ARestartAfterTheUnpackingUnpacksNothingAgainAndStillStartsTheInstallers)
{
    // The first installer holds the run (the program waits for it) until it
    // runs a second time.
    const QString first = "#!/bin/sh\nif [ -e \"$HOME/first-installer\" ]; then touch \"$HOME/first-again\"; exit 0; fi\n"
                          "echo $$ > \"$HOME/first-installer\"\nexec sleep 300\n";
    const QString second = "#!/bin/sh\ntouch \"$HOME/second-installer\"\n";
    Serve({Installer(Archive(1, "first.zip", {Entry("setup.sh", first, 0755)}, "First")),
           Installer(Archive(2, "second.zip", {Entry("setup.sh", second, 0755), Entry("notes.txt", "as shipped")},
                             "Second"))});
    m_run.start(m_server->baseUrl(), {"--run-installer"});
    const QString marker = home() + "/first-installer";
    ASSERT_TRUE(waitUntil([&] { return readFile(marker).trimmed().toInt() > 0; }, std::chrono::seconds(60)))
        << qPrintable(m_run.report());
    ::kill(pid_t(readFile(marker).trimmed().toInt()), SIGKILL);
    m_run.signal(SIGKILL);
    EXPECT_EQ(m_run.finish(), -1);
    // The customer works with what was unpacked before the next start.
    ASSERT_TRUE(writeFile(m_run.target() + "Second/notes.txt", "edited"));

    // The same ProgramRun and root are reused; the program copy from the killed run is still
    // there, so start() copies nothing.
    EXPECT_EQ(RunToEnd({"--run-installer"}), 0) << qPrintable(m_run.report());
    EXPECT_EQ(readFile(m_run.target() + "Second/notes.txt"), "edited");
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(home() + "/second-installer"); }))
        << qPrintable(m_run.report());
    // "first-again" shows the first installer was started again on the restart, even though
    // nothing was unpacked.
    EXPECT_TRUE(QFileInfo::exists(home() + "/first-again"));
}

} // namespace
