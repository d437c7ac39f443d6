// The main window: hosts the wizard and drives the run. Its step handler runs
// every 50 ms on the user-interface thread, queues the server tasks, polls
// their status words and adds the pages as the answers arrive. It never
// waits: the only nested loops are its message boxes, and a guard keeps the
// handler from running again inside them.
#pragma once

#include "ui/DialogState.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace dlm::ui {

class IApplication;
class CPageDownload;
class CPageInitialization;
class CPageProductinfo;

namespace kit {
class CMLPropertySheetThin;
}

// True when `other` names a later version than `own`: up to four numeric
// parts each ("1.3.10" is later than "1.3.9.0"), missing parts count 0.
bool IsOlderVersion(const QString& own, const QString& other);

class CKZWDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int StepIntervalMs = 50;

    explicit CKZWDlg(IApplication& app, QWidget* parent = nullptr);
    ~CKZWDlg() override;

    // Reads the caption into SavedCaption when asked; while minimised the
    // caption is SavedCaption followed by CaptionSuffix.
    void RefreshCaption(bool readCaption);
    QString SavedCaption;
    QString CaptionSuffix = QStringLiteral(" - ");

    kit::CMLPropertySheetThin* sheet() const { return m_sheet; }
    CPageInitialization* initializationPage() const { return m_initializationPage; }
    CPageProductinfo* productPage() const { return m_productPage; }
    CPageDownload* downloadPage() const { return m_downloadPage; }
    // Puts the download page into the sheet and follows its signals.
    void AddDownloadPage(CPageDownload* page);

    // One run of the step handler (the timer calls it; tests may too).
    void StepHandler();
    bool IsStepHandlerBusy() const { return m_stepGuard != 0; }
    // How often the step handler runs (StepIntervalMs unless changed).
    void SetStepInterval(int milliseconds) { m_stepTimer.setInterval(milliseconds); }

    // A second start handed over its arguments: show the window normally,
    // raise and activate it.
    void OnSecondInstance(const QStringList& arguments);
    // The system is about to sleep, has woken, or the session ends.
    void OnSuspend();
    void OnResume();
    void OnSessionEnd();
    // SIGTERM or SIGHUP (a logout without session management) or SIGINT:
    // what the session-end message does, then the window closes; the
    // records stay for the next start.
    void OnTerminationSignal();

    // Saves the settings to their file; false when that failed.
    bool SaveSettings();

public slots:
    // Close: asks the active page, saves the settings, ends the dialog.
    void reject() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void Idle();
    void StateStartRun();
    void StateWaitForInitialization();
    void StateRequestList();
    void StateWaitForList();
    // Shows the error box of `key`, then closes the dialog.
    void FailAndClose(const char* key);
    // A start-up step failed: the box of `key` with `reason` below it, and
    // Retry (the run goes back to `retryState`) or Close.
    void FailWithRetry(const char* key, const QString& reason, int retryState);
    void RedrawNow();
    // True when the download page exists and is the page on screen.
    bool DownloadPageVisible() const;

    IApplication& m_app;
    kit::CMLPropertySheetThin* m_sheet;
    CPageInitialization* m_initializationPage;
    CPageProductinfo* m_productPage = nullptr;
    CPageDownload* m_downloadPage = nullptr;
    QTimer m_stepTimer;
    int m_stepGuard = 0;
};

} // namespace dlm::ui
