// What a kill or a power loss leaves of a resume record: every file write and
// flush of a real transfer is watched, and at every moment the record on disk
// must claim no byte that a power loss could still take back, and no header
// may describe a session entry that is not written yet. The same holds for the
// ranges the side table claims beyond the record's prefix.
#include "engine/DownloadMetaInfo.h"
#include "engine/Md5.h"
#include "engine/MetaFile.h"
#include "engine/SideTable.h"
#include "platform/LocalFile.h"

#include "tests/engine/FileRequests.h"
#include "tests/support/TestAuthority.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <mutex>

using namespace dlm::engine;
using dlm::platform::SFileEvent;
using dlm::test::fileRequest;
using dlm::test::DemoServer;
using dlm::test::randomBytes;
using dlm::test::readFile;
using dlm::test::waitUntil;
using dlm::test::writeFile;

namespace {

// Replays the watched file operations: the bytes each file has been written
// (what survives a kill) and how far each was flushed (what survives a power
// loss), judging every record as it is at each moment.
class DiskModel {
public:
    static DiskModel& Instance()
    {
        static DiskModel model;
        return model;
    }
    static void Watch(const SFileEvent& event) { Instance().Seen(event); }

    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_files.clear();
        m_faults.clear();
        m_claims = 0;
        m_rangeClaims = 0;
    }
    QStringList Faults() const
    {
        std::lock_guard lock(m_lock);
        return m_faults;
    }
    // Headers seen claiming bytes of a temporary file.
    int Claims() const
    {
        std::lock_guard lock(m_lock);
        return m_claims;
    }

    // Ranges beyond the prefix seen claiming bytes in a side table.
    int RangeClaims() const
    {
        std::lock_guard lock(m_lock);
        return m_rangeClaims;
    }

private:
    struct File {
        QByteArray image;          // meta files only: the bytes as written so far
        std::int64_t written = 0;  // end of the data written
        std::int64_t flushed = 0;  // end of the data a flush has made durable
        // Data written anywhere, as [begin, end): what a flush has made
        // durable (merged) and what it has not reached yet.
        std::map<std::int64_t, std::int64_t> durable;
        std::vector<std::pair<std::int64_t, std::int64_t>> pending;

        void MakeDurable(std::int64_t begin, std::int64_t end)
        {
            auto it = durable.upper_bound(begin);
            if (it != durable.begin() && std::prev(it)->second >= begin)
                --it;
            while (it != durable.end() && it->first <= end) {
                begin = std::min(begin, it->first);
                end = std::max(end, it->second);
                it = durable.erase(it);
            }
            durable.emplace(begin, end);
        }
        bool IsDurable(std::int64_t begin, std::int64_t end) const
        {
            if (begin >= end)
                return true;
            auto it = durable.upper_bound(begin);
            return it != durable.begin() && std::prev(it)->second >= end;
        }
        void CutAt(std::int64_t size)
        {
            std::map<std::int64_t, std::int64_t> kept;
            for (const auto& [begin, end] : durable)
                if (begin < size)
                    kept.emplace(begin, std::min(end, size));
            durable = std::move(kept);
            for (auto& [begin, end] : pending)
                end = std::min(end, size);
        }
    };

    static bool IsRecord(const QString& path) { return RecordIdOfName(QFileInfo(path).fileName()) != 0; }
    static bool IsNewSideTable(const QString& path) { return path.endsWith(QLatin1String(".new.seg")); }

    void Seen(const SFileEvent& event)
    {
        std::lock_guard lock(m_lock);
        File& file = m_files[event.path];
        switch (event.kind) {
        case SFileEvent::Kind::Opened:
            if (event.offset == 0)
                file = File{};  // new or emptied: nothing of an earlier file counts
            break;
        case SFileEvent::Kind::Truncated:
            file.written = std::min(file.written, event.offset);
            file.flushed = std::min(file.flushed, event.offset);
            if (file.image.size() > event.offset)
                file.image.truncate(event.offset);
            file.CutAt(event.offset);
            break;
        case SFileEvent::Kind::Synced:
            file.flushed = file.written;
            for (const auto& [begin, end] : file.pending)
                file.MakeDurable(begin, end);
            file.pending.clear();
            break;
        case SFileEvent::Kind::Written:
            file.written = std::max(file.written, event.offset + event.length);
            file.pending.emplace_back(event.offset, event.offset + event.length);
            if (IsNewSideTable(event.path) && event.offset == 0)
                JudgeSideTable(event.path, QByteArray(event.data, qsizetype(event.length)));
            if (IsRecord(event.path)) {
                if (file.image.size() < event.offset + event.length)
                    file.image.resize(event.offset + event.length, '\0');
                std::copy_n(event.data, event.length, file.image.data() + event.offset);
                JudgeRecord(event.path, file.image);
            }
            break;
        }
    }

    // The record as a kill right now would leave it.
    void JudgeRecord(const QString& path, const QByteArray& image)
    {
        if (image.size() < MetaHeaderSize)
            return;  // an entry written far out first; the header is still a hole
        const SMetaHeader header = DecodeMetaHeader(image.constData());
        if (header.status == MetaStatusReset && header.storedOffset == 0)
            return;
        const QString name = QFileInfo(path).fileName();
        // A session entry written already must cover what the header says:
        // the furthest one, since the ranges of a split download are
        // sessions of their own and one of them may extend the prefix.
        std::int64_t lastOffset = -1;
        for (qsizetype at = MetaHeaderSize; at + MetaEntrySize <= image.size(); at += MetaEntrySize) {
            const SMetaSessionEntry entry = DecodeMetaEntry(image.constData() + at);
            if (entry.fileId != 0)
                lastOffset = std::max(lastOffset, entry.lastOffset);
        }
        if (lastOffset < header.storedOffset)
            m_faults << QStringLiteral("%1: the header claims %2 bytes, its last session entry on disk %3")
                            .arg(name).arg(header.storedOffset).arg(lastOffset);
        if (header.temporaryPath.isEmpty() || header.storedOffset == 0)
            return;
        ++m_claims;
        const std::int64_t flushed = m_files.value(header.temporaryPath).flushed;
        if (header.storedOffset > flushed)
            m_faults << QStringLiteral("%1: the header claims %2 bytes of its temporary file, only %3 are flushed")
                            .arg(name).arg(header.storedOffset).arg(flushed);
    }

    // A side table as it is written, before it is renamed over the old one:
    // each range may claim only bytes a flush has made durable.
    void JudgeSideTable(const QString& path, const QByteArray& bytes)
    {
        const QJsonObject root = QJsonDocument::fromJson(bytes).object();
        const int fileId = root.value(QStringLiteral("file")).toInt();
        const std::int64_t total = root.value(QStringLiteral("total")).toString().toLongLong();
        const std::optional<CSideTable> table = CSideTable::Decode(bytes, fileId, total);
        const QString name = QFileInfo(path).fileName();
        if (!table) {
            m_faults << QStringLiteral("%1: a side table this program cannot read").arg(name);
            return;
        }
        for (const SSideRange& range : table->Ranges()) {
            if (range.reached == range.begin)
                continue;
            ++m_rangeClaims;
            const QByteArray record = m_files.value(MetaFilePath(QFileInfo(path).path(), fileId)).image;
            if (record.size() < MetaHeaderSize) {
                m_faults << QStringLiteral("%1: a side table claims bytes beside no record").arg(name);
                return;
            }
            const File& file = m_files[DecodeMetaHeader(record.constData()).temporaryPath];
            if (!file.IsDurable(range.begin, range.reached))
                m_faults << QStringLiteral("%1: the range from %2 claims bytes up to %3 that no flush has reached")
                                .arg(name).arg(range.begin).arg(range.reached);
        }
    }

    mutable std::mutex m_lock;
    QHash<QString, File> m_files;
    QStringList m_faults;
    int m_claims = 0;
    int m_rangeClaims = 0;
};

QString md5Of(const QByteArray& data)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.constData(), data.size());
    return Md5FinalText(context);
}

int finalStatus(int handle)
{
    int status = 0;
    waitUntil([&] {
        double percent = 0;
        std::int64_t bytes = 0;
        status = GetDownloadStatus(handle, percent, bytes);
        return status == StatusFinished || status >= StatusRequestFailed;
    }, std::chrono::seconds(60));
    return status;
}

class RecordDurability : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(served.isValid() && target.isValid());
        DiskModel::Instance().Clear();
        dlm::platform::SetFileWatch(&DiskModel::Watch);
        ASSERT_TRUE(CreateEngine());
    }
    void TearDown() override
    {
        DestroyEngine();
        dlm::platform::SetFileWatch(nullptr);
    }

    QTemporaryDir served;
    QTemporaryDir target;
};

TEST_F(RecordDurability, TheRecordNeverClaimsUnflushedBytesNorASessionNotWrittenYet)
{
    // Below the size that is split over several connections; the first
    // answer breaks off, so a second session resumes the record.
    const QByteArray data = randomBytes(3'000'000, 17);
    ASSERT_TRUE(writeFile(served.filePath("data.bin"), data));
    DemoServer server({"--quiet", "--files", served.path(), "--fault", "drop-once:2000000"});
    ASSERT_TRUE(server.isRunning());
    const QString directory = target.path() + '/';
    const QString url = server.baseUrl() + "files/data.bin";
    SFileRequest instructions;
    instructions.digest = md5Of(data);

    int handle = 0;
    ASSERT_TRUE(StartDownload(fileRequest(url, 1, directory, "data.bin", instructions), handle));
    ASSERT_EQ(finalStatus(handle), StatusTransferBroken);
    const SMetaHeader kept = DecodeMetaHeader(readFile(MetaFilePath(directory, 1)).leftJustified(MetaHeaderSize, '\0').constData());
    EXPECT_GT(kept.storedOffset, 0) << "the broken transfer kept nothing to resume";
    ASSERT_TRUE(StartDownload(fileRequest(url, 1, directory, "data.bin", instructions), handle));
    ASSERT_EQ(finalStatus(handle), StatusFinished);
    EXPECT_EQ(readFile(directory + "data.bin"), data);

    EXPECT_GE(DiskModel::Instance().Claims(), 2) << "too few save points to judge";
    const QStringList faults = DiskModel::Instance().Faults();
    EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.mid(0, 5).join('\n'));
}

TEST_F(RecordDurability, TheSideTableNeverClaimsRangeBytesBeforeTheyAreFlushed)
{
    // Split over several connections, each of which writes its range beyond
    // the record's prefix and reports it in the side table as it goes.
    const dlm::test::ScopedEnvironment minimum("DLM_MIN_SEGMENT_BYTES", QStringLiteral("1048576"));
    const QByteArray data = randomBytes(8 * 1048576 + 777, 18);
    ASSERT_TRUE(writeFile(served.filePath("split.bin"), data));
    DemoServer server({"--quiet", "--files", served.path(), "--fault", "rate:2000000"});
    ASSERT_TRUE(server.isRunning());
    const QString directory = target.path() + '/';
    SFileRequest text;
    text.digest = md5Of(data);
    int handle = 0;
    ASSERT_TRUE(StartDownload(fileRequest(server.baseUrl() + "files/split.bin", 2, directory, "split.bin", text), handle));
    ASSERT_EQ(finalStatus(handle), StatusFinished);
    EXPECT_EQ(readFile(directory + "split.bin"), data);

    EXPECT_GE(DiskModel::Instance().RangeClaims(), 4) << "too few ranges claimed to judge";
    const QStringList faults = DiskModel::Instance().Faults();
    EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.mid(0, 5).join('\n'));
}

} // namespace
