// The third page: a view of the order's download run. It shows the
// product's files and their steps and the rate line; play, pause and cancel
// act on the whole list. The run and the questions of its passes and its
// completion belong to the order's flow; the page starts the installers the
// customer asked for.
#pragma once

#include "ui/Application.h"
#include "ui/kit/PropertySheetThin.h"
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
class COrderFlow;
}

namespace dlm::ui {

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
    // Shows the run of `flow`, which outlives the page.
    CPageDownload(IApplication& app, run::COrderFlow& flow, QWidget* parent = nullptr);
    ~CPageDownload() override;

    // Page activation: rows, timer, target directory.
    void OnSetActive() override;
    // Asked before the main window closes: while files are active, the
    // flow asks the customer first (and closes the window on Yes).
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

    run::CDownloadRun& downloadRun() const { return m_run; }
    bool IsHeldBack(const protocol::CDownloadFile& file) const;
    bool IsActive() const;
    bool AllFinished() const;
    bool IsRunning() const;
    bool IsCompleted() const;
    int RunCount() const;

    CDownloadListModel& listModel() const { return *m_model; }
    CDownloadListView* listView() const { return m_list; }
    kit::CThemedButton* playButton() const { return m_play; }
    kit::CThemedButton* pauseButton() const { return m_pause; }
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
    // After each pass of the run: the list, the rate and the caption.
    void OnPassed();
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
    run::COrderFlow& m_flow;
    run::CDownloadRun& m_run;

    int m_firstActivation = 1;
    int m_busy = 0;
    bool m_busyCursor = false;

    CTransferRate m_rate;
    QElapsedTimer m_rateClock;
    QHash<int, std::int64_t> m_rateBytes;   // file id -> bytes at the last tick
    std::int64_t m_countedBytes = 0;
};

} // namespace dlm::ui
