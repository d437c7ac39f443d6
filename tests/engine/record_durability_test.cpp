// What a kill or a power loss leaves of a resume record: every file write and
// flush of a real transfer is watched, and at every moment the record on disk
// must claim no byte that a power loss could still take back, and no header
// may describe a session entry that is not written yet.
#include "engine/DownloadInstructions.h"
#include "engine/DownloadMetaInfo.h"
#include "engine/Md5.h"
#include "engine/MetaFile.h"
#include "platform/LocalFile.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <mutex>

using namespace dlm::engine;
using dlm::platform::SFileEvent;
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

private:
    struct File {
        QByteArray image;          // meta files only: the bytes as written so far
        std::int64_t written = 0;  // end of the data written
        std::int64_t flushed = 0;  // end of the data a flush has made durable
    };

    static bool IsRecord(const QString& path) { return RecordIdOfName(QFileInfo(path).fileName()) != 0; }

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
            break;
        case SFileEvent::Kind::Synced:
            file.flushed = file.written;
            break;
        case SFileEvent::Kind::Written:
            file.written = std::max(file.written, event.offset + event.length);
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
        // The last session entry written must already cover what the header says.
        std::int64_t lastOffset = -1;
        for (qsizetype at = MetaHeaderSize; at + MetaEntrySize <= image.size(); at += MetaEntrySize) {
            const SMetaSessionEntry entry = DecodeMetaEntry(image.constData() + at);
            if (entry.fileId != 0)
                lastOffset = entry.lastOffset;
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

    mutable std::mutex m_lock;
    QHash<QString, File> m_files;
    QStringList m_faults;
    int m_claims = 0;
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
    SDownloadInstructions text;
    text.fileHash = md5Of(data);
    const QString instructions = FormatDownloadInstructions(text);

    int handle = 0;
    ASSERT_TRUE(StartDownload(url, 1, directory, "data.bin", instructions, handle));
    ASSERT_EQ(finalStatus(handle), StatusTransferBroken);
    const SMetaHeader kept = DecodeMetaHeader(readFile(MetaFilePath(directory, 1)).leftJustified(MetaHeaderSize, '\0').constData());
    EXPECT_GT(kept.storedOffset, 0) << "the broken transfer kept nothing to resume";
    ASSERT_TRUE(StartDownload(url, 1, directory, "data.bin", instructions, handle));
    ASSERT_EQ(finalStatus(handle), StatusFinished);
    EXPECT_EQ(readFile(directory + "data.bin"), data);

    EXPECT_GE(DiskModel::Instance().Claims(), 2) << "too few save points to judge";
    const QStringList faults = DiskModel::Instance().Faults();
    EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.mid(0, 5).join('\n'));
}

} // namespace
