/*
 * Runs one real download through the engine from a local demo server and checks that the sessions
 * the engine records become the download log. A 70000-byte file is served and its MD5 goes into
 * the request. The engine must be created before StartDownload and is destroyed at the end. The
 * handle it returns links the list entry to the engine's history. The log is built only once that
 * history holds an entry, since before then there would be no session to write.
 */
#include "run/EngineDownloadHistory.h"

#include "engine/DownloadMetaInfo.h"
#include "engine/Md5.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace dlm::protocol;
using dlm::test::DemoServer;
using dlm::test::waitUntil;
using dlm::run::CEngineDownloadHistory;

TEST(LogTask, BuildsTheLogFromTheEnginesSessions)
{
    QTemporaryDir files;
    QTemporaryDir target;
    ASSERT_TRUE(dlm::test::writeFile(files.filePath("small.bin"), QByteArray(70000, 's')));
    DemoServer server({"--quiet", "--files", files.path()});
    const QString url = server.baseUrl() + "files/small.bin";
    QString digest;
    // The test requires a result of 1 from Md5OfFile before it trusts the digest it filled in.
    ASSERT_EQ(dlm::engine::Md5OfFile(files.filePath("small.bin"), digest), 1);
    const QString directory = QDir(target.path()).absolutePath() + "/";

    CTypedSortableObArray<CDownloadFile*> list;
    auto file = std::make_unique<CDownloadFile>();
    file->Id = 7;
    file->Name = "small.bin";
    file->LocalPath = directory + "small.bin";
    int handle = 0;
    ASSERT_TRUE(dlm::engine::CreateEngine());
    dlm::engine::SFileRequest request;
    request.fileId = 7;
    request.url = url;
    request.directory = directory;
    request.fileName = "small.bin";
    request.digest = digest;
    ASSERT_TRUE(dlm::engine::StartDownload(request, handle));
    file->Handle = handle;
    list.Add(std::move(file));
    CEngineDownloadHistory history;
    ASSERT_TRUE(waitUntil([&] { return history.GetHistoryCount(handle) > 0; }));

    QString log;
    BuildDownloadLog(list, history, log);
    EXPECT_TRUE(log.startsWith("<downloadlog><downloadfiles><file><id>7</id><filename>small.bin</filename>"
                               "<sessions><session><start>")) << log.toStdString();
    EXPECT_TRUE(log.contains("<url>" + url + "</url>")) << log.toStdString();
    EXPECT_TRUE(log.contains("<targetpath>" + directory + "small.bin</targetpath>"));
    // A handle the engine never gave out has no history.
    EXPECT_EQ(history.GetHistoryCount(999999), 0);
    DownloadHistoryEntry entry;
    // An index equal to the count is one past the last entry, and reading it returns -1.
    EXPECT_EQ(history.GetHistoryEntry(handle, history.GetHistoryCount(handle), entry), -1);
    dlm::engine::DestroyEngine();
}
