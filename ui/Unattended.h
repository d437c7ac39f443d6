// Unattended runs (--unattended --target DIR [--run-installer] [--overwrite]):
// the window runs as for a person, but a robot answers it. It enters DIR on
// the product page and presses Next, answers every question with its default
// (the free-space question with Yes, going on; the earlier-installation
// question with No, ending the run, unless --overwrite allows replacing
// what is there; the run-installation question with No unless the installer
// is wanted, the cancel question with No), prints one progress line per
// second on standard output and picks the exit code: 0 after a completed run,
// 3 after an initialization or file-list error, 4 when a file failed, 5 when
// the files are complete but the installer could not be started, 6 when
// another instance runs the order (it got the arguments), 7 when the target
// cannot be used, 8 when it holds files no run wrote and --overwrite was not
// given, 130 after SIGINT or SIGTERM (downloads stopped, resume records kept).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QMessageBox;

namespace dlm::ui {

class CKZWDlg;
class IApplication;

struct UnattendedOptions {
    QString target;
    bool runInstaller = false;
    bool overwrite = false;
};

enum UnattendedExit : int {
    ExitCompleted = 0,
    ExitServerError = 3,
    ExitFileFailed = 4,
    ExitInstallerFailed = 5,
    ExitHandedOver = 6,   // another instance runs the order: it got the arguments
    ExitTargetUnusable = 7,     // cannot be made, a link, a folder of another user
    ExitTargetHoldsFiles = 8,   // files no run of this order wrote, without --overwrite
    ExitInterrupted = 130,
};

class CUnattendedRun : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxPlayPresses = 5;
    // Nobody watches an unattended run, so nothing needs a person's pace:
    // the robot, the window's steps and the download page's timer follow the
    // run closely, so its end is noticed within moments, not half a second.
    static constexpr int RobotStepMs = 10;
    static constexpr int WindowStepMs = 10;
    static constexpr int PageTickMs = 50;

    CUnattendedRun(IApplication& app, CKZWDlg& dialog, UnattendedOptions options, QObject* parent = nullptr);
    ~CUnattendedRun() override;

    // The answer the robot gives to the message box of `key`.
    static int AnswerFor(const QString& key, const QMessageBox& box, const UnattendedOptions& options);
    // The exit code the box of `key` ends the run with; -1 when it ends nothing.
    static int ExitCodeOfBox(const QString& key, const UnattendedOptions& options);
    // SIGINT, SIGTERM or SIGHUP: the files stop and the run ends with 130.
    void OnTerminationSignal();
    // The progress line printed every second.
    QString ProgressLine() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Step();
    void PrintProgress();
    void Finish(int exitCode);
    void NoteStoredTarget();

    IApplication& m_app;
    CKZWDlg& m_dialog;
    UnattendedOptions m_options;
    QTimer m_stepTimer;
    QTimer m_printTimer;
    bool m_nextPressed = false;
    bool m_pagePaced = false;
    bool m_targetNoted = false;
    int m_playPresses = 0;
    bool m_finishing = false;
};

} // namespace dlm::ui
