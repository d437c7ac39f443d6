// The self-removal helper run as a real program against real processes: a copy
// of /bin/sleep plays the program that is to be removed.
#include "cleanup/CleanupRules.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <vector>

namespace {

using dlm::test::waitUntil;
using namespace std::chrono_literals;

// ParseCleanupArguments splits nothing: each list entry is one field, in the order program path,
// process id, link, unpacked folder. A list of zero, one or five entries leaves every field empty,
// while a bad process id keeps the path and gives id 0.
TEST(CleanupArguments, EachValueIsOneArgumentAsItStands)
{
    struct Case {
        std::vector<const char*> arguments;
        const char* path;
        pid_t id;
        const char* link;
        const char* unpacked = "";
    };
    // For example {"/a|77", "5"} parses to path "/a|77" and id 5, because the bar stays part of
    // the path and is not read as a separator; an id too large for pid_t, such as "99999999999",
    // gives 0 like the other rejected ids.
    const Case cases[] = {
        {{}, "", 0, ""},
        {{"/opt/my | program/dm", "1234"}, "/opt/my | program/dm", 1234, ""},
        {{"/a|77", "5"}, "/a|77", 5, ""},
        {{"/a", "5", "/usr/local/bin/dm link"}, "/a", 5, "/usr/local/bin/dm link"},
        // The file a customer receives: the folder it was unpacked into, with or without a link.
        {{"/a", "5", "/l", "/c/x y/"}, "/a", 5, "/l", "/c/x y/"},
        {{"/a", "5", "", "/c/"}, "/a", 5, "", "/c/"},
        // A process id that is not all digits, or no valid id, names no process.
        {{"/a"}, "", 0, ""},
        {{"/a", ""}, "/a", 0, ""},
        {{"/a", "12x"}, "/a", 0, ""},
        {{"/a", " 12"}, "/a", 0, ""},
        {{"/a", "-5"}, "/a", 0, ""},
        {{"/a", "0"}, "/a", 0, ""},
        {{"/a", "99999999999"}, "/a", 0, ""},
        {{"/a", "5", "/l", "/c/", "extra"}, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        const auto parsed = dlm::cleanup::ParseCleanupArguments(c.arguments);
        EXPECT_EQ(parsed.programPath, c.path);
        EXPECT_EQ(parsed.processId, c.id);
        EXPECT_EQ(parsed.linkPath, c.link);
        EXPECT_EQ(parsed.unpackedFolder, c.unpacked);
    }
}

// Each test gets its own temporary folder, with a copy of the helper under settings and a copy of
// /bin/sleep under "my programs"; m_running runs the sleep copy as the program and m_cleanup runs
// the helper against it.
class CleanupRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(QDir(m_folder.path()).mkpath("settings"));
        ASSERT_TRUE(QDir(m_folder.path()).mkpath("my programs"));
        m_helper = m_folder.filePath("settings/KZW_CleanUp");
        // Spaces and a bar: a path may hold any character.
        m_program = m_folder.filePath("my programs/download | manager");
        // The helper deletes its own file, so it runs from a copy of the DLM_CLEANUP_PROGRAM file,
        // and expectCleanupEnded can check that this copy is gone.
        ASSERT_TRUE(QFile::copy(DLM_CLEANUP_PROGRAM, m_helper));
        // The program's process is started from this copy, so its executable is the path with
        // spaces and a bar.
        ASSERT_TRUE(QFile::copy("/bin/sleep", m_program));
    }

    void TearDown() override
    {
        // Both processes are killed and reaped whatever the test did, so neither a 60-second sleep
        // nor a waiting helper outlives the test; kill on a process that has already ended does
        // nothing.
        for (QProcess* process : {&m_running, &m_cleanup}) {
            process->kill();
            process->waitForFinished();
        }
    }

    void startProgram()
    {
        // The argument makes sleep run for 60 seconds, longer than any wait here, so the program
        // ends only when a test or TearDown ends it.
        m_running.start(m_program, {"60"});
        ASSERT_TRUE(m_running.waitForStarted());
    }

    // Returns once the helper has examined the program's process: it then
    // closes its output.
    void startCleanup(const QStringList& arguments)
    {
        m_cleanup.start(m_helper, arguments);
        ASSERT_TRUE(m_cleanup.waitForStarted());
        // The helper's standard output is a QProcess pipe until the helper points it at /dev/null,
        // and this /proc link shows which one it is.
        const QString output = QStringLiteral("/proc/%1/fd/1").arg(m_cleanup.processId());
        // The wait also stops once the helper has exited, whether or not it redirected its output
        // first.
        ASSERT_TRUE(waitUntil([&] {
            return QFileInfo(output).symLinkTarget() == "/dev/null"
                || m_cleanup.state() == QProcess::NotRunning;
        }));
    }

    // An update puts another file under the program's name while it runs.
    void replaceProgram()
    {
        // The new file is copied in under another name, the old one is removed and the new one is
        // renamed into place, so the path names a different file while the running process still
        // executes the removed one.
        const QString update = m_folder.filePath("my programs/update");
        ASSERT_TRUE(QFile::copy("/bin/sleep", update));
        ASSERT_TRUE(QFile::remove(m_program));
        ASSERT_TRUE(QFile::rename(update, m_program));
    }

    void expectCleanupEnded(std::chrono::milliseconds deadline = 20s)
    {
        ASSERT_TRUE(waitUntil([this] { return m_cleanup.state() == QProcess::NotRunning; }, deadline));
        EXPECT_EQ(m_cleanup.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_cleanup.exitCode(), 0);
        EXPECT_FALSE(QFileInfo::exists(m_helper)) << "the helper deletes itself in every case";
    }

    // The process id comes from m_running, so this only means something after startProgram;
    // QProcess reports id 0 for a process that is not running.
    QStringList arguments(const QString& path) const { return {path, QString::number(m_running.processId())}; }

    QTemporaryDir m_folder;
    QString m_helper;    // as the program writes it, next to the settings file
    QString m_program;   // the file the running program was started from
    QProcess m_running;  // the program
    QProcess m_cleanup;
};

// Which path the first argument names: the program's own file, a symbolic link to it, or a
// separate copy of /bin/sleep that no process runs from.
enum class Names { Program, LinkToProgram, OtherCopy };

struct ArgumentCase {
    const char* name;
    std::vector<const char*> patterns;   // %1 the path the arguments name, %2 the process id
    Names names;
    bool programEnded;     // the program's process ended before the helper started
    // Whether the program's file is expected to be gone once the helper has ended.
    bool removed;
};

void PrintTo(const ArgumentCase& c, std::ostream* out)
{
    *out << c.name;
}

class CleanupArgumentRun : public CleanupRun, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(CleanupArgumentRun, RemovesOnlyTheFileTheEndedProgramRanFrom)
{
    const ArgumentCase& c = GetParam();
    // named starts as the program's own file and is swapped for a link or another copy according
    // to c.names, while the program itself runs from m_program.
    QString named = m_program;
    if (c.names == Names::LinkToProgram) {
        named = m_folder.filePath("my programs/link");
        ASSERT_TRUE(QFile::link(m_program, named));
    } else if (c.names == Names::OtherCopy) {
        named = m_folder.filePath("my programs/other");
        ASSERT_TRUE(QFile::copy("/bin/sleep", named));
    }
    ASSERT_NO_FATAL_FAILURE(startProgram());
    // The id is read while the process runs, because processId gives 0 after it ends, and
    // ProcessAlreadyEnded needs the id of a process that is gone.
    const QString id = QString::number(m_running.processId());
    if (c.programEnded) {
        m_running.kill();
        ASSERT_TRUE(m_running.waitForFinished());
    }

    QStringList arguments;
    for (const char* pattern : c.patterns)
        arguments << QString(pattern).replace("%1", named).replace("%2", id);
    ASSERT_NO_FATAL_FAILURE(startCleanup(arguments));
    if (c.removed) {
        // The helper waits for the program to end before it deletes anything.
        EXPECT_EQ(m_cleanup.state(), QProcess::Running);
        EXPECT_TRUE(QFileInfo::exists(m_program));
        // Ending the program with SIGTERM is what lets the waiting helper go on to remove the
        // file.
        m_running.terminate();
        ASSERT_TRUE(m_running.waitForFinished());
    }
    expectCleanupEnded();

    EXPECT_EQ(QFileInfo::exists(m_program), !c.removed);
    if (named != m_program) {
        EXPECT_TRUE(QFileInfo::exists(named)) << "the file the argument names stays";
    }
    if (!c.removed && !c.programEnded) {
        EXPECT_EQ(m_running.state(), QProcess::Running) << "a program whose file stays is never killed";
    }
}

// Only PathWithSpacesAndBar passes a running program's own path and id as two separate arguments.
// Every other case differs in the count or form of the arguments, uses a process that has ended,
// or names a path that is not the running executable, and expects the file to stay.
INSTANTIATE_TEST_SUITE_P(Arguments, CleanupArgumentRun, ::testing::Values(
    ArgumentCase{"NoProcessId", {"%1"}, Names::Program, false, false},
    ArgumentCase{"ProcessIdNotANumber", {"%1", "%2x"}, Names::Program, false, false},
    ArgumentCase{"OneJoinedArgument", {"%1|%2"}, Names::Program, false, false},
    ArgumentCase{"TooManyArguments", {"%1", "%2", "%1", "%1", "%1"}, Names::Program, false, false},
    ArgumentCase{"PathWithSpacesAndBar", {"%1", "%2"}, Names::Program, false, true},
    ArgumentCase{"ProcessAlreadyEnded", {"%1", "%2"}, Names::Program, true, false},
    ArgumentCase{"PathIsASymbolicLink", {"%1", "%2"}, Names::LinkToProgram, false, false},
    ArgumentCase{"PathIsNotTheProcessExecutable", {"%1", "%2"}, Names::OtherCopy, false, false}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(CleanupRun, ProgramStillRunningAfterTheLimitIsKilledAndRemoved)
{
    // A limit of two seconds instead of fifteen.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The helper takes its waiting limit in milliseconds from this variable, so the test need not
    // wait the full fifteen seconds.
    environment.insert("DLM_CLEANUP_WAIT_MS", "2000");
    m_cleanup.setProcessEnvironment(environment);
    ASSERT_NO_FATAL_FAILURE(startProgram());
    QElapsedTimer clock;
    clock.start();
    ASSERT_NO_FATAL_FAILURE(startCleanup(arguments(m_program)));
    expectCleanupEnded(40s);
    // The time counted from before the helper started must reach the 2000 ms limit but stay well
    // under the default fifteen seconds.
    EXPECT_GE(clock.elapsed(), 2000);
    EXPECT_LT(clock.elapsed(), 12000);
    // The sleep would run for 60 s, so its end here means the helper killed it; CrashExit is how
    // QProcess reports a process ended by a signal.
    EXPECT_TRUE(waitUntil([this] { return m_running.state() == QProcess::NotRunning; }));
    EXPECT_EQ(m_running.exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QFileInfo::exists(m_program));
}

TEST_F(CleanupRun, ProgramFileReplacedWhileWaitingStays)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    // startCleanup returns after the helper has examined the process, so the replacement below
    // happens while the helper waits, and the helper must then keep the new file.
    ASSERT_NO_FATAL_FAILURE(startCleanup(arguments(m_program)));
    ASSERT_NO_FATAL_FAILURE(replaceProgram());
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    expectCleanupEnded();
    EXPECT_TRUE(QFileInfo::exists(m_program));
}

// The link the program was started through goes with it, and only such a link.
enum class LinkKind { Absolute, Relative, ToOtherCopy, ToLinkToProgram, RegularFile };

// programReplaced puts the update over the program file after the helper has started; removed says
// whether the link is expected to be gone.
struct LinkCase {
    const char* name;
    LinkKind kind;
    bool programReplaced;   // an update replaced the program file while it ran
    bool removed;
};

void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class CleanupLinkRun : public CleanupRun, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(CleanupLinkRun, RemovesTheLinkOnlyWhenItNamesTheRemovedProgram)
{
    const LinkCase& c = GetParam();
    // The link sits in its own bin folder and is passed as the third argument, after the program
    // path and the process id.
    ASSERT_TRUE(QDir(m_folder.path()).mkpath("bin"));
    const QString link = m_folder.filePath("bin/download manager");
    const QString other = m_folder.filePath("my programs/other");
    const QString middle = m_folder.filePath("bin/middle");
    switch (c.kind) {
    case LinkKind::Absolute:
        ASSERT_TRUE(QFile::link(m_program, link));
        break;
    case LinkKind::Relative:
        // symlink stores the target text as given, so the link is relative: resolved from bin,
        // "../my programs/download | manager" reaches the program file.
        ASSERT_EQ(symlink("../my programs/download | manager", QFile::encodeName(link).constData()), 0);
        break;
    case LinkKind::ToOtherCopy:
        ASSERT_TRUE(QFile::copy("/bin/sleep", other));
        ASSERT_TRUE(QFile::link(other, link));
        break;
    case LinkKind::ToLinkToProgram:
        ASSERT_TRUE(QFile::link(m_program, middle));
        // This forms a chain, link to middle to program, so the link does not name the program
        // directly, and the expected result keeps it.
        ASSERT_TRUE(QFile::link(middle, link));
        break;
    case LinkKind::RegularFile:
        ASSERT_TRUE(QFile::copy("/bin/sleep", link));
        break;
    }
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(startCleanup(arguments(m_program) << link));
    if (c.programReplaced) {
        ASSERT_NO_FATAL_FAILURE(replaceProgram());
    }
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    expectCleanupEnded();

    EXPECT_EQ(QFileInfo::exists(m_program), c.programReplaced);
    const QFileInfo after(link);
    // QFileInfo::exists follows links and is false for a link whose target was removed, so
    // isSymLink is checked too, and a dangling link left behind still counts as present.
    EXPECT_EQ(after.exists() || after.isSymLink(), !c.removed);
    if (c.kind == LinkKind::ToOtherCopy) {
        EXPECT_TRUE(QFileInfo::exists(other)) << "a link is removed, never what it names";
    }
}

// A link is expected to be gone only when it points straight at the program file that is removed,
// whether absolute or relative. A replaced program, another file, a chain of links or a plain file
// all keep it.
INSTANTIATE_TEST_SUITE_P(Links, CleanupLinkRun, ::testing::Values(
    LinkCase{"AbsoluteLinkToTheProgram", LinkKind::Absolute, false, true},
    LinkCase{"RelativeLinkToTheProgram", LinkKind::Relative, false, true},
    LinkCase{"ProgramReplacedWhileItRan", LinkKind::Absolute, true, false},
    LinkCase{"LinkToAnotherFile", LinkKind::ToOtherCopy, false, false},
    LinkCase{"LinkToALink", LinkKind::ToLinkToProgram, false, false},
    LinkCase{"NotALink", LinkKind::RegularFile, false, false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The file a customer receives: its launcher unpacked the program into a
// folder, took a shared hold of that folder and started the program from it,
// keeping the customer's file open. The helper removes that file, and the
// folder unless another program still holds it.
enum class Packaged { Alone, FolderHeldByAnother, OtherFileNamed, FolderNotTheProgramsOwn };

struct PackagedCase {
    const char* name;
    Packaged kind;
    bool fileRemoved;
    bool folderRemoved;
};

void PrintTo(const PackagedCase& c, std::ostream* out)
{
    *out << c.name;
}

class CleanupPackagedRun : public CleanupRun, public ::testing::WithParamInterface<PackagedCase> {};

TEST_P(CleanupPackagedRun, RemovesTheCustomersFileAndTheFolderNobodyHolds)
{
    const PackagedCase& c = GetParam();
    // Two unpacked folders sit in the cache, each with its own copy of the program, but the
    // process runs only from unpacked; otherFolder shows that a folder it did not run from is
    // left.
    const QString cache = m_folder.filePath("cache/DownloadManager");
    const QString unpacked = cache + "/0123abcd";
    const QString customersFile = m_folder.filePath("my programs/downloadmanager");
    const QString otherFile = m_folder.filePath("my programs/other");
    const QString otherFolder = cache + "/4567ef";
    ASSERT_TRUE(QDir().mkpath(unpacked + "/lib"));
    ASSERT_TRUE(QDir().mkpath(otherFolder));
    ASSERT_TRUE(QFile::copy("/bin/sleep", unpacked + "/downloadmanager"));
    ASSERT_TRUE(QFile::copy("/bin/sleep", otherFolder + "/downloadmanager"));
    ASSERT_TRUE(QFile::copy("/bin/sleep", customersFile));
    ASSERT_TRUE(QFile::copy("/bin/sleep", otherFile));

    // As the launcher starts it: both descriptors open, the folder held.
    m_running.start("/bin/bash", {"-c", R"(exec 7<"$1" 8<"$2" && flock -s 8 && exec "$2/downloadmanager" 60)", "launcher",
                                  customersFile, unpacked});
    // bash takes "launcher" as $0, so $1 is the customer's file and $2 the folder; exec replaces
    // bash, so the process id and descriptors 7 and 8, with the shared lock on 8, carry over to
    // the program.
    ASSERT_TRUE(m_running.waitForStarted());
    const QString executable = QStringLiteral("/proc/%1/exe").arg(m_running.processId());
    // Until the final exec the process executable is bash, so the helper is started only once
    // /proc shows the unpacked program as the executable.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(executable).symLinkTarget() == unpacked + "/downloadmanager"; }));

    QProcess holder;   // another program started from the same folder
    if (c.kind == Packaged::FolderHeldByAnother) {
        // The holder takes a shared lock on the same folder and prints "held" once it has it;
        // reading that line shows the lock exists before the helper looks.
        holder.start("/bin/bash", {"-c", R"(exec 8<"$1" && flock -s 8 && echo held && exec sleep 60)", "other", unpacked});
        ASSERT_TRUE(holder.waitForReadyRead(10000));
    }
    const QString named = c.kind == Packaged::OtherFileNamed ? otherFile : customersFile;
    const QString folder = c.kind == Packaged::FolderNotTheProgramsOwn ? otherFolder : unpacked;
    ASSERT_NO_FATAL_FAILURE(startCleanup({named, QString::number(m_running.processId()), "", folder + "/"}));
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    expectCleanupEnded();
    // The holder is ended only after the helper has finished, so its lock was present for the
    // helper's whole run.
    holder.kill();
    holder.waitForFinished();

    EXPECT_EQ(QFileInfo::exists(customersFile), !c.fileRemoved);
    EXPECT_TRUE(QFileInfo::exists(otherFile)) << "a file the program did not come from stays";
    EXPECT_EQ(QFileInfo::exists(unpacked), !c.folderRemoved);
    EXPECT_TRUE(QFileInfo::exists(otherFolder)) << "a folder the program did not run from stays";
    // With hidden entries counted, the cache must hold only the folders that are left: one,
    // otherFolder, when unpacked is removed, and two otherwise.
    EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              c.folderRemoved ? 1 : 2) << "nothing is left beside the folders";
}

// FolderTheProgramDidNotRunFrom still removes the customer's file but neither folder, because the
// named folder is not the one the process ran from.
INSTANTIATE_TEST_SUITE_P(Packaged, CleanupPackagedRun, ::testing::Values(
    PackagedCase{"Alone", Packaged::Alone, true, true},
    PackagedCase{"FolderHeldByAnotherProgram", Packaged::FolderHeldByAnother, true, false},
    PackagedCase{"FileTheProgramDidNotComeFrom", Packaged::OtherFileNamed, false, false},
    PackagedCase{"FolderTheProgramDidNotRunFrom", Packaged::FolderNotTheProgramsOwn, true, false}),
    [](const ::testing::TestParamInfo<PackagedCase>& info) { return std::string(info.param.name); });

} // namespace
