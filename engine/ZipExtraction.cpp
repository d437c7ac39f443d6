/*
 * Unpacks a ZIP archive with libzip into a folder in two passes. collectEntries first reads the
 * whole directory and refuses the archive if any name climbs out, any link target leaves the
 * folder, any entry lies below a link of the archive, or a top-level name is protected. Only then
 * are the entries created, in archive order, through platform::ExtractionTarget. A file that fails
 * partway is removed, the run stops at that entry, and on success the paths of the files that
 * remain are returned. CZipExtractionJob runs one extraction on a worker thread: its state, abort
 * flag and byte counts are atomics that other threads poll, while the error text and file list are
 * guarded by m_resultLock.
 */
#include "engine/ZipExtraction.h"

#include "engine/MetaFile.h"
#include "platform/ExtractionTargetPosix.h"
#include "platform/LocalFile.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <memory>
#include <vector>

#include <zip.h>

namespace dlm::engine {
namespace {

// File type bits of a Unix mode as ZIP archives store it.
constexpr unsigned TypeMask = 0170000;
constexpr unsigned TypeSymlink = 0120000;
constexpr unsigned TypeDirectory = 0040000;
// A link entry larger than this is refused as leaving the folder, because its target is never
// read.
constexpr std::int64_t LongestLinkTarget = 4096;
// One buffer of this size is allocated per extraction and reused for every file entry.
constexpr std::size_t CopyBlock = 256 * 1024;

struct ZipArchiveCloser {
    // The archive is only read, so it is closed with zip_discard, which writes nothing back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

enum class EntryKind { File, Directory, Symlink };

// One archive entry as checked by collectEntries: `parts` is its name split by SafeEntryParts, and
// for a link, `linkTarget` holds the rewritten target rather than the stored one.
struct Entry {
    zip_uint64_t index = 0;
    QByteArray name;
    QList<QByteArray> parts;
    EntryKind kind = EntryKind::File;
    std::optional<unsigned> permissions;  // only for archives made on Unix
    QByteArray linkTarget;
    std::int64_t size = 0;
};

// Joins the first `count` parts: for [a, b, c] with count 2 the result is "a/b". It serves both
// for whole names and for their parent prefixes.
QByteArray joined(const QList<QByteArray>& parts, qsizetype count)
{
    QByteArray path;
    for (qsizetype i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += parts[i];
    }
    return path;
}

QString archiveError(zip_t* archive)
{
    return QString::fromLocal8Bit(zip_strerror(archive));
}

// The link's target in a form that stays inside the extraction folder, or
// nothing when it climbs above it. The target is written with every ".." at
// its start: those climb through the real folders above the link, while a
// ".." after a name could climb out of whatever that name links to.
std::optional<QByteArray> InsideLinkTarget(const QList<QByteArray>& linkParts, const QByteArray& target)
{
    if (target.isEmpty() || target.startsWith('/'))
        return std::nullopt;
    // depth counts the folders above the link inside the extraction folder, so a link at a/b/l may
    // climb at most two levels.
    const qsizetype depth = linkParts.size() - 1;
    qsizetype ups = 0;
    QList<QByteArray> names;
    // Trace for link a/b/l with target "../x/../../y": the first ".." gives ups 1, "x" is pushed,
    // the next ".." pops it, the third ".." gives ups 2, and "y" is pushed, so the result is
    // "../../y". One more leading ".." would exceed depth and refuse the link.
    for (const QByteArray& part : target.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part != "..")
            names.append(part);
        else if (!names.isEmpty())
            names.removeLast();
        else if (++ups > depth)
            return std::nullopt;
    }
    QByteArray normalized;
    for (qsizetype i = 0; i < ups; ++i)
        normalized += i == 0 ? QByteArray("..") : QByteArray("/..");
    for (const QByteArray& name : names) {
        if (!normalized.isEmpty())
            normalized += '/';
        normalized += name;
    }
    // A target that cancels out completely, such as "x/..", becomes ".".
    return normalized.isEmpty() ? QByteArray(".") : normalized;
}

// Returns true only when exactly `size` bytes come back. A size of 0 reads nothing and succeeds,
// leaving an empty target that InsideLinkTarget then refuses.
bool readWhole(zip_t* archive, zip_uint64_t index, std::int64_t size, QByteArray& data)
{
    ZipFile file(zip_fopen_index(archive, index, 0));
    if (!file)
        return false;
    data.resize(size);
    const zip_int64_t read = zip_fread(file.get(), data.data(), zip_uint64_t(size));
    return read == size;
}

// Reads the directory and checks every entry before anything is written.
bool collectEntries(zip_t* archive, std::vector<Entry>& entries, QString& error)
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    QSet<QByteArray> links;
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry entry;
        entry.index = zip_uint64_t(i);
        const char* name = zip_get_name(archive, entry.index, ZIP_FL_ENC_GUESS);
        zip_stat_t stat;
        zip_stat_init(&stat);
        // A missing name or stat fails the whole archive, before anything is written.
        if (!name || zip_stat_index(archive, entry.index, 0, &stat) != 0) {
            error = archiveError(archive);
            return false;
        }
        entry.name = QByteArray(name);
        const auto parts = SafeEntryParts(entry.name);
        if (!parts) {
            error = QStringLiteral("entry leaves the folder: %1").arg(QString::fromUtf8(entry.name));
            return false;
        }
        entry.parts = *parts;
        // Without a size in the stat, the entry counts as 0 bytes, both for progress and for the
        // link length check.
        entry.size = (stat.valid & ZIP_STAT_SIZE) ? std::int64_t(stat.size) : 0;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // The mode is taken only from archives made on Unix whose upper 16 attribute bits are set.
        // In such an archive, 0100644 is a regular file with permissions 0644, and 0120777 is a
        // link.
        const bool unixMode = zip_file_get_external_attributes(archive, entry.index, 0, &system,
                                                               &attributes) == 0
            && system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0;
        const unsigned mode = unixMode ? (attributes >> 16) : 0;
        // A trailing separator marks a directory even in archives made on other systems.
        if (entry.name.endsWith('/') || entry.name.endsWith('\\')
            || (unixMode && (mode & TypeMask) == TypeDirectory)) {
            entry.kind = EntryKind::Directory;
        } else if (unixMode && (mode & TypeMask) == TypeSymlink) {
            entry.kind = EntryKind::Symlink;
            std::optional<QByteArray> inside;
            // The target must be read whole and hold no NUL byte. Any failure leaves `inside`
            // empty and refuses the archive.
            if (entry.size <= LongestLinkTarget && readWhole(archive, entry.index, entry.size, entry.linkTarget)
                && !entry.linkTarget.contains('\0'))
                inside = InsideLinkTarget(entry.parts, entry.linkTarget);
            if (!inside) {
                error = QStringLiteral("link leaves the folder: %1").arg(QString::fromUtf8(entry.name));
                return false;
            }
            entry.linkTarget = *inside;
            links.insert(joined(entry.parts, entry.parts.size()));
        } else if (unixMode) {
            entry.permissions = mode & 0777;
        }
        entries.push_back(std::move(entry));
    }
    // Nothing may be stored below a link of the same archive: writing there
    // would go wherever the link points.
    for (const Entry& entry : entries) {
        // Every proper prefix is checked: for a/l/f, both "a" and "a/l". The check runs after all
        // entries are read, so a link listed after the entries below it still counts.
        for (qsizetype prefix = 1; prefix < entry.parts.size(); ++prefix) {
            if (links.contains(joined(entry.parts, prefix))) {
                error = QStringLiteral("entry lies below a link: %1").arg(QString::fromUtf8(entry.name));
                return false;
            }
        }
    }
    return true;
}

// Why `name`, to be made directly in the folder, would replace something
// there that is not the archive's; empty when it would not.
QString protectedNameConflict(const QByteArray& name, const QStringList& protectedNames)
{
    // The name is compared with the download's own reserved names and, ignoring case, with the
    // protected list.
    const QString text = QString::fromUtf8(name);
    if (IsReservedFileName(text))
        return QStringLiteral("takes the name of the download's own files");
    if (protectedNames.contains(text, Qt::CaseInsensitive))
        return QStringLiteral("takes the name of another file of the download");
    return {};
}

// Refuses, before anything is written, what would take a protected name
// directly in the folder: the subfolder's first part when there is one,
// else the first part of every entry.
bool checkProtectedNames(const std::vector<Entry>& entries, const QList<QByteArray>& subfolder,
                         const QStringList& protectedNames, QString& error)
{
    // With a subfolder, only its first part lands directly in the folder, so entry names are not
    // checked against the protected list.
    if (!subfolder.isEmpty()) {
        const QString conflict = protectedNameConflict(subfolder.first(), protectedNames);
        if (!conflict.isEmpty())
            error = QStringLiteral("folder %1 %2").arg(QString::fromUtf8(subfolder.first()), conflict);
        return conflict.isEmpty();
    }
    for (const Entry& entry : entries) {
        const QString conflict = protectedNameConflict(entry.parts.first(), protectedNames);
        if (!conflict.isEmpty()) {
            error = QStringLiteral("entry %1 %2").arg(QString::fromUtf8(entry.name), conflict);
            return false;
        }
    }
    return true;
}

bool copyEntry(zip_file_t* file, const Entry& entry, platform::ExtractedFile& output,
               const std::atomic<bool>& abort, ExtractionProgress* progress, std::vector<char>& buffer,
               QString& error)
{
    for (;;) {
        // Checked before each block, so an abort ends even a large entry within one block.
        if (abort.load())
            return (error = QStringLiteral("aborted")), false;
        const zip_int64_t read = zip_fread(file, buffer.data(), buffer.size());
        if (read < 0) {
            // Damaged data, including a checksum mismatch at the end.
            error = QStringLiteral("%1: %2").arg(QString::fromUtf8(entry.name),
                                                 QString::fromLocal8Bit(zip_file_strerror(file)));
            return false;
        }
        // zip_fread returns 0 at the end of the entry's data.
        if (read == 0)
            break;
        if (!output.write(buffer.data(), std::size_t(read))) {
            error = QStringLiteral("cannot write %1: %2")
                        .arg(QString::fromUtf8(entry.name), platform::SystemErrorText(errno));
            return false;
        }
        // Counts uncompressed bytes, the same measure as the stat sizes summed into totalBytes.
        if (progress)
            progress->doneBytes += read;
    }
    // finish gets nullopt for entries without Unix permissions.
    if (!output.finish(entry.permissions)) {
        error = QStringLiteral("cannot finish %1: %2")
                    .arg(QString::fromUtf8(entry.name), platform::SystemErrorText(errno));
        return false;
    }
    return true;
}

// One file entry; a failed one leaves no partial file behind.
bool writeFile(zip_t* archive, const Entry& entry, platform::ExtractionTarget& target,
               const std::atomic<bool>& abort, ExtractionProgress* progress,
               std::vector<char>& buffer, QString& error)
{
    ZipFile file(zip_fopen_index(archive, entry.index, 0));
    if (!file) {
        error = QStringLiteral("%1: %2").arg(QString::fromUtf8(entry.name), archiveError(archive));
        return false;
    }
    auto output = target.createFile(entry.parts, error);
    if (!output)
        return false;
    if (copyEntry(file.get(), entry, *output, abort, progress, buffer, error))
        return true;
    // The output is released before the partial file is removed.
    output.reset();
    target.removeFile(entry.parts);
    return false;
}

} // namespace

std::optional<QList<QByteArray>> SafeEntryParts(const QByteArray& entryName)
{
    QByteArray name = entryName;
    // Backslashes count as separators, so "a\\..\\b" is refused just like "a/../b".
    name.replace('\\', '/');
    if (name.startsWith('/'))
        return std::nullopt;
    // A drive letter makes a name absolute where the archive was made.
    if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
        return std::nullopt;
    QList<QByteArray> parts;
    for (const QByteArray& part : name.split('/')) {
        // Empty parts and "." parts are dropped: "./a//b/" gives [a, b], and a name with nothing
        // left, such as ".", is refused.
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        parts.append(part);
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts;
}

bool ExtractZipArchive(const SExtractionRequest& request, const std::atomic<bool>& abort,
                       ExtractionProgress* progress, QStringList* extracted, QString& error)
{
    if (request.archivePath.isEmpty()) {
        error = QStringLiteral("no archive name");
        return false;
    }
    QList<QByteArray> subfolder;
    if (!request.subfolder.isEmpty()) {
        // The subfolder must pass the same rules as entry names, so it cannot lead out of the
        // target folder.
        const auto parts = SafeEntryParts(QFile::encodeName(request.subfolder));
        if (!parts) {
            error = QStringLiteral("folder leaves the target: %1").arg(request.subfolder);
            return false;
        }
        subfolder = *parts;
    }
    int openError = 0;
    // ZIP_CHECKCONS asks libzip for extra consistency checks of the archive when it is opened.
    ZipArchive archive(zip_open(QFile::encodeName(request.archivePath).constData(), ZIP_RDONLY | ZIP_CHECKCONS,
                                &openError));
    if (!archive) {
        zip_error_t details;
        // zip_open reports only a code, and a zip_error_t built from that code gives the text.
        zip_error_init_with_code(&details, openError);
        error = QStringLiteral("cannot open archive: %1").arg(QString::fromLocal8Bit(zip_error_strerror(&details)));
        zip_error_fini(&details);
        return false;
    }
    std::vector<Entry> entries;
    // Both checks run before the target folder is opened, so a refused archive writes nothing.
    if (!collectEntries(archive.get(), entries, error)
        || !checkProtectedNames(entries, subfolder, request.protectedNames, error))
        return false;
    if (progress) {
        std::int64_t total = 0;
        for (const Entry& entry : entries)
            total += entry.kind == EntryKind::File ? entry.size : 0;
        progress->totalBytes = total;
        progress->doneBytes = 0;
    }
    auto target = platform::ExtractionTarget::open(request.folder, error);
    // enter replaces the target with one rooted in the subfolder.
    if (target && !subfolder.isEmpty())
        target = target->enter(subfolder, error);
    if (!target)
        return false;

    // The files as they stand at the end: one written again moves to its
    // latest place, one replaced by a link leaves the list.
    QString base = QDir(request.folder).absolutePath();
    for (const QByteArray& part : subfolder)
        base += QLatin1Char('/') + QFile::decodeName(part);
    QStringList written;
    // Each entry's path is built the same way every time, which the removeAll calls below rely on.
    const auto pathOf = [&base](const Entry& entry) {
        return QDir::cleanPath(base + QLatin1Char('/') + QFile::decodeName(joined(entry.parts, entry.parts.size())));
    };
    std::vector<char> buffer(CopyBlock);
    for (const Entry& entry : entries) {
        if (abort.load()) {
            error = QStringLiteral("aborted");
            return false;
        }
        bool ok = false;
        switch (entry.kind) {
        case EntryKind::Directory:
            ok = target->makeDirectory(entry.parts, error);
            break;
        case EntryKind::Symlink:
            ok = target->createSymlink(entry.parts, entry.linkTarget, error);
            // A link placed over an earlier file drops that file from the list, whether or not the
            // link was made.
            written.removeAll(pathOf(entry));
            break;
        case EntryKind::File:
            ok = writeFile(archive.get(), entry, *target, abort, progress, buffer, error);
            // Removing before appending moves a file written twice to its later place: entries a,
            // b, a give [b, a].
            written.removeAll(pathOf(entry));
            if (ok)
                written.append(pathOf(entry));
            break;
        }
        // The first failing entry ends the run; entries made before it are not undone here.
        if (!ok)
            return false;
    }
    // The list is handed over only when every entry succeeded.
    if (extracted)
        *extracted = std::move(written);
    return true;
}

bool ExtractZipArchive(const QString& archivePath, const QString& targetFolder,
                       const std::atomic<bool>& abort, ExtractionProgress* progress, QString& error)
{
    // No subfolder and no protected names are set, and the file list is not kept.
    SExtractionRequest request;
    request.archivePath = archivePath;
    request.folder = targetFolder;
    return ExtractZipArchive(request, abort, progress, nullptr, error);
}

CZipExtractionJob::~CZipExtractionJob()
{
    // Aborts and joins, so the thread never runs on after the object is gone.
    Stop();
}

void CZipExtractionJob::Stop()
{
    Abort();
    if (m_thread.joinable())
        m_thread.join();
}

void CZipExtractionJob::SetPaths(const QString& archivePath, const QString& targetFolder)
{
    SExtractionRequest request;
    request.archivePath = archivePath;
    request.folder = targetFolder;
    SetRequest(request);
}

void CZipExtractionJob::SetRequest(const SExtractionRequest& request)
{
    // Ignored while a run is going, because the thread reads m_request without a lock.
    if (m_state.load() == Running)
        return;
    m_request = request;
}

bool CZipExtractionJob::Start()
{
    if (m_state.load() == Running)
        return false;
    // A finished thread is joined first, since assigning to a still-joinable std::thread would
    // call std::terminate.
    if (m_thread.joinable())
        m_thread.join();
    // Reset before the thread starts, so the new run begins from zero counts, an empty error and
    // an empty list.
    m_abort = false;
    m_progress.doneBytes = 0;
    m_progress.totalBytes = 0;
    {
        std::lock_guard lock(m_resultLock);
        m_error.clear();
        m_extracted.clear();
    }
    m_state = Running;
    m_thread = std::thread([this] { run(); });
    return true;
}

void CZipExtractionJob::run()
{
    QString error;
    QStringList extracted;
    // An aborted run did not unpack everything, so it never counts as done.
    const bool succeeded = ExtractZipArchive(m_request, m_abort, &m_progress, &extracted, error) && !m_abort.load();
    {
        std::lock_guard lock(m_resultLock);
        m_error = error;
        // The error text is stored even on success, where it is empty; the file list is stored
        // only on success.
        if (succeeded)
            m_extracted = std::move(extracted);
    }
    // The state is stored after the lock is released, so a caller who sees Succeeded and then
    // reads ExtractedFiles gets this run's list.
    m_state = succeeded ? Succeeded : Failed;
}

int CZipExtractionJob::GetState(double& percent) const
{
    const int state = m_state.load();
    const std::int64_t total = m_progress.totalBytes.load();
    // For example, 50 of 200 bytes gives 25. With no total yet, the percent is 0, and Succeeded
    // always reports 100.
    if (state == Succeeded)
        percent = 100.0;
    else
        percent = total > 0 ? double(m_progress.doneBytes.load()) * 100.0 / double(total) : 0.0;
    return state;
}

void CZipExtractionJob::Abort()
{
    // This only sets the flag. The run notices it between entries and between blocks of a file,
    // then fails with "aborted".
    m_abort = true;
}

QString CZipExtractionJob::ErrorText() const
{
    std::lock_guard lock(m_resultLock);
    return m_error;
}

QStringList CZipExtractionJob::ExtractedFiles() const
{
    std::lock_guard lock(m_resultLock);
    return m_extracted;
}

} // namespace dlm::engine
