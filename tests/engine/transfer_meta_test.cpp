// Instructions text and resume records: parsing, the byte layout of meta
// files, loading damaged files and the directory operations.
#include "engine/DownloadInstructions.h"
#include "engine/MetaFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace dlm::engine;

using dlm::test::readFile;

namespace {

// Fails the test when the file cannot be written.
void writeAll(const QString& path, const QByteArray& bytes)
{
    ASSERT_TRUE(dlm::test::writeFile(path, bytes));
}

std::uint64_t le(const QByteArray& bytes, int offset, int size)
{
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | std::uint8_t(bytes[offset + i]);
    return v;
}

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

Md5State stateAfter(const QByteArray& data)
{
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.constData(), data.size());
    return Md5SaveState(context);
}

} // namespace

TEST(DownloadInstructions, ParsesTheTextThePageWrites)
{
    struct Case {
        const char* text;
        QString password, iv, hash, folder, pattern;
        int unzip;
        int processing;
    } cases[] = {
        {"codecPassword=Y3Rx\ncodecIV=Tq2Wn8Rv0kE=\nfileHash=ABC\n", "Y3Rx", "Tq2Wn8Rv0kE=", "ABC", "", "", 0, 20},
        {"fileHash=abc\nUNZIPFLAG=1\nunzipFolder=/t/sub/\n", "", "", "abc", "/t/sub/", "", 1, 0},
        {"unzipFlag=0\n", "", "", "", "", "", 0, 0},
        {"fileHash=one\nno equals here\nother=1\nFILEHASH=two\n", "", "", "two", "", "", 0, 20},
        {"fileHash=abc\r\nusePhpOffsetFlag=?offset=%s\r\n", "", "", "abc", "", "?offset=%s", 0, 20},
        {"unzipFlag=junk", "", "", "", "", "", 0, 0},
        // Numbers are read by their leading digits.
        {"unzipFlag=1 (archive)\n", "", "", "", "", "", 1, 0},
        {"unzipFlag= 2x\n", "", "", "", "", "", 2, 0},
        {"unzipFlag=-3\n", "", "", "", "", "", -3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SDownloadInstructions parsed = ParseDownloadInstructions(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed.codecPassword, c.password);
        EXPECT_EQ(parsed.codecIV, c.iv);
        EXPECT_EQ(parsed.fileHash, c.hash);
        EXPECT_EQ(parsed.unzipFolder, c.folder);
        EXPECT_EQ(parsed.offsetPattern, c.pattern);
        EXPECT_EQ(parsed.unzipFlag, c.unzip);
        EXPECT_EQ(parsed.processingState, c.processing);
    }
}

TEST(DownloadInstructions, FormatWritesLinesInThePagesOrder)
{
    SDownloadInstructions in;
    in.codecPassword = "Y3RxbW9ZdEtQaGJMd1VmenNqQnhOcGE5";
    in.codecIV = "Tq2Wn8Rv0kE=";
    in.fileHash = "0123456789ABCDEF0123456789ABCDEF";
    in.unzipFlag = 1;
    in.unzipFolder = "/target/sub/";
    in.offsetPattern = "?offset=%s";
    EXPECT_EQ(FormatDownloadInstructions(in),
              "codecPassword=Y3RxbW9ZdEtQaGJMd1VmenNqQnhOcGE5\ncodecIV=Tq2Wn8Rv0kE=\n"
              "fileHash=0123456789ABCDEF0123456789ABCDEF\nunzipFlag=1\nunzipFolder=/target/sub/\n"
              "usePhpOffsetFlag=?offset=%s\n");
    const SDownloadInstructions back = ParseDownloadInstructions(FormatDownloadInstructions(in));
    EXPECT_EQ(back.codecIV, in.codecIV);
    EXPECT_EQ(back.unzipFolder, in.unzipFolder);
}

class MetaFileTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString dir() const { return temp.path() + "/"; }
};

TEST_F(MetaFileTest, SaveWritesTheDocumentedLayoutByteForByte)
{
    SMetaRecord record(temp.path(), 7);  // without trailing separator
    EXPECT_EQ(record.MetaPath(), dir() + "meta007.dat");
    record.SetTemporaryPath(dir() + "dwl0001.tmp");
    record.AddSession("http://127.0.0.1:1/files/a.bin", 0);
    record.SetTotal(0x1'2345'6789LL);  // beyond 4 GiB
    const Md5State state = stateAfter(QByteArray(524288, 'x'));
    record.SetProgress(524288, &state, MetaStatusProgress);

    const QByteArray bytes = readFile(record.MetaPath());
    ASSERT_EQ(bytes.size(), 2176 + 2096);
    EXPECT_EQ(le(bytes, 0, 4), 7u);
    EXPECT_EQ(le(bytes, 4, 4), 0u);
    EXPECT_EQ(le(bytes, 8, 8), 0x1'2345'6789ull);
    EXPECT_EQ(le(bytes, 16, 8), 524288u);
    EXPECT_EQ(le(bytes, 24, 4), 1u);
    EXPECT_EQ(le(bytes, 28, 8), 0u);
    EXPECT_EQ(std::memcmp(bytes.constData() + 36, state.data(), 88), 0);
    EXPECT_EQ(le(bytes, 36, 4), 524288u * 8);  // bit count low word first
    EXPECT_EQ(utf16At(bytes, 124), dir() + "dwl0001.tmp");
    EXPECT_EQ(le(bytes, 2172, 4), 0u);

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
    EXPECT_EQ(le(bytes, 24, 4), 31u);
    EXPECT_EQ(utf16At(bytes, 2176 + 2096 + 44), "http://a/2");
    EXPECT_EQ(le(bytes, 2176 + 2096 + 40, 4), 31u);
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
    bytes.chop(100);  // third entry cut short
    writeAll(writer.MetaPath(), bytes);

    SMetaRecord loaded(dir(), 5);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.SessionCount(), 2);
    EXPECT_EQ(loaded.StoredOffset(), 524288);
    EXPECT_EQ(loaded.TotalSize(), 3 * 524288);
    EXPECT_EQ(loaded.TemporaryPath(), dir() + "dwl0005.tmp");

    struct Damage {
        const char* what;
        int offset;
        std::int64_t value;
        int size;
        std::int64_t expectOffset;
        std::int64_t expectTotal;
    } damages[] = {
        {"negative total", 8, -5, 8, 0, 0},
        {"negative offset", 16, -1, 8, 0, 3 * 524288},
        {"offset beyond total", 16, 4 * 524288, 8, 0, 3 * 524288},
        {"digest state of another offset", 36, 1234, 4, 0, 3 * 524288},
    };
    const QByteArray good = readFile(writer.MetaPath());
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        QByteArray damaged = good;
        for (int i = 0; i < d.size; ++i)
            damaged[d.offset + i] = char(std::uint8_t(std::uint64_t(d.value) >> (8 * i)));
        writeAll(writer.MetaPath(), damaged);
        SMetaRecord record(dir(), 5);
        record.Load();
        EXPECT_EQ(record.StoredOffset(), d.expectOffset);
        EXPECT_EQ(record.TotalSize(), d.expectTotal);
    }

    // The temporary path is trusted only when it is one of the engine's own
    // temporary files in the directory; anything else starts the file over.
    writeAll(dir() + "notes.txt", "a document of the user");
    ASSERT_TRUE(QFile::link(dir() + "notes.txt", dir() + "dwl0006.tmp"));
    ASSERT_TRUE(QDir().mkpath(dir() + "dwl0007.tmp"));
    ASSERT_TRUE(QDir().mkpath(dir() + "sub"));
    writeAll(dir() + "sub/dwl0009.tmp", "x");
    writeAll(dir() + "dwl12345.tmp", "x");
    const struct {
        QString path;
        bool trusted;
    } paths[] = {
        {dir() + "dwl0005.tmp", true},
        {QString("/etc/passwd"), false},
        {dir() + "../escape.tmp", false},
        {QString(""), false},
        {dir() + "notes.txt", false},
        {dir() + "dwl0006.tmp", false},  // a link to the document
        {dir() + "dwl0007.tmp", false},  // a folder
        {dir() + "dwl0008.tmp", false},  // missing
        {dir() + "sub/dwl0009.tmp", false},
        {dir() + "dwl12345.tmp", false},
        {QString("dwl0005.tmp"), false},  // relative
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path.toStdString());
        SMetaHeader header = DecodeMetaHeader(good.constData());
        header.temporaryPath = c.path;
        QByteArray changed = good;
        changed.replace(0, 2176, EncodeMetaHeader(header));
        writeAll(writer.MetaPath(), changed);
        SMetaRecord record(dir(), 5);
        EXPECT_TRUE(record.Load());
        EXPECT_EQ(record.TemporaryPath(), c.trusted ? c.path : QString());
        EXPECT_EQ(record.StoredOffset(), c.trusted ? 524288 : 0);
        EXPECT_EQ(record.TotalSize(), c.trusted ? 3 * 524288 : 0);
        EXPECT_EQ(record.SessionCount(), 2);  // the history stays
    }
    EXPECT_EQ(readFile(dir() + "notes.txt"), "a document of the user");
}

TEST_F(MetaFileTest, HugeOrSparseRecordsAreReadWithinBounds)
{
    SMetaRecord writer(dir(), 4);
    writeAll(dir() + "dwl0004.tmp", QByteArray());
    writer.SetTemporaryPath(dir() + "dwl0004.tmp");
    writer.AddSession("http://a/first", 0);
    writer.SetProgress(0, nullptr, MetaStatusProgress);
    {
        // 4 GiB of zero entries after the header, costing no disk space.
        QFile file(writer.MetaPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(4LL << 30));
    }
    const std::int64_t entries = ((4LL << 30) - MetaHeaderSize) / MetaEntrySize;

    SMetaRecord record(dir(), 4);
    ASSERT_TRUE(record.Load());
    EXPECT_EQ(record.SessionCount(), SMetaRecord::MaxLoadedSessions);
    EXPECT_EQ(record.TemporaryPath(), dir() + "dwl0004.tmp");
    // A new session is written after the last one of the file, not over one.
    record.AddSession("http://a/next", 0);
    ASSERT_TRUE(record.Save());
    QFile file(record.MetaPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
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
    EXPECT_TRUE(record.Load());
    EXPECT_GE(record.StoredOffset(), 0);
    EXPECT_GE(record.TotalSize(), 0);
    EXPECT_LE(record.TemporaryPath().size(), 1023);
    EXPECT_EQ(record.FileId(), 9);  // the name wins over the header
}

TEST_F(MetaFileTest, StoreScansFindsCountsAndDeletes)
{
    for (const char* name : {"meta007.dat", "meta1000.dat", "metaX.dat", "meta000.dat", "other.dat"})
        writeAll(dir() + name, QByteArray());
    CMetaRecordStore store;
    store.Scan(dir());
    EXPECT_NE(store.Find(dir(), 7), nullptr);
    EXPECT_NE(store.Find(temp.path(), 1000), nullptr);
    EXPECT_EQ(store.RecordsOf(dir()).size(), 2u);
    EXPECT_EQ(store.CountLive(dir()), 2);

    SMetaRecord* record = store.GetOrCreate(dir(), 12);
    EXPECT_EQ(store.GetOrCreate(dir(), 12), record);
    EXPECT_EQ(store.CountLive(dir()), 3);
    writeAll(dir() + "dwl0012.tmp", "partial");
    record->SetTemporaryPath(dir() + "dwl0012.tmp");
    record->AddSession("http://a/", 0);
    record->Save();
    ASSERT_TRUE(QFile::exists(dir() + "meta012.dat"));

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
    store.DeleteDirectoryRecords(dir());
    EXPECT_TRUE(QFile::exists(dir() + "setup.exe"));
    EXPECT_FALSE(QFile::exists(dir() + "meta007.dat"));
    EXPECT_FALSE(QFile::exists(dir() + "meta1000.dat"));
    EXPECT_TRUE(QFile::exists(dir() + "metaX.dat"));
    EXPECT_EQ(store.Find(dir(), 7), nullptr);
}
