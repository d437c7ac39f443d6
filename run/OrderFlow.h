// The order's flow: the settings of the order, the initialization and
// download-list tasks on the application's task pool, the checks of what the
// server sent, the customer's choice of a folder, the download run with what
// its passes report, and the completion with its installers. It asks its
// questions by a signal and goes on when the answer comes back (Reply); it
// never waits and knows nothing of windows: the main window and the
// unattended policy are its views.
#pragma once

#include "run/DownloadEngine.h"
#include "run/Installer.h"
#include "run/OrderQuestion.h"
#include "run/OrderStage.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QList>

#include <cstdint>
#include <functional>
#include <memory>

namespace dlm::run {

class CDownloadRun;
class IOrderHost;

// True when `other` names a later version than `own`: up to four numeric
// parts each ("1.3.10" is later than "1.3.9.0"), missing parts count 0.
bool IsOlderVersion(const QString& own, const QString& other);

class COrderFlow : public QObject {
    Q_OBJECT
public:
    static constexpr int PollMs = 50;

    explicit COrderFlow(IOrderHost& host, QObject* parent = nullptr);
    ~COrderFlow() override;

    // How often the server tasks' status words are read (PollMs unless changed).
    void SetPollInterval(int milliseconds) { m_poll.setInterval(milliseconds); }
    // Where the free space of a folder is read (the file system's own figure
    // unless replaced).
    void SetFreeSpaceProbe(std::function<std::int64_t(const QString& directory)> probe);

    // The order's settings, then its product and file list from the server.
    void Start();
    // Nothing more happens: the tasks are no longer followed and open
    // questions are forgotten.
    void Stop();
    bool IsStopped() const { return m_stopped; }

    // The answer to the question of `id`; one already answered, or asked
    // before a stop, is ignored.
    void Reply(int id, Answer answer);
    bool IsAsking() const { return !m_pending.isEmpty(); }

    // The customer's folder (absolute, ending in '/'; empty for a text that
    // names none): the product's folder in it is made and checked, and the
    // customer is asked about files the download would replace and about
    // too little room. TargetChosen or TargetNotChosen follows.
    void ChooseTarget(const QString& chosen);
    // The stored folder where it still exists, else `fallback` plus the product's folder.
    QString InitialTarget(const QString& fallback) const;

    // Saves the settings to their file; false when that failed.
    bool SaveSettings();

    // The run of the order's files, made on first use.
    CDownloadRun& DownloadRun();
    // The list's files join the run and it starts, into `target` (which exists).
    void StartDownload(const QString& target);
    // Play: paused files go on, else failed and cancelled ones start again
    // (always the latter after `newTarget`, a folder chosen anew).
    void Play(bool newTarget = false);
    // The flow has shown the run's last pass (its questions answered).
    bool IsPassShown() const { return m_passShown; }
    // Whether the order may close now; while files are active the customer
    // is asked first, and Yes stops them and ends the flow.
    bool MayClose();
    // The installers asked for were started one after another; `failedPath`
    // names the one that could not be (those after it were not), else empty.
    void InstallersStarted(const QString& failedPath);

signals:
    void Asked(const dlm::run::SQuestion& question);
    // The product and reseller are known.
    void ProductKnown();
    // The download list is asked for; its sources' load is checked, which may take a while.
    void CheckingSources();
    // The list is there; `resume`: the stored folder holds an earlier
    // download of this order, which goes on there.
    void ListReady(bool resume);
    // The folder is ready and stored; the download may start.
    void TargetChosen(const QString& directory);
    // The customer stays with the choice; `browse`: to pick another folder.
    void TargetNotChosen(bool browse);
    // The flow reported the run's last pass.
    void PassShown();
    // The customer wants the installers started: whoever answers starts
    // them and says so by InstallersStarted.
    void InstallersWanted(const QList<dlm::run::SInstallerStart>& installers);
    // Every file is there and what followed is done: the order is complete.
    void Completed();
    // The order cannot go on (or the customer closed it): the flow is over.
    void Ended();

private:
    // The question's id; 0 when the flow has stopped and asks nothing.
    int Ask(SQuestion question, std::function<void(Answer)> then);
    void Poll();
    void BeginOrder();
    void AwaitInitialization();
    void RequestList();
    void AwaitList();
    void ListArrived();
    void ConfirmTarget(const QString& directory);
    void CheckSpace(const QString& directory);
    void StoreTarget(const QString& directory);
    void SetStage(OrderStage stage);
    void End();
    bool HoldsListedFile(const QString& directory) const;
    bool HoldsUnwrittenFiles(const QString& directory) const;
    // After each pass: the questions of what stopped, one at a time.
    void ReportPass();
    bool ReportUnpackFailures();
    bool ReportFailures();
    void OnRunCompleted();
    void FinishCompletion();
    void RememberInstaller(int fileId, const QString& program);

    IOrderHost& m_host;
    QTimer m_poll;
    std::function<void()> m_waiting;   // what the next poll checks
    std::function<std::int64_t(const QString&)> m_freeSpace;
    QHash<int, std::function<void(Answer)>> m_pending;
    int m_nextQuestion = 1;
    bool m_stopped = false;

    CEngineOperations m_engine;
    // Goes before the engine access it uses.
    std::unique_ptr<CDownloadRun> m_run;
    bool m_passShown = true;
    bool m_diskFullShown = false;
    bool m_writeErrorShown = false;
    bool m_unpackFailureShown = false;
    bool m_failuresShown = false;   // until the next play
    int m_cancelQuestion = 0;
};

} // namespace dlm::run
