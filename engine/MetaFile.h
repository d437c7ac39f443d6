// Resume records: one meta file per file id in the target directory, holding
// how much of the file is on disk, the MD5 state after exactly those bytes,
// the temporary file that receives the data and a log of transfer sessions.
//
// File layout (little-endian): a 2176-byte header followed by 2096-byte
// session entries; paths and URLs are UTF-16LE, NUL-terminated.
#pragma once

#include "engine/Md5.h"
#include "engine/SideTable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace dlm::platform {
class CLocalFile;
}

namespace dlm::engine {

inline constexpr int MetaHeaderSize = 2176;
inline constexpr int MetaEntrySize = 2096;
inline constexpr int MetaTextCharacters = 1024;  // 1023 characters + NUL

// Status of the last save, as stored.
enum MetaStatus : std::int32_t {
    MetaStatusReset = 0,
    MetaStatusProgress = 1,
    // The file was an archive that has been unpacked and deleted: complete
    // (stored offset = total size), no temporary file. Only headers carry it.
    MetaStatusUnpacked = 20,
    MetaStatusRequestFailed = 31,
    MetaStatusTransferFailed = 32,
};

struct SMetaHeader {
    std::int32_t fileId = 0;
    std::int64_t totalSize = 0;     // 0 = not known yet
    std::int64_t storedOffset = 0;  // bytes on disk covered by md5State
    std::int32_t status = MetaStatusReset;
    Md5State md5State{};
    QString temporaryPath;
};

struct SMetaSessionEntry {
    std::int32_t fileId = 0;
    std::int64_t startTime = 0;  // seconds since 1970 UTC
    std::int64_t lastTime = 0;
    std::int64_t startOffset = 0;
    std::int64_t lastOffset = 0;
    std::int32_t status = MetaStatusProgress;
    QString url;
};

// The byte layout, exposed for tests and tools. Decoding never fails on
// content: texts end at the first NUL or after 1023 characters.
QByteArray EncodeMetaHeader(const SMetaHeader& header);
SMetaHeader DecodeMetaHeader(const char* bytes);  // MetaHeaderSize bytes
QByteArray EncodeMetaEntry(const SMetaSessionEntry& entry);
SMetaSessionEntry DecodeMetaEntry(const char* bytes);  // MetaEntrySize bytes

// "<dir>meta%03d.dat"; `directory` gets a trailing '/' when it lacks one.
QString MetaFilePath(const QString& directory, int fileId);
// The file id whose record has exactly this name ("meta007.dat" -> 7), or 0
// for any other name, including ids of 0 and other spellings of an id
// ("meta7.dat", "meta0007.dat", "META007.DAT"), which are no record's name.
int RecordIdOfName(const QString& name);

// What the file at a record's name holds.
enum class RecordFileKind {
    Missing,  // nothing has the name
    Record,   // one of the engine's records, perhaps cut short by a kill while it was written
    Foreign,  // anything else: never loaded, written, counted or deleted
};
// Reads the file at MetaFilePath(directory, fileId) without following a
// link. It is a record only when it can be exactly what SMetaRecord writes,
// a kill while it wrote included: empty (created, nothing written yet), or
// a header that is all zero (not written yet) or well-formed for this file
// id, followed by session entries of this file id; the last one may be cut
// short, others may be zero-filled holes of sessions never saved.
// Well-formed means: 0 <= stored offset <= total size, a known status, a
// temporary path that is empty or names an engine temporary file
// ("<dir>/dwl*.tmp"), NUL-terminated texts and zero filler bytes. Only the
// header and the entries SMetaRecord::Load reads are inspected.
RecordFileKind InspectRecordFile(const QString& directory, int fileId);
// The names of the files in `directory` named like records (RecordIdOfName)
// that are not records, sorted.
QStringList ForeignRecordFileNames(const QString& directory);
// "dwl" followed by one to four hexadecimal digits and ".tmp": the names the
// engine gives its temporary files.
bool IsTemporaryFileName(const QString& name);
// Whether a file name has the form of the engine's own files in a target
// folder, resume records ("meta*.dat"), their side tables ("meta*.seg") or
// temporary files ("dwl*.tmp"), in
// any letter case. A downloaded file of such a name would be taken for one.
bool IsReservedFileName(const QString& name);
// Whether `path` is a regular file (not a link) directly in `directory`
// whose name has the temporary-file form.
bool IsOwnTemporaryFile(const QString& path, const QString& directory);
// A new, empty temporary file of that form in the directory, created without
// following or replacing anything of its name; null when none can be made.
std::unique_ptr<platform::CLocalFile> CreateTemporaryFile(const QString& directory, QString& path);

// One file's resume record. Every member is safe to call from any thread;
// the transfer thread and the batch thread take turns writing it.
class SMetaRecord {
public:
    SMetaRecord(const QString& directory, int fileId);
    SMetaRecord(const SMetaRecord&) = delete;
    SMetaRecord& operator=(const SMetaRecord&) = delete;

    const QString& Directory() const { return m_directory; }  // ends in '/'
    int FileId() const { return m_fileId; }
    const QString& MetaPath() const { return m_metaPath; }

    // Reads the meta file when it is a record (see InspectRecordFile) larger
    // than the header; the in-memory state is otherwise left empty. Only the
    // header and the last MaxLoadedSessions entries are read, so a huge file
    // costs no more than a normal one. What cannot be trusted is mended: an
    // unfinished record whose digest state does not cover exactly its stored
    // offset restarts at 0, and a record whose temporary path is not one of
    // the engine's own temporary files in the directory (see
    // IsOwnTemporaryFile) starts over. True when a file was read.
    bool Load();
    static constexpr int MaxLoadedSessions = 64;

    // Appends the transfer's own session entry in memory (status 1, both
    // times now); saves update it.
    void AddSession(const QString& url, std::int64_t offset);
    // A session of one connection of a split download, written at once, so
    // the history lists every source that served the file. Returns its
    // number for SetRangeSession, which records how far it got.
    int AddRangeSession(const QString& url, std::int64_t offset);
    void SetRangeSession(int session, std::int64_t offset, std::int32_t status);
    // Stores offset, the MD5 state when given and the status, then saves.
    void SetProgress(std::int64_t offset, const Md5State* md5State, std::int32_t status);
    void SetTotal(std::int64_t totalSize);
    void SetStoredOffset(std::int64_t offset);  // in memory; Save() writes it
    void SetTemporaryPath(const QString& path);
    // Marks the complete record of an unpacked archive: status
    // MetaStatusUnpacked, stored offset = total size, no temporary path.
    // Writes the header only, so the sessions keep what the transfers
    // reported. False when the record is not complete or cannot be written.
    bool SetUnpacked();
    // Writes the header and the last session entry (entry first, header
    // last). Nothing without a session entry. False when the file cannot be
    // written (the transfer goes on).
    bool Save();
    // Deletes the temporary file (when its path contains ".tmp") and the meta
    // file, and empties the record; the temporary path stays in memory.
    void Reset();

    SMetaHeader Header() const;
    std::int64_t TotalSize() const;
    std::int64_t StoredOffset() const;
    std::int32_t Status() const;
    Md5State StoredMd5State() const;
    QString TemporaryPath() const;
    bool IsLive() const;
    // Total known and stored offset equal to it.
    bool IsComplete() const;
    // Status MetaStatusUnpacked (complete, the data is gone).
    bool IsUnpacked() const;
    // What `url` answered when it served bytes of this record's data; none
    // for a source that has not (or a record from before side tables).
    std::optional<SSourceValidators> SourceValidators(const QString& url) const;
    // Every source that served bytes of this record's data, the one the
    // data started from first.
    std::vector<SSourceValidators> Sources() const;
    // Keeps what a source answered. With `onlySource` the data on disk
    // starts over with this answer, so every other source's validators are
    // forgotten and this source is kept even without any, as the one the
    // data came from. Written to the side table before the record next
    // claims bytes, at once when it already does.
    void SetSourceValidators(const SSourceValidators& validators, bool onlySource);
    // True the first time only: a resume whose answer confirms no version
    // starts over once per record in memory (once per run of the program),
    // so a server that never confirms one cannot keep the file at its start.
    bool TakeUnconfirmedRestart();
    // Ranges of a split download on disk beyond the stored offset. Setting
    // one writes the side table at once: the caller has flushed the bytes.
    std::vector<SSideRange> Ranges() const;
    void SetRange(const SSideRange& range);
    // See CSideTable::SetReached and CSideTable::Split; written at once too.
    void SetRangeReached(std::int64_t begin, std::int64_t reached);
    void SplitRange(std::int64_t begin, std::int64_t at, std::int64_t end);
    void ClearRanges();
    std::vector<SMetaSessionEntry> Sessions() const;
    int SessionCount() const;

private:
    friend class CMetaRecordStore;
    // Load, telling what the file is; `read` as Load's result.
    RecordFileKind LoadChecked(bool& read);
    bool SaveLocked();
    // A new session entry (status 1, both times now) in memory; its index.
    std::size_t AppendSessionLocked(const QString& url, std::int64_t offset);
    // Writes the session entry at `index` of m_sessions, through `open` or
    // the meta file opened for it; the caller holds m_lock.
    bool WriteEntryLocked(std::size_t index, platform::CLocalFile* open = nullptr);

    const QString m_directory;
    const int m_fileId;
    const QString m_metaPath;
    mutable std::mutex m_lock;
    SMetaHeader m_header;
    bool m_live = true;
    std::vector<SMetaSessionEntry> m_sessions;
    std::size_t m_ownSession = 0;  // the entry saves update: the transfer's own
    // Entries of the file before the first one in m_sessions (not loaded).
    std::int64_t m_skippedSessions = 0;
    CSideTable m_sideTable;
    bool m_sideTableDirty = false;
    bool m_unconfirmedRestartTaken = false;
    // Writes a changed side table while the record claims bytes and drops
    // it once the record is complete; the caller holds m_lock.
    void SyncSideTableLocked();
};

// The engine's list of records, at most one per (directory, file id).
// Records live until removed or until the store is destroyed, so pointers
// handed out stay valid meanwhile. Thread-safe. Files named like records
// that are not (RecordFileKind::Foreign) never get one.
class CMetaRecordStore {
public:
    // Creates and loads a record for every file named like a record
    // (RecordIdOfName) in the directory that has none yet and is a record.
    void Scan(const QString& directory);
    SMetaRecord* Find(const QString& directory, int fileId) const;
    // Scan, then Find; creates, loads and adds an empty record when missing.
    // Null when the file at the record's name is foreign.
    SMetaRecord* GetOrCreate(const QString& directory, int fileId);
    // Whether the file at the record's name is foreign; never for a file
    // the store holds a live record of.
    bool IsForeign(const QString& directory, int fileId) const;
    // ForeignRecordFileNames, leaving out the files of live records (whose
    // writes are under way).
    QStringList ForeignFiles(const QString& directory) const;
    // Scan, then the records of the directory, in list order.
    std::vector<SMetaRecord*> RecordsOf(const QString& directory);
    // Scan, then the number of live records of the directory.
    int CountLive(const QString& directory);
    // Scan, then reset, free and remove every record of the directory.
    void DeleteDirectoryRecords(const QString& directory);
    // Frees every record (meta files stay on disk).
    void Clear();

private:
    void ScanLocked(const QString& directory);
    SMetaRecord* FindLocked(const QString& directory, int fileId) const;
    bool IsForeignLocked(const QString& directory, int fileId) const;

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<SMetaRecord>> m_records;
};

} // namespace dlm::engine
