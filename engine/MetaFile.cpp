/*
 * Stores per-download resume records as fixed-layout binary files named "meta" plus an id of at
 * least three digits, ".dat". Each file is a header followed by one entry per transfer session,
 * and it is read back with checks that reject any file the encoders would not have produced.
 * Encode and Decode functions convert headers and entries to and from bytes, and readRecordFile
 * validates a file and loads its last entries. SMetaRecord keeps one record in memory under its
 * lock, writes the entry before the header on every save, and keeps a side table of source
 * validators and ranges in step. CMetaRecordStore holds records for many directories, found by
 * scanning record file names, and refuses files judged foreign.
 */
#include "engine/MetaFile.h"

#include "core/PathHelpers.h"
#include "core/Utf16Le.h"
#include "platform/LocalFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>

namespace dlm::engine {
namespace {

void putLe32(char* p, std::uint32_t v) { qToLittleEndian(v, p); }
void putLe64(char* p, std::uint64_t v) { qToLittleEndian(v, p); }
std::uint32_t getLe32(const char* p) { return qFromLittleEndian<std::uint32_t>(p); }
std::uint64_t getLe64(const char* p) { return qFromLittleEndian<std::uint64_t>(p); }

// UTF-16LE, at most 1023 characters, NUL-terminated and zero-filled.
void putText(char* p, const QString& text)
{
    // Only the encoded characters are copied. The terminating NUL and the zero fill come from the
    // caller's already zeroed buffer.
    const QByteArray bytes = core::ToUtf16Le(text.left(MetaTextCharacters - 1));
    std::memcpy(p, bytes.constData(), std::size_t(bytes.size()));
}

QString getText(const char* p)
{
    // The field is decoded without its last character slot and cut at the first NUL. A field with
    // no NUL in those units yields all of them.
    QString text = core::FromUtf16Le(QByteArray(p, 2 * (MetaTextCharacters - 1)));
    const qsizetype end = text.indexOf(QChar(u'\0'));
    if (end >= 0)
        text.truncate(end);
    return text;
}

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}


QString metaFileName(int fileId)
{
    // Zero-padded to at least three digits: id 7 gives meta007.dat, and id 12345 gives
    // meta12345.dat.
    return QStringLiteral("meta%1.dat").arg(fileId, 3, 10, QLatin1Char('0'));
}

bool allZero(const char* p, int length)
{
    return std::all_of(p, p + length, [](char c) { return c == 0; });
}

// A text field as putText leaves it: at most 1023 characters, a NUL, zeros.
bool isWellFormedText(const char* p)
{
    // Finds the first NUL unit; from there to the end of the field everything must be zero. A
    // field with no NUL unit fails.
    for (int unit = 0; unit < MetaTextCharacters; ++unit) {
        if (p[2 * unit] == 0 && p[2 * unit + 1] == 0)
            return allZero(p + 2 * unit, 2 * (MetaTextCharacters - unit));
    }
    return false;
}

// Where the engine keeps a file's data until it is complete: "<dir>/dwl*.tmp".
bool isTemporaryPathForm(const QString& path)
{
    // Only the last path component is checked. "/d/dwl0A3F.tmp" passes, while "/d/x.tmp" fails,
    // and so does a bare name with no '/'.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 && IsTemporaryFileName(path.mid(slash + 1));
}

// These are the byte offsets of the text field in a header and in an entry, matching
// EncodeMetaHeader and EncodeMetaEntry.
constexpr int HeaderTextAt = 124;
constexpr int EntryTextAt = 44;

// A header as EncodeMetaHeader writes it for a record of `fileId`.
bool isWellFormedHeader(const char* p, int fileId)
{
    // Bytes 4 to 7 and 28 to 35 are never written by the encoder and must be zero, as must the
    // four bytes after the text field.
    if (std::int32_t(getLe32(p)) != fileId || !allZero(p + 4, 4) || !allZero(p + 28, 8)
        || !isWellFormedText(p + HeaderTextAt) || !allZero(p + HeaderTextAt + 2 * MetaTextCharacters, 4))
        return false;
    const SMetaHeader header = DecodeMetaHeader(p);
    // Sizes must be non-negative, and the stored offset may not exceed the total.
    if (header.totalSize < 0 || header.storedOffset < 0 || header.storedOffset > header.totalSize)
        return false;
    if (!header.temporaryPath.isEmpty() && !isTemporaryPathForm(header.temporaryPath))
        return false;
    // Only known statuses pass. Unpacked also needs a complete, non-empty file with no temporary
    // path, which is how SetUnpacked writes it.
    switch (header.status) {
    case MetaStatusReset:
    case MetaStatusProgress:
    case MetaStatusRequestFailed:
    case MetaStatusTransferFailed:
        return true;
    case MetaStatusUnpacked:
        return header.totalSize > 0 && header.storedOffset == header.totalSize && header.temporaryPath.isEmpty();
    default:
        return false;
    }
}

// A session entry as EncodeMetaEntry writes it for a record of `fileId`.
bool isWellFormedEntry(const char* p, int fileId)
{
    // An entry gets the same checks: id, zero gap at bytes 4 to 7, text and zero tail. Its status
    // must be one a transfer reports, so unpacked is never valid here.
    if (std::int32_t(getLe32(p)) != fileId || !allZero(p + 4, 4) || !isWellFormedText(p + EntryTextAt)
        || !allZero(p + EntryTextAt + 2 * MetaTextCharacters, 4))
        return false;
    const SMetaSessionEntry entry = DecodeMetaEntry(p);
    const bool knownStatus = entry.status == MetaStatusReset || entry.status == MetaStatusProgress
        || entry.status == MetaStatusRequestFailed || entry.status == MetaStatusTransferFailed;
    // Offsets must be non-negative; the times are not checked.
    return knownStatus && entry.startOffset >= 0 && entry.lastOffset >= 0;
}

// What SMetaRecord::Load takes from a record file.
struct SRecordFileContent {
    std::int64_t size = 0;
    // False when the header bytes are all zero, that is, the header was never written.
    bool headerWritten = false;
    SMetaHeader header;
    std::vector<SMetaSessionEntry> sessions;  // whole entries only
    // The number of whole entries before the loaded ones that were left out. Index i in `sessions`
    // is entry skippedSessions + i in the file.
    std::int64_t skippedSessions = 0;
};

// Reads and checks the file at `path` (see InspectRecordFile); `content`
// gets what a record holds.
RecordFileKind readRecordFile(const QString& path, int fileId, SRecordFileContent& content)
{
    // errno is cleared so that ENOENT can be told apart from other open failures: a missing file
    // is not foreign, and any other open failure is.
    errno = 0;
    const auto file = platform::CLocalFile::Open(path, platform::CLocalFile::Mode::ReadExisting);
    if (!file)
        return errno == ENOENT ? RecordFileKind::Missing : RecordFileKind::Foreign;
    // The first write of a record is its first entry, after the header's
    // place: a record is empty (killed right after creating it) or longer
    // than its header.
    const std::int64_t size = content.size = file->Size();
    if (size == 0)
        return RecordFileKind::Record;
    // A file of 1 to MetaHeaderSize bytes is neither empty nor long enough to hold an entry.
    if (size <= MetaHeaderSize)
        return RecordFileKind::Foreign;
    QByteArray header(MetaHeaderSize, '\0');
    if (file->ReadAt(0, header.data(), MetaHeaderSize) != MetaHeaderSize)
        return RecordFileKind::Foreign;
    // A header still all zero was never written (killed between the first
    // entry and the header); a written one follows a whole first entry.
    content.headerWritten = !allZero(header.constData(), MetaHeaderSize);
    const std::int64_t entryBytes = size - MetaHeaderSize;
    // Once the header is written, it must be well formed and at least one whole entry must follow
    // it.
    if (content.headerWritten && (!isWellFormedHeader(header.constData(), fileId) || entryBytes < MetaEntrySize))
        return RecordFileKind::Foreign;

    // Only the last entries: the file is outside input and may be huge. The
    // last one may be cut short (killed while it was appended); it is
    // checked as far as it goes and not loaded.
    const std::int64_t whole = entryBytes / MetaEntrySize;
    const std::int64_t partial = entryBytes % MetaEntrySize;
    // With three more whole entries than MaxLoadedSessions, the first three are skipped and only
    // the rest are read, together with any cut-short tail.
    const std::int64_t skipped = std::max<std::int64_t>(0, whole - SMetaRecord::MaxLoadedSessions);
    QByteArray entries((whole - skipped) * MetaEntrySize + partial, '\0');
    if (file->ReadAt(MetaHeaderSize + skipped * MetaEntrySize, entries.data(), entries.size()) != entries.size())
        return RecordFileKind::Foreign;
    // A cut-short tail is zero-filled up to a whole entry, so it can be checked like the others.
    if (partial > 0)
        entries.append(QByteArray(MetaEntrySize - partial, '\0'));
    // A session that ended unsaved (its pass held back before a save point)
    // leaves its entry as a hole of zeros when a later one is written. The
    // last entry, the one written latest, is never such a hole.
    std::vector<SMetaSessionEntry> sessions;
    for (qsizetype at = 0; at < entries.size(); at += MetaEntrySize) {
        const char* entry = entries.constData() + at;
        const bool last = at + MetaEntrySize == entries.size();
        // Any entry that is not well formed makes the file foreign, except an all-zero hole that
        // is not the last entry.
        if (!isWellFormedEntry(entry, fileId) && (last || !allZero(entry, MetaEntrySize)))
            return RecordFileKind::Foreign;
        if (at / MetaEntrySize < whole - skipped)
            sessions.push_back(DecodeMetaEntry(entry));
    }
    // A file whose header was never written loads as a default header carrying this record's id.
    content.header = content.headerWritten ? DecodeMetaHeader(header.constData()) : SMetaHeader();
    content.header.fileId = fileId;
    content.sessions = std::move(sessions);
    content.skippedSessions = skipped;
    return RecordFileKind::Record;
}

} // namespace

// Header layout: id at 0, total size at 8, stored offset at 16, status at 24, the 88-byte digest
// state at 36 and the path text at 124. Every other byte stays zero, which isWellFormedHeader
// checks.
QByteArray EncodeMetaHeader(const SMetaHeader& header)
{
    QByteArray bytes(MetaHeaderSize, '\0');
    char* p = bytes.data();
    putLe32(p + 0, std::uint32_t(header.fileId));
    putLe64(p + 8, std::uint64_t(header.totalSize));
    putLe64(p + 16, std::uint64_t(header.storedOffset));
    putLe32(p + 24, std::uint32_t(header.status));
    std::memcpy(p + 36, header.md5State.data(), Md5StateSize);
    putText(p + 124, header.temporaryPath);
    return bytes;
}

SMetaHeader DecodeMetaHeader(const char* p)
{
    SMetaHeader header;
    header.fileId = std::int32_t(getLe32(p + 0));
    header.totalSize = std::int64_t(getLe64(p + 8));
    header.storedOffset = std::int64_t(getLe64(p + 16));
    header.status = std::int32_t(getLe32(p + 24));
    std::memcpy(header.md5State.data(), p + 36, Md5StateSize);
    header.temporaryPath = getText(p + 124);
    return header;
}

// Entry layout: id at 0, start and last time at 8 and 16, start and last offset at 24 and 32,
// status at 40 and URL text at 44.
QByteArray EncodeMetaEntry(const SMetaSessionEntry& entry)
{
    QByteArray bytes(MetaEntrySize, '\0');
    char* p = bytes.data();
    putLe32(p + 0, std::uint32_t(entry.fileId));
    putLe64(p + 8, std::uint64_t(entry.startTime));
    putLe64(p + 16, std::uint64_t(entry.lastTime));
    putLe64(p + 24, std::uint64_t(entry.startOffset));
    putLe64(p + 32, std::uint64_t(entry.lastOffset));
    putLe32(p + 40, std::uint32_t(entry.status));
    putText(p + 44, entry.url);
    return bytes;
}

SMetaSessionEntry DecodeMetaEntry(const char* p)
{
    SMetaSessionEntry entry;
    entry.fileId = std::int32_t(getLe32(p + 0));
    entry.startTime = std::int64_t(getLe64(p + 8));
    entry.lastTime = std::int64_t(getLe64(p + 16));
    entry.startOffset = std::int64_t(getLe64(p + 24));
    entry.lastOffset = std::int64_t(getLe64(p + 32));
    entry.status = std::int32_t(getLe32(p + 40));
    entry.url = getText(p + 44);
    return entry;
}

QString MetaFilePath(const QString& directory, int fileId)
{
    return core::WithTrailingSeparator(directory) + metaFileName(fileId);
}

// Accepts only names that metaFileName would produce. "meta012.dat" gives 12, but "meta0012.dat"
// fails the round trip, and an id of 0 or one above the int range gives 0.
int RecordIdOfName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^meta([0-9]{3,10})\\.dat$"));
    const QRegularExpressionMatch match = form.match(name);
    if (!match.hasMatch())
        return 0;
    const qint64 id = match.captured(1).toLongLong();
    if (id <= 0 || id > 0x7fffffff || metaFileName(int(id)) != name)
        return 0;
    return int(id);
}

RecordFileKind InspectRecordFile(const QString& directory, int fileId)
{
    SRecordFileContent content;
    return readRecordFile(MetaFilePath(directory, fileId), fileId, content);
}

QStringList ForeignRecordFileNames(const QString& directory)
{
    // Hidden and system entries, and entries that are not plain files, are listed too, so anything
    // that takes a record's name gets inspected.
    const QStringList names = QDir(directory).entryList(
        {QStringLiteral("meta*.dat")}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::Name);
    QStringList foreign;
    for (const QString& name : names) {
        const int id = RecordIdOfName(name);
        // Names not in record form are never reported, even if they match meta*.dat.
        if (id > 0 && InspectRecordFile(directory, id) == RecordFileKind::Foreign)
            foreign.append(name);
    }
    return foreign;
}

bool IsTemporaryFileName(const QString& name)
{
    // One to four hex digits in either case, such as dwl0A3F.tmp or dwl7.tmp.
    static const QRegularExpression form(QStringLiteral("^dwl[0-9A-Fa-f]{1,4}\\.tmp$"));
    return form.match(name).hasMatch();
}

bool IsReservedFileName(const QString& name)
{
    // A case-insensitive prefix and suffix test that needs the name to be at least as long as both
    // together. "META.DAT" matches, while "meta" alone does not.
    const auto framed = [&name](QLatin1String prefix, QLatin1String suffix) {
        return name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix, Qt::CaseInsensitive)
            && name.endsWith(suffix, Qt::CaseInsensitive);
    };
    return framed(QLatin1String("meta"), QLatin1String(".dat")) || framed(QLatin1String("meta"), QLatin1String(".seg"))
        || framed(QLatin1String("dwl"), QLatin1String(".tmp"));
}

std::unique_ptr<platform::CLocalFile> CreateTemporaryFile(const QString& directory, QString& path)
{
    const QString folder = core::WithTrailingSeparator(directory);
    // The search starts at a random number and walks all 65536 values, wrapping past 0xffff and
    // skipping 0, so each name is tried once.
    const quint32 start = QRandomGenerator::global()->bounded(0x10000u);
    for (quint32 i = 0; i < 0x10000u; ++i) {
        const quint32 number = (start + i) & 0xffffu;
        if (number == 0)
            continue;
        // Names use four upper-case hex digits: 0x3f gives dwl003F.tmp.
        const QString candidate = folder + QStringLiteral("dwl")
            + QString::number(number, 16).toUpper().rightJustified(4, QLatin1Char('0')) + QStringLiteral(".tmp");
        // CreateNew fails on a name that already exists, and only EEXIST moves the search on to
        // the next number.
        if (auto file = platform::CLocalFile::CreateNew(candidate)) {
            path = candidate;
            return file;
        }
        if (errno != EEXIST)
            break;  // the directory does not take new files
    }
    // When no name could be created, path is cleared and null is returned.
    path.clear();
    return nullptr;
}

bool IsOwnTemporaryFile(const QString& path, const QString& directory)
{
    const QFileInfo file(path);
    // Accepts only an absolute path to a regular file that is not a symbolic link, has the
    // temporary name form and sits in `directory`, compared after cleanPath. Reset and LoadChecked
    // check this before removing or trusting the file.
    return file.isAbsolute() && IsTemporaryFileName(file.fileName())
        && QDir::cleanPath(file.path()) == QDir::cleanPath(directory) && !file.isSymLink() && file.isFile();
}

// m_directory keeps a trailing separator, which is the form the store compares directories in.
SMetaRecord::SMetaRecord(const QString& directory, int fileId)
    : m_directory(core::WithTrailingSeparator(directory))
    , m_fileId(fileId)
    , m_metaPath(MetaFilePath(directory, fileId))
{
    m_header.fileId = fileId;
}

bool SMetaRecord::Load()
{
    bool read = false;
    // The kind is dropped. read is true only for a record file longer than its header.
    LoadChecked(read);
    return read;
}

RecordFileKind SMetaRecord::LoadChecked(bool& read)
{
    SRecordFileContent content;
    const RecordFileKind kind = readRecordFile(m_metaPath, m_fileId, content);
    // A missing, empty or foreign file counts as not read and leaves the record in memory
    // unchanged.
    read = kind == RecordFileKind::Record && content.size > MetaHeaderSize;
    if (!read)
        return kind;

    // Keep only what can be trusted.
    SMetaHeader header = std::move(content.header);
    // Only a complete file already under its final name has no temporary path. In every other
    // state the temporary file must exist in this directory.
    const bool dataUnderFinalName = header.temporaryPath.isEmpty() && header.totalSize > 0
        && header.storedOffset == header.totalSize;
    if (!dataUnderFinalName && !IsOwnTemporaryFile(header.temporaryPath, m_directory)) {
        // The data is nowhere the engine would have put it: start over,
        // never touching whatever the path names.
        header = SMetaHeader();
        header.fileId = m_fileId;
    }
    // A resumable offset must be exactly what the digest state covers.
    if (header.storedOffset > 0 && header.storedOffset != header.totalSize
        && !Md5StateCovers(header.md5State, header.storedOffset))
        header.storedOffset = 0;

    // Validators only matter for bytes a resume would keep.
    std::optional<CSideTable> table;
    // The side table is read only for a file whose size is known and which is not yet complete;
    // otherwise the table stays empty.
    if (header.totalSize > 0 && header.storedOffset < header.totalSize)
        table = CSideTable::Read(SideTablePath(m_directory, m_fileId), m_fileId, header.totalSize);

    // The new state is built without the lock and swapped in all at once under it.
    std::lock_guard lock(m_lock);
    m_header = std::move(header);
    m_sessions = std::move(content.sessions);
    m_skippedSessions = content.skippedSessions;
    // The last loaded entry becomes this record's own session, the one SaveLocked updates.
    m_ownSession = m_sessions.empty() ? 0 : m_sessions.size() - 1;
    // An empty optional from Read leaves an empty table.
    m_sideTable = table.value_or(CSideTable());
    m_sideTableDirty = false;
    return kind;
}

std::size_t SMetaRecord::AppendSessionLocked(const QString& url, std::int64_t offset)
{
    SMetaSessionEntry entry;
    entry.fileId = m_fileId;
    // A new entry starts and ends at the same time and offset, and its URL is cut to fit the text
    // field.
    entry.startTime = entry.lastTime = now();
    entry.startOffset = entry.lastOffset = offset;
    entry.status = MetaStatusProgress;
    entry.url = url.left(MetaTextCharacters - 1);
    m_sessions.push_back(std::move(entry));
    return m_sessions.size() - 1;
}

void SMetaRecord::AddSession(const QString& url, std::int64_t offset)
{
    std::lock_guard lock(m_lock);
    // The entry is added in memory only and reaches disk with the next save; it also becomes the
    // record's own session.
    m_ownSession = AppendSessionLocked(url, offset);
}

// A range session is written at once and does not become the own session. The number returned
// counts skipped entries too, so it is the entry's index in the file.
int SMetaRecord::AddRangeSession(const QString& url, std::int64_t offset)
{
    std::lock_guard lock(m_lock);
    const std::size_t index = AppendSessionLocked(url, offset);
    WriteEntryLocked(index);
    return int(m_skippedSessions + std::int64_t(index));
}

void SMetaRecord::SetRangeSession(int session, std::int64_t offset, std::int32_t status)
{
    std::lock_guard lock(m_lock);
    // With 5 skipped entries, session 7 is index 2 in memory. An index out of range, or the own
    // session, is ignored.
    const std::int64_t index = session - m_skippedSessions;
    if (index < 0 || index >= std::int64_t(m_sessions.size()) || std::size_t(index) == m_ownSession)
        return;  // the record started over meanwhile
    SMetaSessionEntry& entry = m_sessions[std::size_t(index)];
    // The offset only ever moves forward.
    entry.lastOffset = std::max(entry.lastOffset, offset);
    entry.lastTime = now();
    entry.status = status;
    WriteEntryLocked(std::size_t(index));
}

bool SMetaRecord::WriteEntryLocked(std::size_t index, platform::CLocalFile* open)
{
    std::unique_ptr<platform::CLocalFile> opened;
    // Without a file from the caller, the record file is opened, or created, just for this one
    // write.
    if (!open) {
        opened = platform::CLocalFile::Open(m_metaPath, platform::CLocalFile::Mode::OpenAlways);
        if (!opened)
            return false;
        open = opened.get();
    }
    const QByteArray entry = EncodeMetaEntry(m_sessions[index]);
    // Entry i sits at MetaHeaderSize + i * MetaEntrySize, counting skipped entries. For example,
    // with 5 skipped, index 2 is written in slot 7.
    const std::int64_t offset = MetaHeaderSize + (m_skippedSessions + std::int64_t(index)) * MetaEntrySize;
    return open->WriteAt(offset, entry.constData(), entry.size()) == entry.size();
}

void SMetaRecord::SetProgress(std::int64_t offset, const Md5State* md5State, std::int32_t status)
{
    std::lock_guard lock(m_lock);
    // The header is updated in memory and saved straight away, together with the own session.
    // SaveLocked writes nothing while there is no session.
    m_header.storedOffset = offset;
    if (md5State)
        m_header.md5State = *md5State;
    m_header.status = status;
    SaveLocked();
}

void SMetaRecord::SetTotal(std::int64_t totalSize)
{
    std::lock_guard lock(m_lock);
    // SetTotal, SetStoredOffset and SetTemporaryPath change memory only; their values reach disk
    // with the next SetProgress or Save.
    m_header.totalSize = totalSize;
}

void SMetaRecord::SetStoredOffset(std::int64_t offset)
{
    std::lock_guard lock(m_lock);
    m_header.storedOffset = offset;
}

void SMetaRecord::SetTemporaryPath(const QString& path)
{
    std::lock_guard lock(m_lock);
    m_header.temporaryPath = path;
}

bool SMetaRecord::SetUnpacked()
{
    std::lock_guard lock(m_lock);
    // Only a complete, non-empty file can be marked unpacked.
    if (m_header.totalSize <= 0 || m_header.storedOffset != m_header.totalSize)
        return false;
    SMetaHeader unpacked = m_header;
    unpacked.status = MetaStatusUnpacked;
    unpacked.temporaryPath.clear();
    // Only the header is rewritten, and only in a file that already exists. Memory is updated only
    // after the write succeeds, so a failed write leaves both unchanged.
    auto file = platform::CLocalFile::Open(m_metaPath, platform::CLocalFile::Mode::OpenExisting);
    const QByteArray header = EncodeMetaHeader(unpacked);
    if (!file || file->WriteAt(0, header.constData(), header.size()) != header.size())
        return false;
    m_header = std::move(unpacked);
    return true;
}

bool SMetaRecord::Save()
{
    std::lock_guard lock(m_lock);
    return SaveLocked();
}

std::optional<SSourceValidators> SMetaRecord::SourceValidators(const QString& url) const
{
    std::lock_guard lock(m_lock);
    return m_sideTable.SourceOf(url);
}

std::vector<SSourceValidators> SMetaRecord::Sources() const
{
    std::lock_guard lock(m_lock);
    return m_sideTable.Sources();
}

bool SMetaRecord::TakeUnconfirmedRestart()
{
    std::lock_guard lock(m_lock);
    // True on the first call for this record and false on every later one.
    return !std::exchange(m_unconfirmedRestartTaken, true);
}

void SMetaRecord::SetSourceValidators(const SSourceValidators& validators, bool onlySource)
{
    std::lock_guard lock(m_lock);
    // onlySource drops every earlier source and range before this one is set, even when validators
    // is empty.
    if (onlySource)
        m_sideTable.Clear();
    if (!validators.IsEmpty() || onlySource) {
        // Without validators, still the source the data on disk came from.
        m_sideTable.SetSource(validators);
        m_sideTableDirty = true;
    }
    // The table goes to disk only once some bytes are stored; until then it stays dirty in memory.
    if (m_header.storedOffset > 0)
        SyncSideTableLocked();
}

std::vector<SSideRange> SMetaRecord::Ranges() const
{
    std::lock_guard lock(m_lock);
    return m_sideTable.Ranges();
}

void SMetaRecord::SetRange(const SSideRange& range)
{
    std::lock_guard lock(m_lock);
    m_sideTable.SetRange(range);
    m_sideTableDirty = true;
    SyncSideTableLocked();  // ranges count even before the prefix does
}

void SMetaRecord::SetRangeReached(std::int64_t begin, std::int64_t reached)
{
    std::lock_guard lock(m_lock);
    m_sideTable.SetReached(begin, reached);
    m_sideTableDirty = true;
    SyncSideTableLocked();
}

void SMetaRecord::SplitRange(std::int64_t begin, std::int64_t at, std::int64_t end)
{
    std::lock_guard lock(m_lock);
    m_sideTable.Split(begin, at, end);
    m_sideTableDirty = true;
    SyncSideTableLocked();
}

void SMetaRecord::ClearRanges()
{
    std::lock_guard lock(m_lock);
    // There is no write when there are no ranges to clear.
    if (m_sideTable.Ranges().empty())
        return;
    m_sideTable.ClearRanges();
    m_sideTableDirty = true;
    SyncSideTableLocked();
}

void SMetaRecord::SyncSideTableLocked()
{
    const QString path = SideTablePath(m_directory, m_fileId);
    // Once the file is complete, the side table file is removed if it may exist, and the table is
    // emptied.
    if (m_header.totalSize > 0 && m_header.storedOffset == m_header.totalSize) {
        // A complete file is judged by its digest; nothing resumes it.
        if (m_sideTableDirty || !m_sideTable.IsEmpty())
            CSideTable::Remove(path);
        m_sideTable.Clear();
        m_sideTableDirty = false;
        return;
    }
    // Nothing is written when the table is unchanged or the total size is still unknown.
    if (!m_sideTableDirty || m_header.totalSize <= 0)
        return;
    if (m_sideTable.IsEmpty())
        CSideTable::Remove(path);
    else if (!m_sideTable.Write(path, m_fileId, m_header.totalSize))
        return;  // tried again with the next save
    m_sideTableDirty = false;
}

bool SMetaRecord::SaveLocked()
{
    // With no session there is no own entry to write, so nothing is saved and the call reports
    // success.
    if (m_sessions.empty())
        return true;
    // Validators first: the record never claims bytes whose source's
    // validators are not on disk yet.
    SyncSideTableLocked();
    SMetaSessionEntry& own = m_sessions[m_ownSession];
    // The own entry copies the header's offset, time and status before both are written.
    own.lastOffset = m_header.storedOffset;
    own.lastTime = now();
    // Sessions report what the transfers did; unpacking is no transfer.
    if (m_header.status != MetaStatusUnpacked)
        own.status = m_header.status;
    auto file = platform::CLocalFile::Open(m_metaPath, platform::CLocalFile::Mode::OpenAlways);
    if (!file)
        return false;
    // Entry before header: a header never describes an entry not yet written.
    if (!WriteEntryLocked(m_ownSession, file.get()))
        return false;
    const QByteArray header = EncodeMetaHeader(m_header);
    return file->WriteAt(0, header.constData(), header.size()) == header.size();
}

void SMetaRecord::Reset()
{
    std::lock_guard lock(m_lock);
    // The temporary file is deleted only when it is this directory's own temporary file, never
    // whatever other path the header holds.
    if (IsOwnTemporaryFile(m_header.temporaryPath, m_directory))
        QFile::remove(m_header.temporaryPath);
    // With m_live false, the store inspects the record file on disk before it trusts this record
    // again.
    m_live = false;
    m_sessions.clear();
    m_skippedSessions = 0;
    m_ownSession = 0;
    m_header.storedOffset = 0;
    m_header.totalSize = 0;
    m_header.status = MetaStatusReset;
    m_header.md5State.fill(0);
    m_sideTable.Clear();
    m_sideTableDirty = false;
    CSideTable::Remove(SideTablePath(m_directory, m_fileId));
    // The record file itself is removed last.
    QFile::remove(m_metaPath);
}

SMetaHeader SMetaRecord::Header() const
{
    std::lock_guard lock(m_lock);
    return m_header;
}

std::int64_t SMetaRecord::TotalSize() const
{
    std::lock_guard lock(m_lock);
    return m_header.totalSize;
}

std::int64_t SMetaRecord::StoredOffset() const
{
    std::lock_guard lock(m_lock);
    return m_header.storedOffset;
}

std::int32_t SMetaRecord::Status() const
{
    std::lock_guard lock(m_lock);
    return m_header.status;
}

Md5State SMetaRecord::StoredMd5State() const
{
    std::lock_guard lock(m_lock);
    return m_header.md5State;
}

QString SMetaRecord::TemporaryPath() const
{
    std::lock_guard lock(m_lock);
    return m_header.temporaryPath;
}

bool SMetaRecord::IsLive() const
{
    std::lock_guard lock(m_lock);
    return m_live;
}

bool SMetaRecord::IsComplete() const
{
    std::lock_guard lock(m_lock);
    // Complete means non-empty and fully stored.
    return m_header.totalSize > 0 && m_header.storedOffset == m_header.totalSize;
}

bool SMetaRecord::IsUnpacked() const
{
    std::lock_guard lock(m_lock);
    return m_header.status == MetaStatusUnpacked;
}

std::vector<SMetaSessionEntry> SMetaRecord::Sessions() const
{
    std::lock_guard lock(m_lock);
    // Returns a copy made under the lock.
    return m_sessions;
}

int SMetaRecord::SessionCount() const
{
    std::lock_guard lock(m_lock);
    return int(m_sessions.size());
}

void CMetaRecordStore::ScanLocked(const QString& directory)
{
    const QString normalized = core::WithTrailingSeparator(directory);
    // Only plain files are listed here, unlike ForeignRecordFileNames.
    const QStringList names =
        QDir(normalized).entryList({QStringLiteral("meta*.dat")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const int id = RecordIdOfName(name);
        // Names not in record form, and records already held, are skipped. Repeated scans
        // therefore keep existing objects and the pointers handed out to them.
        if (id == 0 || FindLocked(normalized, id))
            continue;
        auto record = std::make_unique<SMetaRecord>(normalized, id);
        bool read = false;
        // Only files that load as records are kept; foreign and missing ones get no record.
        if (record->LoadChecked(read) == RecordFileKind::Record)
            m_records.push_back(std::move(record));
    }
}

bool CMetaRecordStore::IsForeignLocked(const QString& directory, int fileId) const
{
    const SMetaRecord* record = FindLocked(directory, fileId);
    // A live record in memory is never foreign; otherwise the file on disk decides.
    return !(record && record->IsLive()) && InspectRecordFile(directory, fileId) == RecordFileKind::Foreign;
}

SMetaRecord* CMetaRecordStore::FindLocked(const QString& directory, int fileId) const
{
    const QString normalized = core::WithTrailingSeparator(directory);
    for (const auto& record : m_records)
        if (record->FileId() == fileId && record->Directory() == normalized)
            return record.get();
    return nullptr;
}

void CMetaRecordStore::Scan(const QString& directory)
{
    std::lock_guard lock(m_lock);
    ScanLocked(directory);
}

SMetaRecord* CMetaRecordStore::Find(const QString& directory, int fileId) const
{
    std::lock_guard lock(m_lock);
    return FindLocked(directory, fileId);
}

SMetaRecord* CMetaRecordStore::GetOrCreate(const QString& directory, int fileId)
{
    std::lock_guard lock(m_lock);
    ScanLocked(directory);
    if (SMetaRecord* record = FindLocked(directory, fileId)) {
        // A record reset meanwhile has no file; whatever took its name since is not the engine's.
        if (!record->IsLive() && InspectRecordFile(directory, fileId) == RecordFileKind::Foreign)
            return nullptr;
        return record;
    }
    auto record = std::make_unique<SMetaRecord>(directory, fileId);
    bool read = false;
    // A record whose file is missing or empty is still created. Only a foreign file refuses one.
    if (record->LoadChecked(read) == RecordFileKind::Foreign)
        return nullptr;
    m_records.push_back(std::move(record));
    return m_records.back().get();
}

bool CMetaRecordStore::IsForeign(const QString& directory, int fileId) const
{
    std::lock_guard lock(m_lock);
    return IsForeignLocked(directory, fileId);
}

QStringList CMetaRecordStore::ForeignFiles(const QString& directory) const
{
    const QString normalized = core::WithTrailingSeparator(directory);
    // The directory listing runs before the lock is taken, and the lock guards only the
    // live-record filter.
    QStringList foreign = ForeignRecordFileNames(normalized);
    std::lock_guard lock(m_lock);
    foreign.removeIf([&](const QString& name) {
        // A name that is foreign on disk is dropped from the list when a live record in memory
        // owns it.
        const SMetaRecord* record = FindLocked(normalized, RecordIdOfName(name));
        return record && record->IsLive();
    });
    return foreign;
}

std::vector<SMetaRecord*> CMetaRecordStore::RecordsOf(const QString& directory)
{
    std::lock_guard lock(m_lock);
    ScanLocked(directory);
    const QString normalized = core::WithTrailingSeparator(directory);
    std::vector<SMetaRecord*> result;
    for (const auto& record : m_records)
        if (record->Directory() == normalized)
            result.push_back(record.get());
    return result;
}

int CMetaRecordStore::CountLive(const QString& directory)
{
    int count = 0;
    // RecordsOf takes and releases the store's lock, so each IsLive call afterwards locks only its
    // own record.
    for (SMetaRecord* record : RecordsOf(directory))
        count += record->IsLive() ? 1 : 0;
    return count;
}

void CMetaRecordStore::DeleteDirectoryRecords(const QString& directory)
{
    std::lock_guard lock(m_lock);
    ScanLocked(directory);
    const QString normalized = core::WithTrailingSeparator(directory);
    // Walking backwards keeps the iterator valid across erase. Each matching record is reset,
    // which deletes its files, before it is destroyed.
    for (auto it = m_records.end(); it != m_records.begin();) {
        --it;
        if ((*it)->Directory() == normalized) {
            (*it)->Reset();
            it = m_records.erase(it);
        }
    }
}

void CMetaRecordStore::Clear()
{
    std::lock_guard lock(m_lock);
    // Records are destroyed without Reset, so their files stay on disk, and any pointer from Find,
    // GetOrCreate or RecordsOf becomes invalid.
    m_records.clear();
}

} // namespace dlm::engine
