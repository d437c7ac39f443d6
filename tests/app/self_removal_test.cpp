// The program's half of the self-removal: writing the helper it carries and
// starting it. A copy of /bin/sleep plays the program.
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
        m_running.kill();
        m_running.waitForFinished();
    }

    QTemporaryDir m_folder;
    const QString m_settings = m_folder.filePath("data/DownloadManager/");
    const QString m_helper = m_settings + "KZW_CleanUp";
    const QString m_program = m_folder.filePath("my programs/download manager");
    QProcess m_running;
};

TEST_F(SelfRemoval, HelperWrittenIntoARecreatedFolderRemovesTheProgramOnceItEnded)
{
    ASSERT_TRUE(dlm::app::StartCleanupHelper(m_settings, m_program, m_running.processId()));
    const QFileInfo helper(m_helper);
    EXPECT_TRUE(helper.isFile() && !helper.isSymLink());
    EXPECT_TRUE(helper.permissions() & QFileDevice::ExeOwner);
    EXPECT_EQ(readFile(m_helper), readFile(DLM_CLEANUP_PROGRAM));
    EXPECT_TRUE(QFileInfo::exists(m_program)) << "nothing goes while the program runs";

    m_running.terminate();
    ASSERT_TRUE(m_running.waitForFinished());
    EXPECT_TRUE(waitUntil([this] { return !QFileInfo::exists(m_program) && !QFileInfo::exists(m_helper); }));
    EXPECT_TRUE(QDir(m_settings).exists());
    EXPECT_TRUE(QDir(m_settings).isEmpty());
}

TEST_F(SelfRemoval, ALinkWithTheHelperNameIsReplacedNotWrittenThrough)
{
    const QString kept = m_folder.filePath("kept");
    ASSERT_TRUE(dlm::test::writeFile(kept, "kept"));
    ASSERT_TRUE(QDir().mkpath(m_settings));
    ASSERT_TRUE(QFile::link(kept, m_helper));

    // A path that is not the running program's file: the helper deletes only itself.
    const QString other = m_folder.filePath("my programs/other");
    ASSERT_TRUE(QFile::copy("/bin/sleep", other));
    ASSERT_TRUE(dlm::app::StartCleanupHelper(m_settings, other, m_running.processId()));
    EXPECT_TRUE(waitUntil([this] { return !QFileInfo(m_helper).exists() && !QFileInfo(m_helper).isSymLink(); }));
    EXPECT_EQ(readFile(kept), "kept");
    EXPECT_TRUE(QFileInfo::exists(other));
}

} // namespace
