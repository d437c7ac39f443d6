// The third page: a view of the download run. It shows the product's files
// and their steps, the rate line and the boxes of the run; play, pause and
// cancel act on the whole list; when the run is complete the page offers to
// run the installation and closes the main window.
#pragma once

#include "ui/kit/PropertySheetThin.h"
#include "run/DownloadEngine.h"
#include "ui/pages/TransferRate.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class QLabel;
class QMessageBox;

namespace dlm::protocol {
class CDownloadFile;
}
namespace dlm::run {
class CDownloadRun;
}

namespace dlm::ui {

class IApplication;
class CDownloadListModel;
class CDownloadListView;

namespace kit {
class CMarkupStatic;
class CMLResizeBackground;
class CStaticPng;
class CThemedButton;
}

class CPageDownload : public kit::CMLPropertyPage {
    Q_OBJECT
public:
    explicit CPageDownload(IApplication& app, QWidget* parent = nullptr);
    ~CPageDownload() override;

    // Page activation: rows, timer, target directory.
    void OnSetActive() override;
    // Asked before the main window closes: while files are active, the
    // user confirms; Yes stops everything.
    bool OnQueryCancel() override;
    // The main window's idle notification: button states and, at most every
    // 300 ms, the status column.
    void OnIdle() override;

    // How often the run follows the files (its TickMs unless changed).
    void SetTickInterval(int milliseconds);

    // Play: resumes paused files, or restarts failed and cancelled ones.
    void Play();
    // Pause: pauses every downloading file (extracting ones go on).
    void Pause();
    // Cancels every file; they show as cancelled once the engine let go.
    void StopAll();
    void PauseAll();
    void ResumeAll();
    // Failed and cancelled files go back to the start; the run continues.
    void PrepareRestart();

    // Rows for the files of the download list that are not shown yet.
    void BuildRows();
    void RefreshStatus();
    // One pass of the run over the files (its timer calls it; tests may too).
    void TimerTick();

    run::CDownloadRun& downloadRun() const { return *m_run; }
    bool IsHeldBack(const protocol::CDownloadFile& file) const;
    bool IsActive() const;
    bool AllFinished() const;
    bool IsRunning() const;
    bool IsCompleted() const;
    int RunCount() const;
    // The page has shown the run's last pass (its list, caption and boxes).
    bool IsPassShown() const { return m_passShown; }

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

signals:
    // What the window shows after its caption while it is minimised: the
    // overall progress, "paused", or nothing.
    void CaptionSuffixChanged(const QString& suffix);
    // Cancel was pressed, or the run is over: the window closes (and asks
    // this page first).
    void CloseRequested();

private:
    QString TargetPath() const;
    QString ProductName() const;
    bool EnsureTargetDirectory();
    // After each pass of the run: the list, the rate, the caption, and the
    // boxes of what stopped.
    void OnPassed();
    void Completion();
    // The files whose unpacking failed, by name; the run is not complete.
    void ReportUnpackFailures();
    // Once the run stands with files that failed for good: each one with
    // its reason, and Retry (play) or Close.
    void ReportFailures();
    // The run is over (installers started, or none asked for): the window closes.
    void FinishCompletion();
    // Keeps the installer an archive's unpacking wrote in the settings.
    void RememberInstaller(int fileId, const QString& program);
    void UpdateCommandStates();
    void UpdateRate();
    void BeginBusy();
    void EndBusy();
    void SetupControls();

    IApplication& m_app;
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
    run::CEngineOperations m_engine;
    // Goes before the engine access it uses.
    std::unique_ptr<run::CDownloadRun> m_run;

    int m_firstActivation = 1;
    int m_busy = 0;
    bool m_busyCursor = false;
    int m_diskFullShown = 0;
    int m_writeErrorShown = 0;
    bool m_unpackFailureShown = false;
    bool m_failuresShown = false;   // until the next play
    QMessageBox* m_failureBox = nullptr;
    bool m_boxOpen = false;
    bool m_passShown = true;

    CTransferRate m_rate;
    QElapsedTimer m_rateClock;
    QHash<int, std::int64_t> m_rateBytes;   // file id -> bytes at the last tick
    std::int64_t m_countedBytes = 0;
};

} // namespace dlm::ui
