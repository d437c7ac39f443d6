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
    const QByteArray bytes = core::ToUtf16Le(text.left(MetaTextCharacters - 1));
    std::memcpy(p, bytes.constData(), std::size_t(bytes.size()));
}

QString getText(const char* p)
{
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


// The id in a name "meta<digits>...": 0 when there are no digits or too many.
int idFromMetaName(const QString& name)
{
    std::int64_t id = 0;
    for (qsizetype i = 4; i < name.size() && name.at(i).isDigit(); ++i) {
        id = id * 10 + name.at(i).digitValue();
        if (id > 0x7fffffff)
            return 0;
    }
    return int(id);
}

} // namespace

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
    return core::WithTrailingSeparator(directory)
        + QStringLiteral("meta%1.dat").arg(fileId, 3, 10, QLatin1Char('0'));
}

bool IsTemporaryFileName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^dwl[0-9A-Fa-f]{1,4}\\.tmp$"));
    return form.match(name).hasMatch();
}

bool IsReservedFileName(const QString& name)
{
    const auto framed = [&name](QLatin1String prefix, QLatin1String suffix) {
        return name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix, Qt::CaseInsensitive)
            && name.endsWith(suffix, Qt::CaseInsensitive);
    };
    return framed(QLatin1String("meta"), QLatin1String(".dat")) || framed(QLatin1String("dwl"), QLatin1String(".tmp"));
}

std::unique_ptr<platform::CLocalFile> CreateTemporaryFile(const QString& directory, QString& path)
{
    const QString folder = core::WithTrailingSeparator(directory);
    const quint32 start = QRandomGenerator::global()->bounded(0x10000u);
    for (quint32 i = 0; i < 0x10000u; ++i) {
        const quint32 number = (start + i) & 0xffffu;
        if (number == 0)
            continue;
        const QString candidate = folder + QStringLiteral("dwl")
            + QString::number(number, 16).toUpper().rightJustified(4, QLatin1Char('0')) + QStringLiteral(".tmp");
        if (auto file = platform::CLocalFile::CreateNew(candidate)) {
            path = candidate;
            return file;
        }
        if (errno != EEXIST)
            break;  // the directory does not take new files
    }
    path.clear();
    return nullptr;
}

bool IsOwnTemporaryFile(const QString& path, const QString& directory)
{
    const QFileInfo file(path);
    return file.isAbsolute() && IsTemporaryFileName(file.fileName())
        && QDir::cleanPath(file.path()) == QDir::cleanPath(directory) && !file.isSymLink() && file.isFile();
}

SMetaRecord::SMetaRecord(const QString& directory, int fileId)
    : m_directory(core::WithTrailingSeparator(directory))
    , m_fileId(fileId)
    , m_metaPath(MetaFilePath(directory, fileId))
{
    m_header.fileId = fileId;
}

bool SMetaRecord::Load()
{
    QFile file(m_metaPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size <= MetaHeaderSize)
        return false;
    const QByteArray headerBytes = file.read(MetaHeaderSize);
    if (headerBytes.size() != MetaHeaderSize)
        return false;
    SMetaHeader header = DecodeMetaHeader(headerBytes.constData());
    // Only the last entries: the file is outside input and may be huge.
    const qint64 entries = (size - MetaHeaderSize) / MetaEntrySize;
    const qint64 skipped = std::max<qint64>(0, entries - MaxLoadedSessions);
    std::vector<SMetaSessionEntry> sessions;
    if (file.seek(MetaHeaderSize + skipped * MetaEntrySize)) {
        for (qint64 n = entries - skipped; n > 0; --n) {
            const QByteArray entryBytes = file.read(MetaEntrySize);
            if (entryBytes.size() != MetaEntrySize)
                break;
            sessions.push_back(DecodeMetaEntry(entryBytes.constData()));
        }
    }

    // Keep only what can be trusted.
    header.fileId = m_fileId;
    if (header.totalSize < 0)
        header.totalSize = 0;
    if (header.storedOffset < 0 || header.totalSize == 0 || header.storedOffset > header.totalSize)
        header.storedOffset = 0;  // an offset needs a known total it lies within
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

    std::lock_guard lock(m_lock);
    m_header = std::move(header);
    m_sessions = std::move(sessions);
    m_skippedSessions = skipped;
    return true;
}

void SMetaRecord::AddSession(const QString& url, std::int64_t offset)
{
    std::lock_guard lock(m_lock);
    SMetaSessionEntry entry;
    entry.fileId = m_fileId;
    entry.startTime = entry.lastTime = now();
    entry.startOffset = entry.lastOffset = offset;
    entry.status = MetaStatusProgress;
    entry.url = url.left(MetaTextCharacters - 1);
    m_sessions.push_back(std::move(entry));
}

void SMetaRecord::SetProgress(std::int64_t offset, const Md5State* md5State, std::int32_t status)
{
    std::lock_guard lock(m_lock);
    m_header.storedOffset = offset;
    if (md5State)
        m_header.md5State = *md5State;
    m_header.status = status;
    SaveLocked();
}

void SMetaRecord::SetTotal(std::int64_t totalSize)
{
    std::lock_guard lock(m_lock);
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

bool SMetaRecord::Save()
{
    std::lock_guard lock(m_lock);
    return SaveLocked();
}

bool SMetaRecord::SaveLocked()
{
    if (m_sessions.empty())
        return true;
    SMetaSessionEntry& last = m_sessions.back();
    last.lastOffset = m_header.storedOffset;
    last.lastTime = now();
    last.status = m_header.status;
    auto file = platform::CLocalFile::Open(m_metaPath, platform::CLocalFile::Mode::OpenAlways);
    if (!file)
        return false;
    // Entry before header: a header never describes an entry not yet written.
    const QByteArray entry = EncodeMetaEntry(last);
    const std::int64_t entryOffset =
        MetaHeaderSize + (m_skippedSessions + std::int64_t(m_sessions.size()) - 1) * MetaEntrySize;
    if (file->WriteAt(entryOffset, entry.constData(), entry.size()) != entry.size())
        return false;
    const QByteArray header = EncodeMetaHeader(m_header);
    return file->WriteAt(0, header.constData(), header.size()) == header.size();
}

void SMetaRecord::Reset()
{
    std::lock_guard lock(m_lock);
    if (IsOwnTemporaryFile(m_header.temporaryPath, m_directory))
        QFile::remove(m_header.temporaryPath);
    m_live = false;
    m_sessions.clear();
    m_skippedSessions = 0;
    m_header.storedOffset = 0;
    m_header.totalSize = 0;
    m_header.status = MetaStatusReset;
    m_header.md5State.fill(0);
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
    return m_header.totalSize > 0 && m_header.storedOffset == m_header.totalSize;
}

std::vector<SMetaSessionEntry> SMetaRecord::Sessions() const
{
    std::lock_guard lock(m_lock);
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
    const QStringList names =
        QDir(normalized).entryList({QStringLiteral("meta*.dat")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        const int id = idFromMetaName(name);
        if (id == 0 || FindLocked(normalized, id))
            continue;
        auto record = std::make_unique<SMetaRecord>(normalized, id);
        record->Load();
        m_records.push_back(std::move(record));
    }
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
    if (SMetaRecord* record = FindLocked(directory, fileId))
        return record;
    auto record = std::make_unique<SMetaRecord>(directory, fileId);
    record->Load();
    m_records.push_back(std::move(record));
    return m_records.back().get();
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
    for (SMetaRecord* record : RecordsOf(directory))
        count += record->IsLive() ? 1 : 0;
    return count;
}

void CMetaRecordStore::DeleteDirectoryRecords(const QString& directory)
{
    std::lock_guard lock(m_lock);
    ScanLocked(directory);
    const QString normalized = core::WithTrailingSeparator(directory);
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
    m_records.clear();
}

} // namespace dlm::engine
