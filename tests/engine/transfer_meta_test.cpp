// Resume records: the byte layout of meta files, loading damaged files and
// the directory operations.
#include "engine/MetaFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace dlm::engine;

using dlm::test::readFile;

namespace {

// Fails the test when the file cannot be written.
void writeAll(const QString& path, const QByteArray& bytes)
{
    // A fatal failure here returns from this helper only, so the calling test goes on with its
    // next step.
    ASSERT_TRUE(dlm::test::writeFile(path, bytes));
}

// Reads `size` bytes at `offset` as a little-endian number, highest byte first, shifting each
// lower one in. For example, the bytes 07 00 00 00 at offset 0 with size 4 give 7. The cast to
// uint8_t keeps a byte such as 0xff from sign-extending into the upper bits.
std::uint64_t le(const QByteArray& bytes, int offset, int size)
{
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | std::uint8_t(bytes[offset + i]);
    return v;
}

// Decodes UTF-16 code units, low byte first, from `offset` up to the first zero unit or the end of
// the array, whichever comes first. A lone trailing byte is ignored.
QString utf16At(const QByteArray& bytes, int offset)
{
    QString text;
    for (int i = offset; i + 1 < bytes.size(); i += 2) {
        const char16_t c = char16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8));
        if (!c)
            break;
        text.append(QChar(c));
    }
    return text;
}

// Builds the 4-byte little-endian form that `le` reads back, so tests can overwrite single fields;
// for example, 2 becomes 02 00 00 00.
QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(std::uint8_t(value >> (8 * i)));
    return bytes;
}

// Returns the MD5 state after `data`. SetProgress stores this state in the header, so a test can
// compare the saved bytes with it or pass it as a matching state.
Md5State stateAfter(const QByteArray& data)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.constData(), data.size());
    return Md5SaveState(context);
}

} // namespace

// Each test gets its own directory. dir() adds the separator because record paths are compared as
// directory plus file name.
class MetaFileTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString dir() const { return temp.path() + "/"; }
};

TEST_F(MetaFileTest, SaveWritesTheDocumentedLayoutByteForByte)
{
    // The record is built without a trailing separator, yet MetaPath() must still join the name
    // correctly, with the id padded to three digits.
    SMetaRecord record(temp.path(), 7);  // without trailing separator
    EXPECT_EQ(record.MetaPath(), dir() + "meta007.dat");
    record.SetTemporaryPath(dir() + "dwl0001.tmp");
    record.AddSession("http://127.0.0.1:1/files/a.bin", 0);
    // The value does not fit 32 bits, so the check at offset 8 shows the total is stored in all 8
    // bytes.
    record.SetTotal(0x1'2345'6789LL);  // beyond 4 GiB
    const Md5State state = stateAfter(QByteArray(524288, 'x'));
    // The file is read right after this call with no Save, so SetProgress itself must write the
    // record.
    record.SetProgress(524288, &state, MetaStatusProgress);

    const QByteArray bytes = readFile(record.MetaPath());
    // The file is one 2176-byte header plus one 2096-byte session entry.
    ASSERT_EQ(bytes.size(), 2176 + 2096);
    // Header fields: file id at 0, a zero word at 4, total at 8, stored offset at 16, status at
    // 24, eight zero bytes at 28, the 88-byte digest state at 36, the temporary path at 124, and a
    // zero word at 2172. That puts the path field at 2048 bytes, or 1024 UTF-16 units.
    EXPECT_EQ(le(bytes, 0, 4), 7u);
    EXPECT_EQ(le(bytes, 4, 4), 0u);
    EXPECT_EQ(le(bytes, 8, 8), 0x1'2345'6789ull);
    EXPECT_EQ(le(bytes, 16, 8), 524288u);
    EXPECT_EQ(le(bytes, 24, 4), 1u);
    EXPECT_EQ(le(bytes, 28, 8), 0u);
    EXPECT_EQ(std::memcmp(bytes.constData() + 36, state.data(), 88), 0);
    // The saved state starts with the bit count: 524288 bytes × 8 = 4194304.
    EXPECT_EQ(le(bytes, 36, 4), 524288u * 8);  // bit count low word first
    EXPECT_EQ(utf16At(bytes, 124), dir() + "dwl0001.tmp");
    EXPECT_EQ(le(bytes, 2172, 4), 0u);

    // Entry fields, counted from the entry's start: file id at 0, a zero word at 4, two 8-byte
    // values at 8 and 16 (the second never below the first), start offset at 24, last offset at
    // 32, status at 40, the URL at 44 and a zero word at 2092. That gives the URL the same 2048
    // bytes as the header path.
    const int e = 2176;
    EXPECT_EQ(le(bytes, e + 0, 4), 7u);
    EXPECT_EQ(le(bytes, e + 4, 4), 0u);
    EXPECT_GT(le(bytes, e + 8, 8), 1600000000u);
    EXPECT_GE(le(bytes, e + 16, 8), le(bytes, e + 8, 8));
    EXPECT_EQ(le(bytes, e + 24, 8), 0u);
    EXPECT_EQ(le(bytes, e + 32, 8), 524288u);
    EXPECT_EQ(le(bytes, e + 40, 4), 1u);
    EXPECT_EQ(utf16At(bytes, e + 44), "http://127.0.0.1:1/files/a.bin");
    EXPECT_EQ(le(bytes, e + 2092, 4), 0u);
}

TEST_F(MetaFileTest, TextsAreCutAt1023CharactersAndNulTerminated)
{
    SMetaHeader header;
    header.temporaryPath = QString(2000, 'p');
    const QByteArray bytes = EncodeMetaHeader(header);
    // 2000 characters are cut to 1023, so the unit at byte 124 + 1023 × 2 = 2170 is the
    // terminator. Decoding therefore gives back exactly 1023 characters.
    EXPECT_EQ(utf16At(bytes, 124).size(), 1023);
    EXPECT_EQ(le(bytes, 124 + 2046, 2), 0u);
    EXPECT_EQ(DecodeMetaHeader(bytes.constData()).temporaryPath.size(), 1023);
}

TEST_F(MetaFileTest, SavingRewritesOnlyTheHeaderAndTheLastEntry)
{
    SMetaRecord record(dir(), 3);
    record.AddSession("http://a/1", 0);
    record.SetProgress(0, nullptr, MetaStatusProgress);
    QByteArray bytes = readFile(record.MetaPath());
    bytes[2176 + 100] = 'Z';  // mark the first entry on disk
    writeAll(record.MetaPath(), bytes);

    record.AddSession("http://a/2", 0);
    record.SetProgress(0, nullptr, MetaStatusRequestFailed);
    bytes = readFile(record.MetaPath());
    ASSERT_EQ(bytes.size(), 2176 + 2 * 2096);
    EXPECT_EQ(bytes[2176 + 100], 'Z');
    // The header and the newly appended entry both carry the value written for
    // MetaStatusRequestFailed, while the mark in the first entry survives.
    EXPECT_EQ(le(bytes, 24, 4), 31u);
    EXPECT_EQ(utf16At(bytes, 2176 + 2096 + 44), "http://a/2");
    EXPECT_EQ(le(bytes, 2176 + 2096 + 40, 4), 31u);
}

TEST_F(MetaFileTest, RangeSessionsAreWrittenAsTheyGoAndSavesKeepUpdatingTheTransfersOwn)
{
    SMetaRecord record(dir(), 4);
    record.SetTemporaryPath(dir() + "dwl0004.tmp");
    // The temporary file must exist for the reloaded record to be trusted. The later path cases
    // show that a missing one starts the file over.
    writeAll(dir() + "dwl0004.tmp", QByteArray(2 * 524288, 'q'));
    record.SetTotal(8 * 524288);
    record.AddSession("http://own/", 1000);
    record.SetProgress(1000, nullptr, MetaStatusProgress);
    // AddRangeSession returns a handle, so SetRangeSession can update that entry later without
    // touching the transfer's own first entry.
    const int mirror = record.AddRangeSession("http://mirror/", 4 * 524288);
    const int again = record.AddRangeSession("http://own/", 6 * 524288);
    record.SetRangeSession(mirror, 5 * 524288, MetaStatusProgress);
    record.SetRangeSession(again, 7 * 524288, MetaStatusTransferFailed);
    // A save after the range sessions still reports the transfer's own progress.
    record.SetProgress(2 * 524288, nullptr, MetaStatusProgress);

    SMetaRecord reloaded(dir(), 4);
    ASSERT_TRUE(reloaded.Load());
    const std::vector<SMetaSessionEntry> sessions = reloaded.Sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].url, "http://own/");
    // The last SetProgress moved the first entry's last offset from 1000 to 1048576. The range
    // entries after it keep their own offsets and statuses.
    EXPECT_EQ(sessions[0].lastOffset, 2 * 524288);
    EXPECT_EQ(sessions[1].url, "http://mirror/");
    EXPECT_EQ(sessions[1].startOffset, 4 * 524288);
    EXPECT_EQ(sessions[1].lastOffset, 5 * 524288);
    EXPECT_EQ(sessions[2].lastOffset, 7 * 524288);
    EXPECT_EQ(sessions[2].status, MetaStatusTransferFailed);
}

TEST_F(MetaFileTest, LoadingKeepsWholeEntriesAndMendsWhatCannotBeTrusted)
{
    SMetaRecord writer(dir(), 5);
    writer.SetTemporaryPath(dir() + "dwl0005.tmp");
    writeAll(dir() + "dwl0005.tmp", QByteArray(524288, 'q'));
    writer.SetTotal(3 * 524288);
    for (int i = 0; i < 3; ++i)
        writer.AddSession(QString("http://a/%1").arg(i), 0);
    const Md5State state = stateAfter(QByteArray(524288, 'q'));
    writer.SetProgress(524288, &state, MetaStatusProgress);
    QByteArray bytes = readFile(writer.MetaPath());
    // The file is now 2176 + 3 × 2096 − 100 bytes. Only 2 entries fit whole, so the cut third one
    // is dropped while the record itself loads.
    bytes.chop(100);  // third entry cut short
    writeAll(writer.MetaPath(), bytes);

    SMetaRecord loaded(dir(), 5);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.SessionCount(), 2);
    EXPECT_EQ(loaded.StoredOffset(), 524288);
    EXPECT_EQ(loaded.TotalSize(), 3 * 524288);
    EXPECT_EQ(loaded.TemporaryPath(), dir() + "dwl0005.tmp");

    // Sizes the engine never writes make the file no record at all; a
    // digest state of another offset is one it does write (a restart keeps
    // the old state until the next save point), and only that is mended.
    struct Damage {
        const char* what;
        int offset;
        std::int64_t value;
        int size;
        bool record;
    } damages[] = {
        {"negative total", 8, -5, 8, false},
        {"negative offset", 16, -1, 8, false},
        {"offset beyond total", 16, 4 * 524288, 8, false},
        {"digest state of another offset", 36, 1234, 4, true},
    };
    const QByteArray good = readFile(writer.MetaPath());
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        QByteArray damaged = good;
        for (int i = 0; i < d.size; ++i)
            damaged[d.offset + i] = char(std::uint8_t(std::uint64_t(d.value) >> (8 * i)));
        writeAll(writer.MetaPath(), damaged);
        SMetaRecord record(dir(), 5);
        EXPECT_EQ(record.Load(), d.record);
        // In every case the stored offset comes back as 0. The digest case keeps the record and
        // its total, but drops the claimed bytes because the saved state (bit count 1234) does not
        // match 524288 bytes.
        EXPECT_EQ(record.StoredOffset(), 0);
        EXPECT_EQ(record.TotalSize(), d.record ? 3 * 524288 : 0);
    }

    // The temporary path is trusted only when it is one of the engine's own
    // temporary files in the directory; another one of that form starts the
    // file over, and a path of any other form is no record's.
    writeAll(dir() + "notes.txt", "a document of the user");
    // The link has the name form of an engine temporary file but points at the user's document.
    // The document must survive every load below.
    ASSERT_TRUE(QFile::link(dir() + "notes.txt", dir() + "dwl0006.tmp"));
    ASSERT_TRUE(QDir().mkpath(dir() + "dwl0007.tmp"));
    ASSERT_TRUE(QDir().mkpath(dir() + "sub"));
    writeAll(dir() + "sub/dwl0009.tmp", "x");
    // Five digits do not fit the engine's four-digit name form, so this path makes the file no
    // record at all instead of a restart.
    writeAll(dir() + "dwl12345.tmp", "x");
    enum Verdict { Trusted, StartsOver, NoRecord };
    const struct {
        QString path;
        Verdict verdict;
    } paths[] = {
        {dir() + "dwl0005.tmp", Trusted},
        {QString("/etc/passwd"), NoRecord},
        {dir() + "../escape.tmp", NoRecord},
        {QString(""), StartsOver},
        {dir() + "notes.txt", NoRecord},
        {dir() + "dwl0006.tmp", StartsOver},  // a link to the document
        {dir() + "dwl0007.tmp", StartsOver},  // a folder
        {dir() + "dwl0008.tmp", StartsOver},  // missing
        {dir() + "sub/dwl0009.tmp", StartsOver},
        {dir() + "dwl12345.tmp", NoRecord},
        {QString("dwl0005.tmp"), NoRecord},  // no folder
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path.toStdString());
        SMetaHeader header = DecodeMetaHeader(good.constData());
        header.temporaryPath = c.path;
        QByteArray changed = good;
        // Only the header is replaced, so the two session entries stay the same in every case.
        changed.replace(0, 2176, EncodeMetaHeader(header));
        writeAll(writer.MetaPath(), changed);
        SMetaRecord record(dir(), 5);
        EXPECT_EQ(record.Load(), c.verdict != NoRecord);
        EXPECT_EQ(record.TemporaryPath(), c.verdict == Trusted ? c.path : QString());
        EXPECT_EQ(record.StoredOffset(), c.verdict == Trusted ? 524288 : 0);
        EXPECT_EQ(record.TotalSize(), c.verdict == Trusted ? 3 * 524288 : 0);
        EXPECT_EQ(record.SessionCount(), c.verdict == NoRecord ? 0 : 2);  // a record's history stays
    }
    // None of the loads above may have written to or deleted the document behind the link.
    EXPECT_EQ(readFile(dir() + "notes.txt"), "a document of the user");
}

TEST_F(MetaFileTest, HugeOrSparseRecordsAreReadWithinBounds)
{
    SMetaRecord writer(dir(), 4);
    writeAll(dir() + "dwl0004.tmp", QByteArray());
    writer.SetTemporaryPath(dir() + "dwl0004.tmp");
    writer.AddSession("http://a/first", 0);
    writer.SetProgress(0, nullptr, MetaStatusProgress);
    // 4 GiB of entries after the header, costing no disk space: holes of
    // zeros up to the last one, which is written.
    const std::int64_t entries = ((4LL << 30) - MetaHeaderSize) / MetaEntrySize;
    {
        QFile file(writer.MetaPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(MetaHeaderSize + (entries - 1) * MetaEntrySize));
        SMetaSessionEntry last;
        // The entry must carry this record's id; an entry of another file id makes the file
        // foreign.
        last.fileId = 4;
        last.url = "http://a/last";
        ASSERT_EQ(file.write(EncodeMetaEntry(last)), MetaEntrySize);
    }

    SMetaRecord record(dir(), 4);
    ASSERT_TRUE(record.Load());
    // Load stops at MaxLoadedSessions instead of reading every entry, yet it still locates the end
    // of the file.
    EXPECT_EQ(record.SessionCount(), SMetaRecord::MaxLoadedSessions);
    EXPECT_EQ(record.TemporaryPath(), dir() + "dwl0004.tmp");
    // A new session is written after the last one of the file, not over one.
    record.AddSession("http://a/next", 0);
    ASSERT_TRUE(record.Save());
    QFile file(record.MetaPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The new session lands at index `entries`, one past the written last one. The file grows by
    // exactly one entry instead of overwriting an entry inside the loaded window.
    EXPECT_EQ(file.size(), MetaHeaderSize + (entries + 1) * MetaEntrySize);
    ASSERT_TRUE(file.seek(MetaHeaderSize + entries * MetaEntrySize));
    EXPECT_EQ(DecodeMetaEntry(file.read(MetaEntrySize).constData()).url, "http://a/next");
    ASSERT_TRUE(file.seek(MetaHeaderSize));
    EXPECT_EQ(DecodeMetaEntry(file.read(MetaEntrySize).constData()).url, "http://a/first");
}

TEST_F(MetaFileTest, ShortOrGarbageFilesLoadAsAbsentOrHarmless)
{
    const QString path = dir() + "meta009.dat";
    for (int size : {0, 100, 2176}) {
        // Sizes 0, 100 and 2176 are an empty file, a partial header, and a header of filler bytes
        // with no entry. None of them loads.
        writeAll(path, QByteArray(size, '\x7f'));
        SMetaRecord record(dir(), 9);
        EXPECT_FALSE(record.Load());
        EXPECT_EQ(record.StoredOffset(), 0);
        EXPECT_EQ(record.SessionCount(), 0);
    }
    QByteArray garbage(2176 + 2096 + 7, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919) ^ (i >> 3));
    writeAll(path, garbage);
    SMetaRecord record(dir(), 9);
    EXPECT_FALSE(record.Load());  // no record's
    EXPECT_EQ(record.StoredOffset(), 0);
    EXPECT_EQ(record.TotalSize(), 0);
    EXPECT_EQ(record.SessionCount(), 0);
    // A failed load still keeps the id the record was built with.
    EXPECT_EQ(record.FileId(), 9);
}

TEST_F(MetaFileTest, StoreScansFindsCountsAndDeletes)
{
    // Only meta007 and meta1000 match the record name form. metaX is not numeric, meta000 carries
    // id 0, and other.dat has another name, so RecordsOf counts just 2.
    for (const char* name : {"meta007.dat", "meta1000.dat", "metaX.dat", "meta000.dat", "other.dat"})
        writeAll(dir() + name, QByteArray());
    CMetaRecordStore store;
    store.Scan(dir());
    EXPECT_NE(store.Find(dir(), 7), nullptr);
    // Find gives the same answer for a directory with or without its trailing separator.
    EXPECT_NE(store.Find(temp.path(), 1000), nullptr);
    EXPECT_EQ(store.RecordsOf(dir()).size(), 2u);
    EXPECT_EQ(store.CountLive(dir()), 2);

    SMetaRecord* record = store.GetOrCreate(dir(), 12);
    // GetOrCreate returns the same object for the same id. Creating one counts it as live, which
    // raises the count from 2 to 3.
    EXPECT_EQ(store.GetOrCreate(dir(), 12), record);
    EXPECT_EQ(store.CountLive(dir()), 3);
    writeAll(dir() + "dwl0012.tmp", "partial");
    record->SetTemporaryPath(dir() + "dwl0012.tmp");
    record->AddSession("http://a/", 0);
    record->Save();
    ASSERT_TRUE(QFile::exists(dir() + "meta012.dat"));

    // Reset deletes both the meta file and the .tmp file but keeps the path in memory. The record
    // stops counting as live, so the count drops back to 2.
    record->Reset();
    EXPECT_FALSE(record->IsLive());
    EXPECT_FALSE(QFile::exists(dir() + "meta012.dat"));
    EXPECT_FALSE(QFile::exists(dir() + "dwl0012.tmp"));
    EXPECT_EQ(record->TemporaryPath(), dir() + "dwl0012.tmp");
    EXPECT_EQ(store.CountLive(dir()), 2);

    // A final name (no ".tmp") is never deleted by a reset.
    writeAll(dir() + "setup.exe", "done");
    SMetaRecord* finished = store.GetOrCreate(dir(), 13);
    finished->SetTemporaryPath(dir() + "setup.exe");
    // The deletion removes the numbered records, but not metaX.dat or a temporary path without the
    // .tmp suffix.
    store.DeleteDirectoryRecords(dir());
    EXPECT_TRUE(QFile::exists(dir() + "setup.exe"));
    EXPECT_FALSE(QFile::exists(dir() + "meta007.dat"));
    EXPECT_FALSE(QFile::exists(dir() + "meta1000.dat"));
    EXPECT_TRUE(QFile::exists(dir() + "metaX.dat"));
    EXPECT_EQ(store.Find(dir(), 7), nullptr);
}

TEST_F(MetaFileTest, SourceValidatorsReachTheDiskBeforeTheRecordClaimsBytesAndGoWithIt)
{
    const std::int64_t total = 10 * 524288;
    const Md5State state = stateAfter(QByteArray(524288, 'x'));
    const SSourceValidators a{"http://a/f", "\"a1\"", "Mon, 14 Dec 2026 10:00:00 GMT"};
    const SSourceValidators b{"http://b/f", "W/\"b1\"", {}};
    const SSourceValidators c{"http://c/f", {}, "Mon, 14 Dec 2026 11:00:00 GMT"};
    const QString table = SideTablePath(dir(), 21);
    // Each check builds a fresh record from disk, so it sees only what the earlier call wrote. A
    // failed load simply yields no validators.
    const auto reloaded = [&](const QString& url) {
        SMetaRecord record(dir(), 21);
        record.Load();
        return record.SourceValidators(url);
    };
    // This one flushed segment backs the stored offset of 524288 that the record claims below.
    writeAll(dir() + "dwl0021.tmp", QByteArray(524288, 'x'));

    SMetaRecord record(dir(), 21);
    record.SetTemporaryPath(dir() + "dwl0021.tmp");
    record.SetTotal(total);
    record.AddSession(a.url, 0);
    record.SetSourceValidators(a, true);
    // Validators passed before any byte is claimed stay in memory. They reach the table with the
    // first save point that claims bytes.
    EXPECT_FALSE(QFile::exists(table));  // nothing claimed yet, nothing to check
    record.SetProgress(524288, &state, MetaStatusProgress);
    EXPECT_EQ(reloaded(a.url), a);
    record.SetSourceValidators(b, false);  // the record already claims bytes: at once
    EXPECT_EQ(reloaded(a.url), a);
    EXPECT_EQ(reloaded(b.url), b);
    // Passing true discards the validators of other sources, since the claimed bytes are tied to
    // this source alone.
    record.SetSourceValidators(c, true);  // the bytes start over with c
    EXPECT_EQ(reloaded(a.url), std::nullopt);
    EXPECT_EQ(reloaded(c.url), c);
    EXPECT_EQ(a.IfRange(), QByteArray("\"a1\""));
    // An If-Range header uses only a strong ETag and otherwise falls back to the date. A weak ETag
    // without a date yields nothing.
    EXPECT_EQ(b.IfRange(), QByteArray());  // a weak ETag never asks for a range
    EXPECT_EQ(c.IfRange(), c.lastModified);
    EXPECT_TRUE(a.DiffersFrom({a.url, "\"a2\"", a.lastModified}));
    EXPECT_TRUE(a.DiffersFrom({a.url, a.etag, {}}));
    // A changed ETag counts as a difference only when the held side has one: c had none, so a new
    // ETag leaves it unchanged. A date missing on the new side does count for a.
    EXPECT_FALSE(c.DiffersFrom({c.url, "\"new\"", c.lastModified}));

    // A table of another size of the file, or of another file, or damaged,
    // or reached through a link, tells nothing.
    const QByteArray written = readFile(table);
    const struct {
        const char* what;
        QByteArray bytes;
    } others[] = {
        {"another total", CSideTable::Decode(written, 21, total)->Encode(21, total + 1)},
        {"another file", CSideTable::Decode(written, 21, total)->Encode(22, total)},
        {"cut short", written.left(written.size() / 2)},
        {"garbage", QByteArray(300, '\xff')},
        // A validator no server sends, which would put headers of its
        // writer's choice into the next request.
        {"a validator with CR LF", [&] {
             CSideTable forged = *CSideTable::Decode(written, 21, total);
             forged.SetSource({c.url, "\"c\"\r\nX-Injected: 1", c.lastModified});
             return forged.Encode(21, total);
         }()},
        {"a date with a control character", [&] {
             CSideTable forged = *CSideTable::Decode(written, 21, total);
             forged.SetSource({c.url, {}, c.lastModified + "\x1b"});
             return forged.Encode(21, total);
         }()},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        writeAll(table, other.bytes);
        EXPECT_EQ(reloaded(c.url), std::nullopt);
    }
    QTemporaryDir elsewhere;
    writeAll(elsewhere.filePath("x.seg"), written);
    QFile::remove(table);
    ASSERT_TRUE(QFile::link(elsewhere.filePath("x.seg"), table));
    EXPECT_EQ(reloaded(c.url), std::nullopt);
    // The write replaces the link with a regular file, and the file it pointed to keeps its bytes.
    record.SetSourceValidators(a, false);  // replaces the link, never writes through it
    EXPECT_FALSE(QFileInfo(table).isSymLink());
    EXPECT_EQ(readFile(elsewhere.filePath("x.seg")), written);
    EXPECT_EQ(reloaded(a.url), a);

    // A complete record needs no table; a reset leaves none.
    record.SetProgress(total, &state, MetaStatusProgress);
    EXPECT_FALSE(QFile::exists(table));
    record.SetProgress(524288, &state, MetaStatusProgress);
    record.SetSourceValidators(a, true);
    ASSERT_TRUE(QFile::exists(table));
    record.Reset();
    EXPECT_FALSE(QFile::exists(table));
}

TEST_F(MetaFileTest, OnlyWhatTheEngineWritesIsTakenForARecord)
{
    // Records as the engine writes them, read back from disk.
    const QString path = dir() + "meta001.dat";
    // The record goes out of scope before the file is read. The file is removed before and after
    // each build, so every build starts with no file and leaves none.
    const auto written = [&](const std::function<void(SMetaRecord&)>& build) {
        QFile::remove(path);
        {
            SMetaRecord record(dir(), 1);
            build(record);
        }
        const QByteArray bytes = readFile(path);
        QFile::remove(path);
        return bytes;
    };
    const QByteArray data(1000, 'd');
    const auto downloading = [&](SMetaRecord& record) {
        record.SetTemporaryPath(dir() + "dwl0001.tmp");
        record.AddSession("http://a/one", 0);
        record.SetTotal(data.size());
        const Md5State state = stateAfter(data.left(500));
        record.SetProgress(500, &state, MetaStatusProgress);
    };
    const QByteArray one = written(downloading);
    const QByteArray two = written([&](SMetaRecord& record) {
        downloading(record);
        record.AddSession("http://a/two", 500);
        record.SetProgress(500, nullptr, MetaStatusTransferFailed);
    });
    // A session is added before the temporary path or any progress is set; a second one follows
    // from `downloading`.
    const QByteArray unsavedSession = written([&](SMetaRecord& record) {
        record.AddSession("http://a/never-saved", 0);
        downloading(record);
    });
    const QByteArray unpacked = written([&](SMetaRecord& record) {
        downloading(record);
        record.SetTemporaryPath(QString());
        const Md5State state = stateAfter(data);
        record.SetProgress(data.size(), &state, MetaStatusProgress);
        // An unpacked record has no temporary path and claims the whole total.
        EXPECT_TRUE(record.SetUnpacked());
    });
    ASSERT_GT(one.size(), MetaHeaderSize);
    ASSERT_GT(two.size(), one.size());
    const auto changed = [](QByteArray bytes, int offset, const QByteArray& with) {
        return bytes.replace(offset, with.size(), with);
    };
    SMetaHeader unpackedHeader = DecodeMetaHeader(unpacked.constData());
    // The test gives the unpacked header back a temporary path, a combination the engine never
    // writes, so it must be foreign.
    unpackedHeader.temporaryPath = dir() + "dwl0001.tmp";
    const QByteArray zeroHeader(MetaHeaderSize, '\0');

    const struct {
        const char* what;
        QByteArray bytes;
        bool record;
    } cases[] = {
        {"one session", one, true},
        {"two sessions", two, true},
        {"a session never saved before the next", unsavedSession, true},
        {"unpacked", unpacked, true},
        // A kill while the engine wrote.
        {"killed right after creating it", QByteArray(), true},
        {"killed before its first header", zeroHeader + one.mid(MetaHeaderSize), true},
        {"killed within its first entry", zeroHeader + one.mid(MetaHeaderSize, 1920), true},
        {"killed within an appended entry", two.left(two.size() - 176), true},
        // Someone else's.
        {"notes", "my own notes\n", false},
        {"as long as a header", QByteArray(MetaHeaderSize, ' '), false},
        {"a header without an entry", one.left(MetaHeaderSize), false},
        {"another file id", changed(one, 0, le32(2)), false},
        {"an unknown status", changed(one, 24, le32(7)), false},
        {"a filler byte set", changed(one, 5, "x"), false},
        {"a text without its end", changed(one, 124, QByteArray(2048, 'a')), false},
        {"an entry of another file id", changed(one, MetaHeaderSize, le32(2)), false},
        {"ending in a hole", one + QByteArray(MetaEntrySize, '\0'), false},
        {"unpacked with a temporary file", changed(unpacked, 0, EncodeMetaHeader(unpackedHeader)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(path, c.bytes);
        EXPECT_EQ(InspectRecordFile(dir(), 1), c.record ? RecordFileKind::Record : RecordFileKind::Foreign);
        EXPECT_EQ(ForeignRecordFileNames(dir()), c.record ? QStringList() : QStringList{"meta001.dat"});
        CMetaRecordStore store;
        EXPECT_EQ(store.CountLive(dir()), c.record ? 1 : 0);
        EXPECT_EQ(store.IsForeign(dir(), 1), !c.record);
        // A foreign file gets no record object, and the deletion below leaves it byte for byte as
        // it was.
        EXPECT_EQ(store.GetOrCreate(dir(), 1) != nullptr, c.record);
        store.DeleteDirectoryRecords(dir());
        EXPECT_EQ(QFileInfo::exists(path), !c.record);
        if (!c.record) {
            EXPECT_EQ(readFile(path), c.bytes);
        }
    }

    // A link is never followed, even to a record; names that are no
    // record's are neither adopted nor reported.
    QTemporaryDir elsewhere;
    writeAll(elsewhere.filePath("meta001.dat"), one);
    QFile::remove(path);
    // The link points at a valid record, yet it is reported as foreign by name and is neither
    // loaded nor deleted.
    ASSERT_TRUE(QFile::link(elsewhere.filePath("meta001.dat"), path));
    // These names are not the exact lowercase, three-digit form, so they are neither records nor
    // reported as foreign.
    for (const char* name : {"meta1.dat", "meta0001.dat", "META001.DAT", "meta1x.dat"})
        writeAll(dir() + name, one);
    CMetaRecordStore store;
    EXPECT_TRUE(store.RecordsOf(dir()).empty());
    EXPECT_EQ(ForeignRecordFileNames(dir()), QStringList{"meta001.dat"});
    store.DeleteDirectoryRecords(dir());
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readFile(elsewhere.filePath("meta001.dat")), one);
    // The link and the four odd names all remain, making five directory entries.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::System).size(), 5);
}
