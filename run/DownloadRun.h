// One download run: every file of the product's list through its processing
// steps, as the engine reports them. A timer follows the files: it starts
// each one with a source and its request to the engine, resumes paused ones and polls
// the rest, restarts a file after a transient error with the next source,
// and notices when every file is done. Play, pause and stop act on the whole
// list. The run reports by signals and knows nothing of windows; the
// download page and dlmtool are views of it.
#pragma once

#include "core/Failure.h"
#include "protocol/DownloadFile.h"
#include "run/BatchLogSender.h"
#include "run/DownloadEngine.h"
#include "run/RunFile.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace dlm::core {
class WorkerPool;
}
namespace dlm::protocol {
class CDownloaderInfo;
}

namespace dlm::run {

class CDownloadRun : public QObject {
    Q_OBJECT
public:
    static constexpr int TickMs = 500;
    static constexpr int MaxRetries = 10;
    // How long the server of one source may ask a file to come back later,
    // in all, before the file goes on without that source.
    static constexpr std::chrono::seconds RetryWaitBudget{180};

    // What the last pass over the files found.
    struct SPass {
        int notStarted = 0;
        int active = 0;    // downloading or unpacking
        int paused = 0;
        int diskFull = 0;  // failed for want of space
        int finished = 0;
        // The first file whose write failed for another reason than space.
        const protocol::CDownloadFile* writeFailed = nullptr;
    };

    // `engine` and `info` outlive the run. With `info`, the run keeps its
    // overall percent there; with `taskPool` too, it registers the batch
    // hook that sends the download log to its server on that pool (removed
    // when the run goes); otherwise a run reports nothing to a server.
    CDownloadRun(IDownloadEngine& engine, protocol::CDownloaderInfo* info, core::WorkerPool* taskPool = nullptr,
                 QObject* parent = nullptr);
    ~CDownloadRun() override;

    // The folder the files go to, ending in '/'.
    void SetTargetPath(const QString& target) { m_target = target; }
    const QString& TargetPath() const { return m_target; }

    // Copies of the list's files the run does not hold yet, in list order.
    // The number added; the files added take part in the run.
    int AddFiles(const protocol::CDownloadInstructions& list);
    const std::vector<protocol::CDownloadFile*>& Files() const { return m_fileList; }

    // How often the timer follows the files (TickMs unless changed).
    void SetTickInterval(int milliseconds) { m_timer.setInterval(milliseconds); }
    // RetryWaitBudget unless changed.
    void SetRetryWaitBudget(std::chrono::seconds budget) { m_retryWaitBudget = budget; }
    // Allows processing (until pause or stop) and starts the timer.
    void Start();
    // One pass over every file (the timer calls it; tests and robots may too).
    void Tick();

    // Paused files go on at the next passes.
    void ResumeAll();
    // Failed and cancelled files go back to the start; the run continues.
    void PrepareRestart();
    // Every downloading file pauses (unpacking ones go on).
    void PauseAll();
    // Cancels every file; the engine lets go of them in the background and
    // later passes see them cancelled.
    void StopAll();

    bool IsRunning() const { return m_running; }
    // Stopped by StopAll (not paused), and not started again since.
    bool IsCancelling() const { return m_cancelling; }
    bool IsActive() const { return m_activeSessions > 0 || m_anyActive; }
    bool AnyPaused() const { return m_anyPaused; }
    bool AllFinished() const;
    bool IsCompleted() const { return m_completed; }
    // Nothing more happens without play: every file finished or failed, and
    // none waits for an automatic restart.
    bool IsSettled() const;
    // The engine's status at the file's last poll; 0 before the first.
    int LastStatus(const protocol::CDownloadFile& file) const { return RecordOf(file).lastStatus; }
    int RunCount() const { return m_runCount; }
    const SPass& LastPass() const { return m_pass; }
    // The file stopped only because another file of its batch pass failed
    // (play starts it again; it is not started automatically).
    bool IsHeldBack(const protocol::CDownloadFile& file) const { return RecordOf(file).heldBack; }
    // The system error of a file whose write failed for another reason than
    // space (its reason in words is the file's FailureReason); 0 otherwise.
    int WriteErrorOf(const protocol::CDownloadFile& file) const { return RecordOf(file).writeError; }
    // Why the file failed last, with its kind; kind None unless it failed.
    const core::SFailure& FailureOf(const protocol::CDownloadFile& file) const { return RecordOf(file).failure; }

    // The program to start for a finished run file: only what this run
    // verified, or what an unpacking before a restart wrote (see
    // SetRememberedInstallers); empty when there is none.
    QString InstallerFor(const protocol::CDownloadFile& file) const;
    // Installers that unpacking in an earlier run of this order wrote, by file id.
    void SetRememberedInstallers(const QHash<int, QString>& installers) { m_remembered = installers; }

signals:
    // What is shown of the file changed: its step, detail, percent, bytes
    // or failure.
    void FileChanged(const protocol::CDownloadFile& file);
    // After each pass over the files.
    void Passed();
    // Every file is finished; the timer has stopped for good.
    void Completed();
    // A run file's archive was unpacked: the program it wrote (maybe empty),
    // to be kept for a restart.
    void InstallerUnpacked(int fileId, const QString& program);

private:
    // Runs `change`, then tells of every file whose shown state it changed.
    template <typename Change>
    void Announcing(Change change);
    void ProcessFile(protocol::CDownloadFile& file);
    void StartFile(protocol::CDownloadFile& file);
    void PollFile(protocol::CDownloadFile& file);
    void FailFile(protocol::CDownloadFile& file, int detail, core::SFailure failure);
    // The source of the file's next start: after a copy with a wrong digest
    // the one on trial, otherwise the next in turn; never one that has kept
    // the file waiting too long.
    protocol::CDownloadFileUrl* ChooseSource(protocol::CDownloadFile& file);
    // Counts the wait a source asked for; false when it has kept the file
    // waiting too long in all and is given up for the file.
    bool AcceptRetryWait(const protocol::CDownloadFile& file, int seconds);
    // A copy whose digest is wrong: tried again from a source that has not
    // had an attempt of its own yet, else failed for good as damaged on the
    // server, naming the sources that served it.
    void FailDamagedCopy(protocol::CDownloadFile& file, core::SFailure failure);
    // After a copy with a wrong digest: the source whose attempt of its own
    // is under way (a broken transfer does not end it), else the next one
    // that has had none; null when none is left.
    protocol::CDownloadFileUrl* SourceOnTrial(protocol::CDownloadFile& file);
    // A failed or cancelled file goes back to the start.
    void PrepareFileRestart(protocol::CDownloadFile& file);
    // Files held back by another file's failure go again with its restart.
    void RestartHeldBack();
    // Starts the files whose retry wait is over, and waits for the next one.
    void OnRetryTimer();
    SRunFile& RecordOf(const protocol::CDownloadFile& file) { return m_records[file.Id]; }
    const SRunFile& RecordOf(const protocol::CDownloadFile& file) const;
    void PublishSnapshot();

    IDownloadEngine& m_engine;
    protocol::CDownloaderInfo* m_info;
    std::shared_ptr<CBatchLogSender> m_logSender;
    QTimer m_timer;
    QTimer m_retryTimer;  // fires when the next retry wait is over
    QString m_target;

    std::vector<std::unique_ptr<protocol::CDownloadFile>> m_files;
    std::vector<protocol::CDownloadFile*> m_fileList;
    QSet<QString> m_keys;

    bool m_running = false;
    bool m_stopping = false;
    bool m_anyActive = false;
    bool m_anyPaused = false;
    bool m_completed = false;
    bool m_inTick = false;
    bool m_cancelling = false;
    bool m_restartAfterCancel = false;   // files still cancelling start again once they have
    int m_activeSessions = 0;
    int m_runCount = 0;
    SPass m_pass;

    QHash<int, SRunFile> m_records;        // file id -> what the run knows of it
    QHash<int, QString> m_remembered;      // file id -> installer an earlier unpacking wrote
    std::chrono::seconds m_retryWaitBudget = RetryWaitBudget;
};

} // namespace dlm::run
