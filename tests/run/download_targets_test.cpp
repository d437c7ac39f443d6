// Where the product's files go and which program runs: the checks on a
// download list and the choice of the installer among what an archive wrote.
#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "tests/support/TestSupport.h"
#include "run/DownloadTargets.h"
#include "run/Installer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>

using namespace dlm;
using protocol::CDownloadFile;

namespace {

// One entry of a test download list; when subFolder is set, MakeFile turns the entry into an
// archive to unpack into that folder.
struct ListFile {
    int id;
    const char* name;
    const char* subFolder = nullptr;   // an archive's, when set
};

// Copies the id and name, and sets Unpack and SubFolder only when subFolder is non-null. Each file
// gets exactly one URL: the loopback address on port 1 followed by the file's name.
std::unique_ptr<CDownloadFile> MakeFile(const ListFile& listed)
{
    auto file = std::make_unique<CDownloadFile>();
    file->Id = listed.id;
    file->Name = QLatin1String(listed.name);
    if (listed.subFolder) {
        file->Unpack = true;
        file->SubFolder = QLatin1String(listed.subFolder);
    }
    auto url = std::make_unique<protocol::CDownloadFileUrl>();
    url->Url = QStringLiteral("http://127.0.0.1:1/") + file->Name;
    file->Urls.Add(std::move(url));
    return file;
}

// The name labels the case through PrintTo and the instantiation's name lambda; usable says
// whether ListProblem should return an empty text.
struct ListCase {
    const char* name;
    std::vector<ListFile> files;
    bool usable;
};

// Lets gtest show a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ListChecks : public ::testing::TestWithParam<ListCase> {
protected:
    // The language table is loaded before every case, and the case stops at once if English cannot
    // be loaded.
    void SetUp() override { ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish)); }
};

TEST_P(ListChecks, RefuseOnlyListsThatWouldLoseFiles)
{
    protocol::CDownloadInstructions list;
    for (const ListFile& file : GetParam().files)
        list.Files.Add(MakeFile(file));
    // A list counts as usable exactly when ListProblem returns an empty string; streaming that
    // text makes a wrong verdict show the reason given.
    EXPECT_EQ(run::ListProblem(list).isEmpty(), GetParam().usable) << qPrintable(run::ListProblem(list));
}

// The cases show the rules. Names clash whatever their letter case, so a.bin and A.Bin are
// refused, yet two archives may share Setup and setup. A repeated id 4 is refused, as is an
// archive folder SETUP beside a file Setup. An empty list or one of only engine names is refused.
// An unusable ../x beside good.bin still leaves the list usable.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListChecks,
    ::testing::Values(ListCase{"Plain", {{1, "a.bin"}, {2, "b.bin"}, {3, "s.zip", "Setup"}}, true},
                      ListCase{"TwoArchivesShareASubfolder", {{1, "a.zip", "Setup"}, {2, "b.zip", "setup"}}, true},
                      ListCase{"SomeUnusableFilesBesideAGoodOne", {{1, "../x"}, {2, "good.bin"}}, true},
                      ListCase{"SameNameInOtherLetters", {{1, "a.bin"}, {2, "A.Bin"}}, false},
                      ListCase{"SameId", {{4, "a.bin"}, {4, "b.bin"}}, false},
                      ListCase{"ArchiveFolderNamedLikeAFile", {{1, "Setup"}, {2, "s.zip", "SETUP"}}, false},
                      ListCase{"Empty", {}, false},
                      ListCase{"OnlyEngineNames", {{1, "meta001.dat"}, {2, "dwl0001.tmp"}}, false},
                      // Beside usable files, a name of the run's own records, side
                      // tables or temporary files would replace one or be taken for one.
                      ListCase{"ARecordBesideItsFile", {{1, "good.bin"}, {2, "meta002.dat"}}, false},
                      ListCase{"ASideTable", {{1, "good.bin"}, {2, "Meta001.SEG"}}, false},
                      ListCase{"ATemporaryFile", {{1, "good.bin"}, {2, "DWL00A1.tmp"}}, false},
                      ListCase{"AnArchiveFolderNamedLikeARecord", {{1, "good.bin"}, {2, "s.zip", "meta001.dat"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files are made under a fresh temporary folder, which Choose treats as the download folder of an
// archive unpacked into Setup.
class InstallerChoice : public ::testing::Test {
protected:
    // Creates the parent folders, writes the text (a sh first line by default) and sets the
    // owner's read and write bits, plus execute when asked. The path is returned so the case can
    // pass it to Choose.
    QString Make(const QString& relative, bool executable, const QByteArray& text = "#!/bin/sh\n")
    {
        const QString path = m_root.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(test::writeFile(path, text));
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            permissions |= QFile::ExeOwner;
        QFile::setPermissions(path, permissions);
        return path;
    }
    // The root is passed with a trailing slash. The list holds only the paths the archive wrote,
    // so a file made on disk but left out of it is not its own.
    QString Choose(const QStringList& extracted)
    {
        CDownloadFile archive;
        archive.Unpack = true;
        archive.SubFolder = QStringLiteral("Setup");
        return run::InstallerProgram(archive, m_root.path() + "/", extracted);
    }
    QTemporaryDir m_root;
};

TEST_F(InstallerChoice, OnlyAProgramTheArchiveWroteDirectlyInItsFolder)
{
    // Someone else's program sorts first and is named "Setup": never chosen.
    Make("Setup/Setup.run", true);
    const QString setup = Make("Setup/setup.sh", true);
    const QString other = Make("Setup/another.bin", true);
    const QString nested = Make("Setup/bin/setup", true);
    const QString plain = Make("Setup/readme.txt", false, "read me\n");
    // setup.sh wins over another.bin although another sorts first, and Setup.run is absent from
    // the list. bin/setup lies below the folder, and readme.txt has no run bit.
    EXPECT_EQ(Choose({plain, nested, other, setup}), setup);
    // Without a "setup", the first program by name; a nested one does not count.
    EXPECT_EQ(Choose({nested, plain, other}), other);
    // With only a nested program and a plain text file nothing qualifies, so the result is empty;
    // an empty list gives the same.
    EXPECT_EQ(Choose({nested, plain}), QString());
    EXPECT_EQ(Choose({}), QString());
}

TEST_F(InstallerChoice, ArchivesMadeWithoutRunBitsStillHaveAnInstaller)
{
    // Archives made on other systems carry no Unix modes: a script or a
    // file named "setup" starts the installation all the same.
    const QString script = Make("Setup/install", false, "#!/usr/bin/env bash\n");
    const QString plain = Make("Setup/readme.txt", false, "read me\n");
    // Without any run bit, the bash first line makes install the choice over readme.txt.
    EXPECT_EQ(Choose({plain, script}), script);
    const QString setup = Make("Setup/Setup.exe", false, "MZ");
    // Setup.exe holds only "MZ" and has no run bit, yet its name puts it ahead of the script.
    EXPECT_EQ(Choose({plain, script, setup}), setup);
    // A script for another interpreter is no installer of its own.
    EXPECT_EQ(Choose({plain, Make("Setup/tool", false, "#!/usr/bin/python3\n")}), QString());
}

// The name is both the file's name in the temporary folder and the test's name; executable sets
// the owner's run bit before HowToStart looks at the file.
struct StartCase {
    const char* name;
    QByteArray text;
    bool executable;
    run::SInstallerStart::Kind kind;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class InstallerStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(InstallerStart, OpensTheFileAsTheSystemWould)
{
    const StartCase& c = GetParam();
    QTemporaryDir root;
    const QString path = root.filePath(QLatin1String(c.name));
    ASSERT_TRUE(test::writeFile(path, c.text));
    QFile::setPermissions(path, c.executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                             : QFile::ReadOwner | QFile::WriteOwner);
    // The argument string is split like a shell line, so the quoted "two words" stays one
    // argument: --mode and two words.
    const run::SInstallerStart start = run::HowToStart(path, QStringLiteral("--mode \"two words\""));
    EXPECT_EQ(start.kind, c.kind);
    EXPECT_EQ(start.path, path);
    // Execute runs the file itself with the split arguments. Shell runs /bin/sh with the file
    // first and the arguments after it. Open hands over only the path and drops the arguments.
    switch (c.kind) {
    case run::SInstallerStart::Kind::Execute:
        EXPECT_EQ(start.program, path);
        EXPECT_EQ(start.arguments, QStringList({"--mode", "two words"}));
        break;
    case run::SInstallerStart::Kind::Shell:
        EXPECT_EQ(start.program, "/bin/sh");
        EXPECT_EQ(start.arguments, QStringList({path, "--mode", "two words"}));
        break;
    case run::SInstallerStart::Kind::Open:
        EXPECT_EQ(start.program, path);
        EXPECT_TRUE(start.arguments.isEmpty());
        break;
    }
}

using Kind = run::SInstallerStart::Kind;
// A run bit means Execute, whether the file is an ELF program or a script. Without it, a sh first
// line or a .sh name means Shell, and anything else is opened.
INSTANTIATE_TEST_SUITE_P(
    Files, InstallerStart,
    ::testing::Values(StartCase{"program", "\x7f" "ELF", true, Kind::Execute},
                      StartCase{"script-with-run-bit", "#!/bin/sh\n", true, Kind::Execute},
                      StartCase{"script", "#!/bin/sh\nexit 0\n", false, Kind::Shell},
                      StartCase{"install.sh", "echo no first line\n", false, Kind::Shell},
                      StartCase{"setup.exe", "MZ", false, Kind::Open},
                      StartCase{"manual.pdf", "%PDF-1.4", false, Kind::Open}),
    [](const auto& info) {
        std::string name = info.param.name;
        // Test names may hold only letters, digits and underscores, so install.sh becomes
        // install_sh. The cast keeps isalnum defined for chars with the high bit set.
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

} // namespace
