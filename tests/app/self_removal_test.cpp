// The program's half of the self-removal: writing the helper it carries,
// finding the link the program was started through, and starting the helper.
// A copy of /bin/sleep plays the program.
#include "app/SelfRemoval.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using dlm::test::readFile;
using dlm::test::waitUntil;

// Each test gets a fresh temporary folder holding a copy of /bin/sleep under a name with a space.
// The copy is running for 60 seconds, so the file is in use and there is a live process id for the
// helper to wait on.
class SelfRemoval : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(QDir(m_folder.path()).mkpath("my programs"));
        ASSERT_TRUE(QFile::copy("/bin/sleep", m_program));
        m_running.start(m_program, {"60"});
        ASSERT_TRUE(m_running.waitForStarted());
    }

    void TearDown() override
    {
        // Killing and then reaping the process makes sure it has ended before the members are
        // destroyed and the temporary folder is deleted.
        m_running.kill();
        m_running.waitForFinished();
    }

    QTemporaryDir m_folder;
    // Members are initialised in declaration order, so m_folder exists before these paths are
    // built from it. The settings folder itself is not created, so StartCleanupHelper has to
    // create it.
    const QString m_settings = m_folder.filePath("data/DownloadManager/");
    const QString m_helper = m_settings + "KZW_CleanUp";
    const QString m_program = m_folder.filePath("my programs/download manager");
    QProcess m_running;
};

// The helper must be a regular, owner-executable file whose bytes match DLM_CLEANUP_PROGRAM, and
// it must do nothing until the process whose id it was given has ended.
TEST_F(SelfRemoval, HelperWrittenIntoARecreatedFolderRemovesTheProgramOnceItEnded)
{
    ASSERT_TRUE(dlm::app::StartCleanupHelper(m_settings, m_program, m_running.processId()));
    const QFileInfo helper(m_helper);
    EXPECT_TRUE(helper.isFile() && !helper.isSymLink());
    EXPECT_TRUE(helper.permissions() & QFileDevice::ExeOwner);
    EXPECT_EQ(readFile(m_helper), readFile(DLM_CLEANUP_PROGRAM));
    EXPECT_TRUE(QFileInfo::exists(m_program)) << "nothing goes while the program runs";

    // The helper runs on its own after the process ends, so waitUntil polls until the program and
    // the helper are both gone.
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    EXPECT_TRUE(waitUntil([this] { return !QFileInfo::exists(m_program) && !QFileInfo::exists(m_helper); }));
    // The folder held nothing but the helper: it goes too, its parent stays.
    EXPECT_TRUE(waitUntil([this] { return !QDir(m_settings).exists(); }));
    EXPECT_TRUE(QDir(m_folder.filePath("data")).exists());
}

// The settings folder holds another order's file, so only the program and the helper go; the
// folder and that file stay as they were.
TEST_F(SelfRemoval, AFolderThatHoldsAnotherOrdersSettingsStays)
{
    ASSERT_TRUE(QDir().mkpath(m_settings));
    ASSERT_TRUE(dlm::test::writeFile(m_settings + "other-order.dlm", "settings"));
    ASSERT_TRUE(dlm::app::StartCleanupHelper(m_settings, m_program, m_running.processId()));
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    EXPECT_TRUE(waitUntil([this] { return !QFileInfo::exists(m_program) && !QFileInfo::exists(m_helper); }));
    EXPECT_EQ(readFile(m_settings + "other-order.dlm"), "settings");
}

// The link's name has a space and a '|' in it, and the helper still removes it after the program.
TEST_F(SelfRemoval, TheLinkTheProgramWasStartedThroughGoesWithIt)
{
    ASSERT_TRUE(QDir(m_folder.path()).mkpath("bin"));
    const QString link = m_folder.filePath("bin/dm | start");
    ASSERT_TRUE(QFile::link(m_program, link));
    ASSERT_TRUE(dlm::app::StartCleanupHelper(m_settings, m_program, m_running.processId(),
                                             dlm::app::LaunchLink(link, m_program, m_folder.path())));
    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(m_program) && !QFileInfo::exists(m_helper); }));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo(link).isSymLink(); })) << "a dangling link was left";
}

// LaunchLink is given how the program was started, the program's path and the working folder. It
// returns a link only when the start name resolves to a symlink to this program. A relative name
// is joined to the working folder without normalising it, and a bare name is looked up in PATH.
TEST_F(SelfRemoval, TheLaunchLinkIsFoundAsTheProgramWasStarted)
{
    const QString bin = m_folder.filePath("bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QFile::link(m_program, bin + "/dm"));
    const QString other = m_folder.filePath("my programs/other");
    ASSERT_TRUE(QFile::copy("/bin/sleep", other));
    ASSERT_TRUE(QFile::link(other, bin + "/dm-other"));
    // PATH is replaced so that a bare "dm" resolves through bin. EXPECT failures do not abort the
    // test, so the saved value is put back at the end.
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ":/usr/bin:/bin");

    struct Case {
        QString startedAs;
        QString link;   // empty: none
    };
    const Case cases[] = {
        {bin + "/dm", bin + "/dm"},
        {"bin/dm", bin + "/dm"},          // from the working folder
        {"./bin/../bin/dm", m_folder.filePath("./bin/../bin/dm")},
        {"dm", bin + "/dm"},              // found in PATH
        {m_program, {}},                  // the program itself is no link
        {bin + "/dm-other", {}},          // a link to another file
        {"dm-other", {}},
        {"not-anywhere", {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startedAs.toStdString());
        EXPECT_EQ(dlm::app::LaunchLink(c.startedAs, m_program, m_folder.path()), c.link);
    }
    qputenv("PATH", savedPath);
}

// A symlink to "kept" sits at the helper's name. The helper file must replace that link rather
// than write into its target, so "kept" keeps its content.
TEST_F(SelfRemoval, ALinkWithTheHelperNameIsReplacedNotWrittenThrough)
{
    const QString kept = m_folder.filePath("kept");
    ASSERT_TRUE(dlm::test::writeFile(kept, "kept"));
    ASSERT_TRUE(QDir().mkpath(m_settings));
    ASSERT_TRUE(QFile::link(kept, m_helper));

    // A path that is not the running program's file: the helper deletes only itself.
    const QString other = m_folder.filePath("my programs/other");
    ASSERT_TRUE(QFile::copy("/bin/sleep", other));
    // Because "other" is not the running program's file, it stays, and only the helper removes
    // itself.
    ASSERT_TRUE(dlm::app::StartCleanupHelper(m_settings, other, m_running.processId()));
    EXPECT_TRUE(waitUntil([this] { return !QFileInfo(m_helper).exists() && !QFileInfo(m_helper).isSymLink(); }));
    EXPECT_EQ(readFile(kept), "kept");
    EXPECT_TRUE(QFileInfo::exists(other));
}

} // namespace
