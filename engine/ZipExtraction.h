// Unpacking ZIP archives after download. A job runs one archive at a time on
// a thread of its own, so the batch thread can keep polling while it runs.
//
// Entries are written only inside the target folder: an archive holding an
// absolute name, a ".." component, a link pointing out of the folder, or an
// entry stored below such a link is refused as a whole before anything is
// written. Links already present in the folder are never followed, existing
// files are replaced rather than written through, and setuid, setgid and
// sticky bits are dropped.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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

// Unpacks `archivePath` into `targetFolder` (which must exist). Returns true
// on success; on failure `error` says why. Stops with false once `abort` is
// set. `progress` may be null.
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

private:
    void run();

    QString m_archivePath;
    QString m_targetFolder;
    std::thread m_thread;
    std::atomic<int> m_state{Idle};
    std::atomic<bool> m_abort{false};
    ExtractionProgress m_progress;
    mutable std::mutex m_errorLock;
    QString m_error;
};

} // namespace dlm::engine
