// The main window: hosts the wizard and shows the order's flow. It adds the
// pages as the flow reaches them and answers the flow's questions with boxes
// opened without a nested loop; every 50 ms the pages refresh what they show.
#pragma once

#include "ui/Application.h"
#include "ui/DialogState.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace dlm::ui {

class CPageDownload;
class CPageInitialization;
class CPageProductinfo;

namespace kit {
class CMLPropertySheetThin;
}
}
namespace dlm::run {
class COrderFlow;
struct SQuestion;
}

namespace dlm::ui {

class CKZWDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IdleIntervalMs = 50;

    // Shows `flow` when given (whoever made it starts it); without one the
    // window only hosts the pages it is handed.
    explicit CKZWDlg(IApplication& app, run::COrderFlow* flow = nullptr, QWidget* parent = nullptr);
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
    run::COrderFlow* flow() const { return m_flow; }
    // Puts the download page into the sheet and follows its signals.
    void AddDownloadPage(CPageDownload* page);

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
    void Follow(run::COrderFlow& flow);
    void AddProductPage();
    void AddPagesForList(bool resume);
    void Answer(const run::SQuestion& question);
    void RedrawNow();
    // True when the download page exists and is the page on screen.
    bool DownloadPageVisible() const;

    IApplication& m_app;
    run::COrderFlow* m_flow;
    kit::CMLPropertySheetThin* m_sheet;
    CPageInitialization* m_initializationPage;
    CPageProductinfo* m_productPage = nullptr;
    CPageDownload* m_downloadPage = nullptr;
    QTimer m_idleTimer;
};

} // namespace dlm::ui
