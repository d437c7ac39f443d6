// How a batch judges a pass, with transfers that have already ended as each
// case says. Stand-ins take the place of the transfers, so the cases need no
// network; the records and files are real.
#include "engine/DownloadBatch.h"
#include "engine/InetDownloadHttp.h"
#include "engine/MetaFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

using namespace dlm::engine;
using dlm::test::randomBytes;
using dlm::test::readFile;
using dlm::test::waitUntil;
using dlm::test::writeFile;

namespace {

// A transfer that has ended with `transferred` of `total` bytes and `error`.
class EndedTransfer : public IINetDownloadOperation {
public:
    // The object reports itself already ended from construction on, so the batch never has to
    // drive it. Total and transferred are what the batch reads back when judging whether the body
    // is complete.
    EndedTransfer(std::int64_t total, std::int64_t transferred, std::int32_t error)
        : m_total(total), m_done(transferred)
    {
        // m_state and m_errorCode belong to the base interface. Setting them here makes the batch
        // see a finished transfer with the given error code.
        m_state = OperationFinished;
        m_errorCode = error;
    }
    std::int64_t GetTotalSize() const override { return m_total; }
    std::int64_t GetTransferred() const override { return m_done; }
    // Gives the integer percent of the reported bytes; for example, 4,000 of 10,000 gives 40. A
    // zero or negative total yields 0 instead of dividing by zero.
    int GetPercent() const override { return m_total > 0 ? int(m_done * 100 / m_total) : 0; }
    int Init(IInetDownloadSession*, const QString&, const QString&, const QString&, int) override { return 1; }
    void Finish(int) override {}
    int OpenFile(const QString&, const QString&) override { return 1; }
    void Close() override {}
    void Pause() override {}
    void Resume() override {}
    void Stop() override {}
    // Reports zero bytes read and returns 0, so nothing more ever arrives.
    int ReadChunk(std::int64_t& bytesRead) override { return int(bytesRead = 0); }
    int Abort() override { return 0; }
    void SetResult(int) override {}

private:
    std::int64_t m_total;
    std::int64_t m_done;
};

// The engine's part for a batch: one resume record per file, no hook.
class Records : public IBatchOwner {
public:
    explicit Records(const QString& directory) : m_directory(directory) {}
    int CountLiveRecords(const QString&) override { return 0; }
    // Creates each file's record on first use and keeps it for the rest of the test, so the
    // temporary path set by the test is the one the batch later finds. The mutex serialises the
    // test's thread and the batch's thread, and the call always reports success.
    bool WithRecord(const QString&, int fileId, const std::function<void(SMetaRecord&)>& use) override
    {
        std::lock_guard lock(m_lock);
        auto& record = m_records[fileId];
        if (!record)
            record = std::make_unique<SMetaRecord>(m_directory, fileId);
        use(*record);
        return true;
    }
    void CancelTransfer(IINetDownloadOperation*) override {}
    void CallBatchHook(const QString&, const std::vector<ItemPointer>&) override {}

private:
    QString m_directory;
    std::mutex m_lock;
    // unique_ptr keeps each record at a fixed address while the map grows.
    std::map<int, std::unique_ptr<SMetaRecord>> m_records;
};

} // namespace

TEST(BatchVerdict, ATransferEndedShortWithoutAnErrorFailsThatFileAlone)
{
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QString directory = target.path() + QLatin1Char('/');
    // Locals are destroyed in reverse order, so the batch goes first and never sees a freed
    // transfer; the records outlive it the same way.
    std::vector<std::unique_ptr<EndedTransfer>> transfers;  // outlive the batch
    Records records(directory);
    CDownloadBatch batch(records, directory, 0);
    batch.StartThread();

    constexpr std::int64_t Size = 10'000;
    constexpr std::int64_t TailSize = 100;
    struct File {
        int fileId;
        std::int64_t transferred;
        bool delivered;  // the transfer reached the end of the body and handed its tail over
    } files[] = {{1, Size, true}, {2, Size * 4 / 10, false}, {3, Size, true}};
    std::map<int, QByteArray> contents;
    for (const File& file : files) {
        const QByteArray data = randomBytes(Size, quint32(60 + file.fileId));
        contents[file.fileId] = data;
        auto item = std::make_shared<SDownloadItem>();
        item->handle = item->fileId = file.fileId;
        item->finalPath = directory + QStringLiteral("file%1.bin").arg(file.fileId);
        // The batch finds the temporary file through the file's record.
        const QString temporary = directory + QStringLiteral("dwl%1.tmp").arg(file.fileId);
        records.WithRecord(directory, file.fileId, [&](SMetaRecord& record) { record.SetTemporaryPath(temporary); });
        // Delivered files get 9,900 bytes on disk and their last 100 through StoreTail below. File
        // 2 gets only the 4,000 bytes it transferred, so its file really is short.
        ASSERT_TRUE(writeFile(temporary, data.left(file.delivered ? Size - TailSize : file.transferred)));
        transfers.push_back(std::make_unique<EndedTransfer>(Size, file.transferred, OperationNoError));
        item->operation = transfers.back().get();
        batch.AddItem(item);
        if (file.delivered) {
            const QByteArray tail = data.right(TailSize);
            batch.StoreTail(file.fileId, reinterpret_cast<const std::uint8_t*>(tail.constData()), TailSize,
                            QString(), nullptr);
        }
    }

    std::map<int, int> statuses;
    // Polls until every file's status is final; any status at or above DownloadRequestFailed
    // counts as a failure that ends the wait.
    ASSERT_TRUE(waitUntil([&] {
        for (const File& file : files) {
            double percent = 0;
            std::int64_t bytes = 0;
            statuses[file.fileId] = CDownloadBatch::StatusOf(*batch.ItemByHandle(file.fileId), percent, bytes);
        }
        return std::all_of(statuses.begin(), statuses.end(), [](const auto& entry) {
            return entry.second == DownloadDone || entry.second >= DownloadRequestFailed;
        });
    }));
    batch.Stop();
    // A short transfer that still reports no error must come out broken, while its neighbours
    // finish and get final files equal to their source bytes.
    EXPECT_EQ(statuses[2], DownloadBroken);
    for (int fileId : {1, 3}) {
        EXPECT_EQ(statuses[fileId], DownloadDone) << fileId;
        EXPECT_TRUE(readFile(directory + QStringLiteral("file%1.bin").arg(fileId)) == contents[fileId]) << fileId;
    }
    EXPECT_FALSE(QFile::exists(directory + "file2.bin"));
}
