/*
 * Drives an order from its token to a chosen folder. Each server step queues a task on the host's
 * pool, stores its checker in m_waiting and lets the timer call that checker until the task's
 * status leaves NotStarted/Running. Questions go out through Asked; their continuations wait in
 * m_pending under the question's id until Reply runs them. Poll does nothing while any question
 * stands, so the flow never moves on past an unanswered question. The folder check runs in order:
 * make the product folder, ask about files it would replace, compare free space, then store the
 * folder and save the settings.
 */
#include "run/OrderFlow.h"

#include "core/LanguageTable.h"
#include "core/OrderIdentity.h"
#include "core/PathHelpers.h"
#include "core/WorkerPool.h"
#include "platform/OwnFolder.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "protocol/Product.h"
#include "protocol/TaskDownload.h"
#include "protocol/TaskInitialization.h"
#include "core/FormatSize.h"
#include "run/DownloadRun.h"
#include "run/DownloadTargets.h"
#include "run/FreeSpace.h"
#include "run/OrderHost.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <array>

namespace dlm::run {

namespace {

// Up to four leading-digit numbers; parts without digits and missing parts are 0.
std::array<long long, 4> VersionParts(const QString& version)
{
    // For example, "1.3.10" gives {1,3,10,0} and "2b.x" gives {2,0,0,0}; parts after the fourth
    // are ignored.
    std::array<long long, 4> parts{};
    const QStringList texts = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (int i = 0; i < 4 && i < texts.size(); ++i) {
        long long value = 0;
        for (const QChar c : texts[i]) {
            // isDigit also accepts digits of other scripts; the code point test stops the part at
            // any digit outside '0'..'9'.
            if (!c.isDigit() || c.unicode() > '9')
                break;
            // The cap of 2^40 keeps value * 10 far below the range of long long, so a long run of
            // digits cannot overflow.
            value = std::min<long long>(value * 10 + (c.unicode() - '0'), 1LL << 40);
        }
        parts[std::size_t(i)] = value;
    }
    return parts;
}

// What went wrong with a server step, in words, from its task status.
QString StartFailureReason(int status, const QString& serverMessage, const core::SFailure& failure)
{
    // The status picks the message. Any status this switch does not name, including an unexpected
    // one, is reported as an unreadable answer.
    switch (status) {
    case protocol::StatusRequestFailed:
        // The request's own words say what the customer or support can act on.
        return core::GetText(QStringLiteral("T_Reason_ServerUnreachable"))
               + (failure.IsFailure() ? QStringLiteral(": ") + failure.message : QString());
    case protocol::StatusEnvelopeNotOk:
        return core::GetFormattedText(QStringLiteral("T_Reason_OrderRefused"),
                                      {serverMessage.isEmpty() ? QStringLiteral("-") : serverMessage});
    case protocol::StatusProductMissing: return core::GetText(QStringLiteral("T_Reason_NoProduct"));
    default: return core::GetText(QStringLiteral("T_Reason_AnswerUnreadable"));
    }
}

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

} // namespace

bool IsOlderVersion(const QString& own, const QString& other)
{
    const auto mine = VersionParts(own);
    const auto theirs = VersionParts(other);
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (mine[i] != theirs[i])
            return mine[i] < theirs[i];
    return false;
}

// The timer is connected here but only started by BeginOrder. m_freeSpace begins as the file
// system's own figure.
COrderFlow::COrderFlow(IOrderHost& host, QObject* parent) : QObject(parent), m_host(host), m_freeSpace(FreeSpace)
{
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, &COrderFlow::Poll);
}

COrderFlow::~COrderFlow() = default;

void COrderFlow::SetFreeSpaceProbe(std::function<std::int64_t(const QString&)> probe)
{
    // A null probe falls back to FreeSpace, so CheckSpace can always call m_freeSpace.
    m_freeSpace = probe ? std::move(probe) : FreeSpace;
}

void COrderFlow::Start()
{
    m_stopped = false;
    BeginOrder();
}

void COrderFlow::Stop()
{
    m_stopped = true;
    m_poll.stop();
    m_waiting = nullptr;
    m_pending.clear();
}

int COrderFlow::Ask(SQuestion question, std::function<void(Answer)> then)
{
    if (m_stopped)
        return 0;
    // Ids start at 1 and only grow, so 0 can mean that nothing was asked, and no id is ever reused
    // while the flow lives.
    question.id = m_nextQuestion++;
    m_pending.insert(question.id, std::move(then));
    emit Asked(question);
    return question.id;
}

void COrderFlow::Reply(int id, Answer answer)
{
    // The continuation is taken out before it runs. A second reply with the same id finds nothing,
    // and the continuation may ask its next question without its own entry making IsAsking true.
    const auto then = m_pending.take(id);
    if (then && !m_stopped)
        then(answer);
}

void COrderFlow::Poll()
{
    // A question stands: nothing moves on until it is answered.
    if (m_stopped || IsAsking() || !m_waiting)
        return;
    m_waiting();
}

void COrderFlow::SetStage(OrderStage stage)
{
    // Each stage change is written to the settings file at once.
    m_host.DownloaderInfo().DialogState = stage;
    SaveSettings();
}

void COrderFlow::End()
{
    Stop();
    emit Ended();
}

bool COrderFlow::SaveSettings()
{
    const protocol::CDownloaderStorage& settings = m_host.Settings();
    // Without a settings path nothing is written, and the call reports failure.
    return !settings.SettingsPath.isEmpty() && settings.Save(settings.SettingsPath);
}

// ---------------------------------------------------------------------------
// Start-up

void COrderFlow::BeginOrder()
{
    protocol::CDownloaderInfo& info = m_host.DownloaderInfo();
    protocol::CDownloaderStorage& settings = m_host.Settings();
    const QString token = m_host.LoadOrderToken();
    // Without a token there is no order: a notice is shown, and either answer ends the flow.
    if (token.isEmpty()) {
        SQuestion notice{0, SQuestion::Kind::NoOrder, QStringLiteral("T_MsgBox_ErrorNoOrderId"), {}, {}};
        Ask(notice, [this](Answer) { End(); });
        return;
    }
    info.OrderId = token;
    const QString directory = protocol::CDownloaderStorage::DefaultSettingsDirectory();
    const QString path = directory + protocol::CDownloaderStorage::SettingsFileName(token);
    settings.SettingsDirectory = directory;
    settings.SettingsPath = path;
    core::CreateDirectoryPath(path);
    m_host.AddFileToDeleteList(path);
    // The path is always rebuilt from the token, and a stored file is loaded only when it already
    // exists.
    if (QFileInfo(path).isFile()) {
        settings.Load(path);
        // The file is where the token says; a location stored inside it
        // (moved, damaged or forged) never decides where the program writes
        // or what it deletes.
        settings.SettingsDirectory = directory;
        settings.SettingsPath = path;
    }
    QString machineId;
    core::ReadMachineGuid(machineId);
    info.MachineId = machineId;

    // A retry comes back here, so a new initialization task is queued and the token and settings
    // are read again.
    m_host.GetTaskPool().QueueTask(
        new protocol::CMLThreadPoolTaskInitialization(info.NewInitialization(), info.GetStep1Url()));
    SetStage(StateInitializing);
    m_waiting = [this] { AwaitInitialization(); };
    m_poll.start();
}

void COrderFlow::AwaitInitialization()
{
    protocol::CDownloaderInfo& info = m_host.DownloaderInfo();
    const int status = info.PollInitStatus();
    // The task is still pending, so the next timer tick checks again.
    if (status == protocol::StatusNotStarted || status == protocol::StatusRunning)
        return;
    // Cleared before asking, so later ticks do nothing until a continuation sets a new checker;
    // the timer itself keeps running.
    m_waiting = nullptr;
    const auto retryOrEnd = [this](Answer answer) {
        if (answer == Answer::Retry)
            BeginOrder();
        else
            End();
    };
    const QString key = QStringLiteral("T_MsgBox_ErrorInitialization");
    if (status != protocol::StatusDone) {
        Ask({0, SQuestion::Kind::StartFailed, key, {}, StartFailureReason(status, info.InitServerMessage, info.InitFailure)},
            retryOrEnd);
        return;
    }
    // A product name that gives no folder name ("..", only reserved
    // characters) would put the files straight into the chosen folder,
    // among the customer's own: as unusable as a missing name.
    if (!info.Product || core::SanitizeName(info.Product->Name).isEmpty()) {
        Ask({0, SQuestion::Kind::StartFailed, key, {}, core::GetText(QStringLiteral("T_Reason_NoProduct"))}, retryOrEnd);
        return;
    }
    emit ProductKnown();
    // The update notice only informs: whatever the answer, the flow goes on to the list.
    if (!info.ApplicationVersion.isEmpty() && IsOlderVersion(m_host.VersionText(), info.ApplicationVersion)) {
        Ask({0, SQuestion::Kind::UpdateNotice, QStringLiteral("T_MsgBox_UpdateNotification"), {}, {}},
            [this](Answer) { RequestList(); });
        return;
    }
    RequestList();
}

void COrderFlow::RequestList()
{
    SetStage(StateProductPageAdded);
    protocol::CDownloaderInfo& info = m_host.DownloaderInfo();
    core::WorkerPool& pool = m_host.GetTaskPool();
    // The timer started in BeginOrder is still running, so AwaitList below is polled. A retry
    // after a failed list comes back here and queues the task again.
    pool.QueueTask(new protocol::CMLThreadPoolTaskDownload(pool.Ref(), info.NewFileList(), info.GetStep2Url()));
    emit CheckingSources();
    SetStage(StateListRequested);
    m_waiting = [this] { AwaitList(); };
}

void COrderFlow::AwaitList()
{
    protocol::CDownloaderInfo& info = m_host.DownloaderInfo();
    const int status = info.PollFileListStatus();
    if (status == protocol::StatusNotStarted || status == protocol::StatusRunning)
        return;
    m_waiting = nullptr;
    if (status != protocol::StatusDone) {
        Ask({0, SQuestion::Kind::ListFailed, QStringLiteral("T_MsgBox_ErrorNoOrderId"), {},
             StartFailureReason(status, {}, info.FileListFailure)},
            [this](Answer answer) {
                if (answer == Answer::Retry)
                    RequestList();
                else
                    End();
            });
        return;
    }
    ListArrived();
}

void COrderFlow::ListArrived()
{
    protocol::CDownloaderInfo& info = m_host.DownloaderInfo();
    // A list that would end in missing or replaced files is refused before
    // anything is downloaded.
    const QString problem = info.FileList ? ListProblem(*info.FileList) : ListProblem(protocol::CDownloadInstructions());
    if (!problem.isEmpty()) {
        Ask({0, SQuestion::Kind::ListUnusable, QStringLiteral("T_MsgBox_ErrorFileList"), {problem}, {}},
            [this](Answer) { End(); });
        return;
    }
    // No more server tasks are followed; from here on, only calls and replies move the flow.
    m_poll.stop();
    const QString target = m_host.Settings().GetTargetPath();
    // Resume only when the stored folder exists, the platform check calls it the program's own
    // folder, and it holds an earlier download of this order.
    const bool resume = !target.isEmpty() && core::DirectoryExists(target)
                        && platform::CheckOwnFolder(target) == platform::FolderCheck::Own && HoldsEarlierDownload(target);
    SetStage(StateDownloadPageAdded);
    emit ListReady(resume);
    SetStage(StatePagesInCharge);
}

// ---------------------------------------------------------------------------
// The folder

QString COrderFlow::InitialTarget(const QString& fallback) const
{
    const QString stored = m_host.Settings().GetTargetPath();
    if (!stored.isEmpty() && core::DirectoryExists(stored))
        return stored;
    const auto& product = m_host.DownloaderInfo().Product;
    const QString folder = ProductFolder(fallback, product ? product->Name : QString());
    // When the product gives no folder name, the fallback itself is used.
    return folder.isEmpty() ? fallback : folder;
}

bool COrderFlow::HoldsListedFile(const QString& directory) const
{
    const auto& list = m_host.DownloaderInfo().FileList;
    if (!list)
        return false;
    // Only the folder's top level is read, with hidden and system files included. Each entry is
    // compared case-insensitively against every listed name, and the first match is enough.
    QDirIterator entries(directory, QDir::Files | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        const QString name = entries.nextFileInfo().fileName();
        for (const protocol::CDownloadFile* file : list->Files)
            if (name.compare(file->Name, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

bool COrderFlow::HoldsUnwrittenFiles(const QString& directory) const
{
    const auto& list = m_host.DownloaderInfo().FileList;
    if (!list)
        return false;
    // True as soon as any listed file's extraction folder under `directory` already holds files.
    for (const protocol::CDownloadFile* file : list->Files)
        if (ExtractionFolderHoldsFiles(*file, directory))
            return true;
    return false;
}

void COrderFlow::ChooseTarget(const QString& chosen)
{
    const auto& product = m_host.DownloaderInfo().Product;
    // An empty text is never passed to PrepareTargetFolder; a default STargetFolder goes through
    // the same checks instead.
    const STargetFolder target = chosen.isEmpty() ? STargetFolder{} : PrepareTargetFolder(chosen, product ? product->Name : QString());
    // False: the customer keeps the current choice rather than being sent to pick another folder.
    const auto stay = [this](Answer) { emit TargetNotChosen(false); };
    if (target.result == STargetFolder::Result::CannotCreate) {
        Ask({0, SQuestion::Kind::TargetUnusable, QStringLiteral("T_PageProductInfo_MsgBox_ErrorCreatingTargetDirectory"), {}, {}},
            stay);
        return;
    }
    if (target.result == STargetFolder::Result::Refused) {
        Ask({0, SQuestion::Kind::TargetUnusable, QStringLiteral("T_PageProductInfo_MsgBox_ErrorTargetRefused"),
             {Shown(target.path), target.reason}, {}},
            stay);
        return;
    }
    ConfirmTarget(target.path);
}

void COrderFlow::ConfirmTarget(const QString& directory)
{
    // Listed files, or an archive's folder already holding files, would be
    // replaced by this download: the customer decides. An earlier download
    // of this order goes on there without a question.
    if (!HoldsEarlierDownload(directory) && (HoldsListedFile(directory) || HoldsUnwrittenFiles(directory))) {
        Ask({0, SQuestion::Kind::FoundInstallation, QStringLiteral("T_PageProductInfo_MsgBox_QuestionFoundInstallation"),
             {Shown(directory)}, {}},
            [this, directory](Answer answer) {
                if (answer == Answer::Yes)
                    CheckSpace(directory);
                else
                    emit TargetNotChosen(false);
            });
        return;
    }
    CheckSpace(directory);
}

void COrderFlow::CheckSpace(const QString& directory)
{
    const auto& list = m_host.DownloaderInfo().FileList;
    // With no list, needed is 0 and free is -1, so the folder is stored at once. An unknown free
    // figure (negative) also lets it through.
    const std::int64_t needed = list ? SpaceNeeded(FileSpaces(*list, directory)) : 0;
    const std::int64_t free = list ? m_freeSpace(directory) : -1;
    if (free < 0 || needed <= free) {
        StoreTarget(directory);
        return;
    }
    // For example, 5 GB needed against 3 GB free asks this question with both sizes formatted. Yes
    // stores the folder anyway; any other answer sends the customer to browse for another one.
    Ask({0, SQuestion::Kind::NotEnoughSpace, QStringLiteral("T_PageProductInfo_MsgBox_NotEnoughSpace"),
         {Shown(directory), core::FormatSize("%.1f", static_cast<double>(needed)),
          core::FormatSize("%.1f", static_cast<double>(free))},
         {}},
        [this, directory](Answer answer) {
            if (answer == Answer::Yes)
                StoreTarget(directory);
            else
                emit TargetNotChosen(true);
        });
}

void COrderFlow::StoreTarget(const QString& directory)
{
    protocol::CDownloaderStorage& settings = m_host.Settings();
    settings.SetTargetPath(directory);
    // Saved now, not only at close: a run that ends abruptly must still find
    // its folder (and its resume records) on the next start.
    SaveSettings();
    // The folder is announced only after the save was tried, so listeners see the stored path.
    emit TargetChosen(directory);
}

} // namespace dlm::run
