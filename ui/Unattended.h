// Unattended runs (--unattended --target DIR [--run-installer] [--overwrite]):
// a policy answers the order's flow where a person would, and no window or
// other widget is made. It gives DIR as the chosen folder, answers every
// question with its default (the free-space question with Yes, going on;
// the earlier-installation question with No, ending the run, unless
// --overwrite allows replacing what is there; the run-installation question
// with No unless the installer is wanted, the cancel question with No),
// prints one progress line per second on standard output and picks the exit
// code: 0 after a completed run, 3 after an initialization or file-list
// error, 4 when a file failed, 5 when the files are complete but the
// installer could not be started, 6 when another instance runs the order
// (it got the arguments), 7 when the target cannot be used, 8 when it holds
// files no run wrote and --overwrite was not given, 130 after SIGINT or
// SIGTERM (downloads stopped, resume records kept).
#pragma once

#include "run/OrderQuestion.h"
#include "ui/Application.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace dlm::run {
class COrderFlow;
}

namespace dlm::ui {

class CDownloadListModel;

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
    // the flow and the run follow the tasks and files closely, so its end is
    // noticed within moments, not half a second.
    static constexpr int FlowPollMs = 10;
    static constexpr int RunTickMs = 50;

    // Answers `flow`, which outlives the policy; start the flow after this.
    CUnattendedRun(IApplication& app, run::COrderFlow& flow, UnattendedOptions options, QObject* parent = nullptr);
    ~CUnattendedRun() override;

    // The answer the policy gives to `question`.
    static run::Answer AnswerFor(const run::SQuestion& question, const UnattendedOptions& options);
    // The exit code `question` ends the run with; -1 when it ends nothing.
    static int ExitCodeOf(const run::SQuestion& question, const UnattendedOptions& options);
    // SIGINT, SIGTERM or SIGHUP: the files stop and the run ends with 130.
    void OnTerminationSignal();
    // The system sleeps: the files stop; it woke: they start again.
    void OnSuspend();
    void OnResume();
    // The progress line printed every second.
    QString ProgressLine() const;

signals:
    // The run is over; the exit code is set.
    void Finished();

private:
    void Answer(const run::SQuestion& question);
    void OnListReady(bool resume);
    void StartDownload(const QString& target);
    void OnPassShown();
    void PrintProgress();
    void Finish(int exitCode);
    void End();
    void NoteStoredTarget();

    IApplication& m_app;
    run::COrderFlow& m_flow;
    UnattendedOptions m_options;
    CDownloadListModel* m_model;
    QTimer m_printTimer;
    int m_playPresses = 0;
    bool m_finishing = false;
    bool m_ended = false;
};

} // namespace dlm::ui
