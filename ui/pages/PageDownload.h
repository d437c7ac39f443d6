// The third page: shows the product's files and drives the download engine
// for each of them. A 500 ms timer starts, resumes and polls the files and
// moves each through its processing steps; play, pause and cancel act on the
// whole list; when every file is done the page reports completion, offers
// to run the installation and closes the main window.
#pragma once

#include "ui/kit/PropertySheetThin.h"
#include "ui/pages/TransferRate.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class QLabel;

namespace dlm::protocol {
class CDownloadFile;
}

namespace dlm::ui {

class CKZWDlg;
class IApplication;
class CDownloadListModel;
class CDownloadListView;
class CBatchLogSender;

namespace kit {
class CMarkupStatic;
class CMLResizeBackground;
class CStaticPng;
class CThemedButton;
}

class CPageDownload : public kit::CMLPropertyPage {
    Q_OBJECT
public:
    static constexpr int TickMs = 500;
    static constexpr int IdleRefreshMs = 300;
    static constexpr int MaxRetries = 10;
    static constexpr int InstallerPollMs = 100;

    CPageDownload(IApplication& app, CKZWDlg& dialog, QWidget* parent = nullptr);
    ~CPageDownload() override;

    // Page activation: rows, timer, target directory.
    void OnSetActive() override;
    // Asked before the main window closes: while files are active, the
    // user confirms; Yes stops everything.
    bool OnQueryCancel() override;
    // The main window's idle notification: button states and, at most every
    // 300 ms, the status column.
    void OnIdle() override;

    // How often the timer follows the files (TickMs unless changed).
    void SetTickInterval(int milliseconds) { m_timer.setInterval(milliseconds); }

    // Play: resumes paused files, or restarts failed and cancelled ones.
    void Play();
    // Pause: pauses every downloading file (extracting ones go on).
    void Pause();
    // Cancels every file and waits until the engine let go of them.
    void StopAll();
    void PauseAll();
    void ResumeAll();
    // Failed and cancelled files go back to the start; the run continues.
    void PrepareRestart();

    // Rows for the files of the download list that are not shown yet.
    void BuildRows();
    void RefreshStatus();
    // One run of the 500 ms timer (the timer calls it; tests may too).
    void TimerTick();

    // The file stopped only because another file of its batch pass failed
    // (play starts it again; it is not started automatically).
    bool IsHeldBack(const protocol::CDownloadFile& file) const;
    bool IsActive() const { return m_activeSessions > 0 || m_anyActive; }
    bool AllFinished() const;
    bool IsRunning() const { return m_running != 0; }
    bool IsCompleted() const { return m_completed; }
    int RunCount() const { return m_runCount; }

    CDownloadListModel& listModel() const { return *m_model; }
    CDownloadListView* listView() const { return m_list; }
    kit::CThemedButton* playButton() const { return m_play; }
    kit::CThemedButton* pauseButton() const { return m_pause; }
    kit::CThemedButton* stopButton() const { return m_stop; }
    kit::CThemedButton* cancelButton() const { return m_cancel; }
    kit::CMarkupStatic* heading() const { return m_heading; }
    QLabel* rateLabel() const { return m_rateLabel; }

    // Button strip: statics and buttons on it are painted with its texture.
    std::optional<kit::ControlBackground> ControlColor(QWidget* control, kit::ControlKind kind) override;

private:
    QString TargetPath() const;
    QString ProductName() const;
    bool EnsureTargetDirectory();
    void ProcessFile(protocol::CDownloadFile& file);
    void StartFile(protocol::CDownloadFile& file);
    void PollFile(protocol::CDownloadFile& file);
    void FailFile(protocol::CDownloadFile& file, int detail);
    void Completion();
    // The files whose unpacking failed, by name; the run is not complete.
    void ReportUnpackFailures();
    // Starts the run files' programs; false when the window closed while
    // waiting for one of them to end.
    bool RunInstallation(int runFiles);
    bool WaitForInstaller(qint64 pid);
    // Keeps the installer an archive's unpacking wrote in the settings.
    void RememberInstaller(const protocol::CDownloadFile& file, const QStringList& written);
    // The program to start for a run file, among what this run verified or
    // what an unpacking before a restart wrote; empty when there is none.
    QString Installer(const protocol::CDownloadFile& file) const;
    void UpdateCommandStates();
    void UpdateRate();
    void PublishSnapshot();
    void BeginBusy();
    void EndBusy();
    void SetupControls();

    IApplication& m_app;
    CKZWDlg& m_dialog;
    CDownloadListModel* m_model;
    kit::CMarkupStatic* m_heading = nullptr;
    kit::CStaticPng* m_picture = nullptr;
    CDownloadListView* m_list = nullptr;
    kit::CMLResizeBackground* m_strip = nullptr;
    kit::CThemedButton* m_play = nullptr;
    kit::CThemedButton* m_pause = nullptr;
    kit::CThemedButton* m_stop = nullptr;
    kit::CThemedButton* m_cancel = nullptr;
    QLabel* m_rateLabel = nullptr;
    QBrush m_stripBrush;
    QTimer m_timer;

    int m_firstActivation = 1;
    int m_running = 0;
    int m_timerGuard = 0;
    int m_stopping = 0;
    int m_anyActive = 0;
    int m_anyPaused = 0;
    int m_busy = 0;
    bool m_busyCursor = false;
    int m_diskFullShown = 0;
    int m_writeErrorShown = 0;
    int m_activeSessions = 0;
    int m_runCount = 0;
    bool m_completed = false;
    bool m_unpackFailureShown = false;
    int m_idleGuard = 0;
    QElapsedTimer m_lastIdleRefresh;

    QSet<int> m_heldBack;   // file ids
    QHash<int, QStringList> m_extracted;   // file id -> files its archive wrote in this run
    QHash<int, int> m_writeErrors;         // file id -> errno of its failed write
    CTransferRate m_rate;
    QElapsedTimer m_rateClock;
    QHash<int, std::int64_t> m_rateBytes;   // file id -> bytes at the last tick
    std::int64_t m_countedBytes = 0;
    std::shared_ptr<CBatchLogSender> m_logSender;
};

} // namespace dlm::ui
