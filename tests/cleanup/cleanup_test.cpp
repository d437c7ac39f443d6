// The self-removal helper run as a real program against real processes: a copy
// of /bin/sleep plays the program that is to be removed.
#include "cleanup/CleanupRules.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using dlm::test::waitUntil;
using namespace std::chrono_literals;

TEST(CleanupArgument, SplitsAsTheProgramWritesIt)
{
    struct Case {
        const char* text;
        const char* path;
        pid_t id;
    };
    const Case cases[] = {
        {"", "", 0},
        {"/opt/my program/dm|1234", "/opt/my program/dm", 1234},
        {"||/a|||77||", "/a", 77},
        {"/a", "/a", 0},
        {"/a|", "/a", 0},
        {"/a|12x", "/a", 12},
        {"/a|x12", "/a", 0},
        {"/a|-5", "/a", 0},
        {"/a|99999999999", "/a", 0},
        {"/a|5|6", "/a", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto argument = dlm::cleanup::ParseCleanupArgument(c.text);
        EXPECT_EQ(argument.programPath, c.path);
        EXPECT_EQ(argument.processId, c.id);
    }
}

class CleanupRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(QDir(m_folder.path()).mkpath("settings"));
        ASSERT_TRUE(QDir(m_folder.path()).mkpath("my programs"));
        m_helper = m_folder.filePath("settings/KZW_CleanUp");
        m_program = m_folder.filePath("my programs/download manager");
        ASSERT_TRUE(QFile::copy(DLM_CLEANUP_PROGRAM, m_helper));
        ASSERT_TRUE(QFile::copy("/bin/sleep", m_program));
    }

    void TearDown() override
    {
        for (QProcess* process : {&m_running, &m_cleanup}) {
            process->kill();
            process->waitForFinished();
        }
    }

    void startProgram()
    {
        m_running.start(m_program, {"60"});
        ASSERT_TRUE(m_running.waitForStarted());
    }

    // Returns once the helper has examined the program's process: it then
    // closes its output.
    void startCleanup(const QString& argument)
    {
        m_cleanup.start(m_helper, {argument});
        ASSERT_TRUE(m_cleanup.waitForStarted());
        const QString output = QStringLiteral("/proc/%1/fd/1").arg(m_cleanup.processId());
        ASSERT_TRUE(waitUntil([&] {
            return QFileInfo(output).symLinkTarget() == "/dev/null"
                || m_cleanup.state() == QProcess::NotRunning;
        }));
    }

    void expectCleanupEnded(std::chrono::milliseconds deadline = 20s)
    {
        ASSERT_TRUE(waitUntil([this] { return m_cleanup.state() == QProcess::NotRunning; }, deadline));
        EXPECT_EQ(m_cleanup.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_cleanup.exitCode(), 0);
        EXPECT_FALSE(QFileInfo::exists(m_helper)) << "the helper deletes itself in every case";
    }

    QString argument(const QString& path) const
    {
        return path + '|' + QString::number(m_running.processId());
    }

    QTemporaryDir m_folder;
    QString m_helper;    // as the program writes it, next to the settings file
    QString m_program;   // the file the running program was started from
    QProcess m_running;  // the program
    QProcess m_cleanup;
};

enum class Names { Program, LinkToProgram, OtherCopy };

struct ArgumentCase {
    const char* name;
    const char* pattern;   // %1 the path the argument names, %2 the process id
    Names names;
    bool programEnded;     // the program's process ended before the helper started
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
    QString named = m_program;
    if (c.names == Names::LinkToProgram) {
        named = m_folder.filePath("my programs/link");
        ASSERT_TRUE(QFile::link(m_program, named));
    } else if (c.names == Names::OtherCopy) {
        named = m_folder.filePath("my programs/other");
        ASSERT_TRUE(QFile::copy("/bin/sleep", named));
    }
    ASSERT_NO_FATAL_FAILURE(startProgram());
    const QString id = QString::number(m_running.processId());
    if (c.programEnded) {
        m_running.kill();
        ASSERT_TRUE(m_running.waitForFinished());
    }

    ASSERT_NO_FATAL_FAILURE(startCleanup(QString(c.pattern).arg(named, id)));
    if (c.removed) {
        // The helper waits for the program to end before it deletes anything.
        EXPECT_EQ(m_cleanup.state(), QProcess::Running);
        EXPECT_TRUE(QFileInfo::exists(m_program));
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

INSTANTIATE_TEST_SUITE_P(Arguments, CleanupArgumentRun, ::testing::Values(
    ArgumentCase{"NoSeparator", "%1", Names::Program, false, false},
    ArgumentCase{"NoProcessId", "%1|", Names::Program, false, false},
    ArgumentCase{"PathWithSpaces", "%1|%2", Names::Program, false, true},
    ArgumentCase{"LeadingAndDoubledSeparators", "||%1|||%2", Names::Program, false, true},
    ArgumentCase{"ProcessAlreadyEnded", "%1|%2", Names::Program, true, false},
    ArgumentCase{"PathIsASymbolicLink", "%1|%2", Names::LinkToProgram, false, false},
    ArgumentCase{"PathIsNotTheProcessExecutable", "%1|%2", Names::OtherCopy, false, false}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(CleanupRun, ProgramStillRunningAfterTheLimitIsKilledAndRemoved)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(startCleanup(argument(m_program)));
    expectCleanupEnded(40s);
    EXPECT_TRUE(waitUntil([this] { return m_running.state() == QProcess::NotRunning; }));
    EXPECT_EQ(m_running.exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QFileInfo::exists(m_program));
}

TEST_F(CleanupRun, ProgramFileReplacedWhileWaitingStays)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(startCleanup(argument(m_program)));
    const QString update = m_folder.filePath("my programs/update");
    ASSERT_TRUE(QFile::copy("/bin/sleep", update));
    ASSERT_TRUE(QFile::remove(m_program));
    ASSERT_TRUE(QFile::rename(update, m_program));
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    expectCleanupEnded();
    EXPECT_TRUE(QFileInfo::exists(m_program));
}

} // namespace
