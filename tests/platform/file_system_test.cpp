// Files and folders the engine writes in: links are never followed, new
// files never replace anything, failures keep their cause, and a folder is
// held by one process at a time.
#include "platform/FolderLock.h"
#include "platform/LocalFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

using dlm::platform::CFolderLock;
using dlm::platform::CLocalFile;
using dlm::test::readFile;
using dlm::test::writeFile;

TEST(LocalFile, NeverFollowsALinkAndNeverReplacesAName)
{
    QTemporaryDir dir;
    const QString outside = dir.filePath("outside.txt");
    ASSERT_TRUE(writeFile(outside, "kept"));
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(outside, link));
    const QString dangling = dir.filePath("dangling");
    ASSERT_TRUE(QFile::link(dir.filePath("created-through-link"), dangling));

    for (CLocalFile::Mode mode : {CLocalFile::Mode::OpenAlways, CLocalFile::Mode::CreateAlways,
                                  CLocalFile::Mode::OpenExisting, CLocalFile::Mode::ReadExisting}) {
        SCOPED_TRACE(int(mode));
        errno = 0;
        EXPECT_FALSE(CLocalFile::Open(link, mode));
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(CLocalFile::Open(dangling, mode));
    }
    EXPECT_FALSE(CLocalFile::CreateNew(dangling));
    EXPECT_FALSE(CLocalFile::CreateNew(outside));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(outside), "kept");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("created-through-link")));

    auto created = CLocalFile::CreateNew(dir.filePath("new.tmp"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Size(), 0);
    EXPECT_EQ(created->WriteAt(0, "abc", 3), 3);
    EXPECT_EQ(created->LastError(), 0);
    auto reading = CLocalFile::Open(dir.filePath("new.tmp"), CLocalFile::Mode::ReadExisting);
    ASSERT_TRUE(reading);
    char bytes[3] = {};
    EXPECT_EQ(reading->ReadAt(0, bytes, 3), 3);
    EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
    // Reading only: a write fails and keeps its cause.
    EXPECT_EQ(reading->WriteAt(0, "x", 1), 0);
    EXPECT_EQ(reading->LastError(), EBADF);
}

TEST(LocalFile, SystemErrorTextNamesAFullDiskPlainly)
{
    EXPECT_EQ(dlm::platform::SystemErrorText(ENOSPC), "disk full");
    EXPECT_EQ(dlm::platform::SystemErrorText(EDQUOT), "disk full");
    EXPECT_EQ(dlm::platform::SystemErrorText(EFBIG), QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(dlm::platform::SystemErrorText(EACCES), QString::fromLocal8Bit(std::strerror(EACCES)));
}

TEST(FolderLock, OneHolderAtATime)
{
    QTemporaryDir dir;
    CFolderLock::Result result = CFolderLock::Result::Failed;
    auto first = CFolderLock::Acquire(dir.path(), result);
    ASSERT_TRUE(first);
    EXPECT_EQ(result, CFolderLock::Result::Locked);
    // Every acquisition is a holder of its own, within a process too.
    EXPECT_FALSE(CFolderLock::Acquire(dir.path() + "/", result));
    EXPECT_EQ(result, CFolderLock::Result::InUse);
    first.reset();
    EXPECT_TRUE(CFolderLock::Acquire(dir.path(), result));
    EXPECT_EQ(result, CFolderLock::Result::Locked);
    EXPECT_FALSE(CFolderLock::Acquire(dir.filePath("missing"), result));
    EXPECT_EQ(result, CFolderLock::Result::Failed);
    // Nothing is written into the folder for the lock.
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}
