// Unpacking ZIP archives after download. A job runs one archive at a time on
// a thread of its own, so the batch thread can keep polling while it runs.
//
// Entries are written only inside the target folder: an archive holding an
// absolute name, a ".." component, a link pointing out of the folder, or an
// entry stored below such a link is refused as a whole before anything is
// written. So is one that would take a protected name directly in the
// folder (see SExtractionRequest). Links already present in the folder are
// never followed, nor is the folder itself entered through one; existing
// files are replaced rather than written through, and setuid, setgid and
// sticky bits are dropped.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace dlm::engine {

// Counters a running extraction publishes; readable from any thread.
struct ExtractionProgress {
    std::atomic<std::int64_t> doneBytes{0};
    std::atomic<std::int64_t> totalBytes{0};
};

// The path parts of an archive entry name when it stays inside the folder
// ('\' counts as a separator, empty and "." parts are dropped), or nothing
// when it is absolute, has a ".." part or names nothing.
std::optional<QList<QByteArray>> SafeEntryParts(const QByteArray& entryName);

// Where an archive is unpacked and what it must leave alone.
struct SExtractionRequest {
    QString archivePath;
    // The entries go to `folder` (which must exist), or to `subfolder`
    // below it (relative, no ".." part), made where missing. No folder is
    // entered through a link, and each must belong to this user.
    QString folder;
    QString subfolder;
    // Names nothing unpacked may take directly in `folder`, compared without
    // case: the other files of its download. The names of the engine's own
    // files there (IsReservedFileName) are refused as well.
    QStringList protectedNames;
};

// Unpacks the archive as the request says. Returns true on success, with
// the absolute paths of the regular files written, in archive order, in
// `extracted` (may be null); on failure `error` says why. Stops with false
// once `abort` is set. `progress` may be null.
bool ExtractZipArchive(const SExtractionRequest& request, const std::atomic<bool>& abort,
                       ExtractionProgress* progress, QStringList* extracted, QString& error);
// Unpacks `archivePath` into `targetFolder` itself.
bool ExtractZipArchive(const QString& archivePath, const QString& targetFolder,
                       const std::atomic<bool>& abort, ExtractionProgress* progress,
                       QString& error);

class CZipExtractionJob {
public:
    enum State : int { Idle = 0, Running = 1, Succeeded = 3, Failed = 4 };

    CZipExtractionJob() = default;
    // Aborts a run still going and waits for its thread.
    ~CZipExtractionJob();
    CZipExtractionJob(const CZipExtractionJob&) = delete;
    CZipExtractionJob& operator=(const CZipExtractionJob&) = delete;

    void SetPaths(const QString& archivePath, const QString& targetFolder);
    void SetRequest(const SExtractionRequest& request);
    // Starts a run; false while the previous one is still going.
    bool Start();
    // The state; `percent` gets the share of uncompressed bytes written.
    int GetState(double& percent) const;
    // Asks a running extraction to stop; the run then ends as failed.
    void Abort();
    // Aborts a running extraction and waits until its thread has ended, which
    // takes at most one block of the archive.
    void Stop();
    QString ErrorText() const;
    // The regular files the last run wrote (see ExtractZipArchive); empty
    // unless it succeeded.
    QStringList ExtractedFiles() const;

private:
    void run();

    SExtractionRequest m_request;
    std::thread m_thread;
    std::atomic<int> m_state{Idle};
    std::atomic<bool> m_abort{false};
    ExtractionProgress m_progress;
    mutable std::mutex m_resultLock;  // m_error, m_extracted
    QString m_error;
    QStringList m_extracted;
};

} // namespace dlm::engine
