#include "ui/MainWindow.h"

#include "protocol/DownloaderStorage.h"
#include "core/LanguageTable.h"
#include "core/OrderIdentity.h"
#include "core/PathHelpers.h"
#include "engine/DownloadMetaInfo.h"
#include "platform/OwnFolder.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "protocol/TaskDownload.h"
#include "protocol/TaskInitialization.h"
#include "ui/Application.h"
#include "ui/Images.h"
#include "ui/MessageBox.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/kit/ScreenFit.h"
#include "run/DownloadTargets.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/PageInitialization.h"
#include "ui/pages/PageProductinfo.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QSessionManager>
#include <QVBoxLayout>

#include <array>

namespace dlm::ui {

namespace {
constexpr int ProductPageIndex = 1;

// Up to four leading-digit numbers; parts without digits and missing parts are 0.
std::array<long long, 4> VersionParts(const QString& version)
{
    std::array<long long, 4> parts{};
    const QStringList texts = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (int i = 0; i < 4 && i < texts.size(); ++i) {
        long long value = 0;
        for (const QChar c : texts[i]) {
            if (!c.isDigit() || c.unicode() > '9')
                break;
            value = std::min<long long>(value * 10 + (c.unicode() - '0'), 1LL << 40);
        }
        parts[std::size_t(i)] = value;
    }
    return parts;
}

// Held for one run of the step handler; a nested run (inside a message box)
// finds it taken and returns at once.
class StepGuard {
public:
    explicit StepGuard(int& flag) : m_flag(flag), m_taken(flag == 0)
    {
        if (m_taken)
            m_flag = 1;
    }
    ~StepGuard()
    {
        if (m_taken)
            m_flag = 0;
    }
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;
    bool taken() const { return m_taken; }

private:
    int& m_flag;
    bool m_taken;
};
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

CKZWDlg::CKZWDlg(IApplication& app, QWidget* parent)
    : QDialog(parent),
      m_app(app),
      m_sheet(new kit::CMLPropertySheetThin(this)),
      m_initializationPage(new CPageInitialization)
{
    setObjectName(QStringLiteral("KZWDlg"));
    setWindowTitle(QString::fromLatin1(MessageBoxCaption));
    // Customised: without it the window manager offers every button, Maximize
    // too, on a window whose size is fixed.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QIcon icon;
    icon.addPixmap(QPixmap(PngResourcePath(PngLogo)));
    setWindowIcon(icon);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_sheet);
    m_sheet->AddPage(m_initializationPage);
    m_sheet->SetActivePage(0);
    // The window has the size of its template, the pages are laid out for it;
    // on a screen with less room it takes what fits and the pages follow.
    new kit::CScreenFit(*this, m_initializationPage->templateSizePixels());

    SavedCaption = windowTitle();

    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnSessionEnd(); });
    m_stepTimer.setInterval(StepIntervalMs);
    connect(&m_stepTimer, &QTimer::timeout, this, &CKZWDlg::Idle);
    m_stepTimer.start();
}

CKZWDlg::~CKZWDlg() = default;

void CKZWDlg::Idle()
{
    StepHandler();
    for (int i = 0; i < m_sheet->PageCount(); ++i)
        if (auto* page = m_sheet->Page(i))
            page->OnIdle();
}

namespace {

// What went wrong with a server step, in words, from its task status.
QString StartFailureReason(int status, const QString& serverMessage)
{
    switch (status) {
    case protocol::StatusRequestFailed: return core::GetText(QStringLiteral("T_Reason_ServerUnreachable"));
    case protocol::StatusEnvelopeNotOk:
        return core::GetFormattedText(QStringLiteral("T_Reason_OrderRefused"),
                                      {serverMessage.isEmpty() ? QStringLiteral("-") : serverMessage});
    case protocol::StatusProductMissing: return core::GetText(QStringLiteral("T_Reason_NoProduct"));
    default: return core::GetText(QStringLiteral("T_Reason_AnswerUnreadable"));
    }
}

} // namespace

void CKZWDlg::StepHandler()
{
    StepGuard guard(m_stepGuard);
    if (!guard.taken() || !m_stepTimer.isActive())
        return;
    switch (m_app.DownloaderInfo().DialogState.load()) {
    case StateStart: StateStartRun(); break;
    case StateInitializing: StateWaitForInitialization(); break;
    case StateProductPageAdded: StateRequestList(); break;
    case StateListRequested: StateWaitForList(); break;
    case StateDownloadPageAdded:
        m_app.DownloaderInfo().DialogState = StatePagesInCharge;
        SaveSettings();
        break;
    default: break;
    }
}

void CKZWDlg::StateStartRun()
{
    protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    protocol::CDownloaderStorage& settings = m_app.Settings();
    const QString token = m_app.LoadOrderToken();
    if (token.isEmpty()) {
        FailAndClose("T_MsgBox_ErrorNoOrderId");
        return;
    }
    info.OrderId = token;
    const QString directory = protocol::CDownloaderStorage::DefaultSettingsDirectory();
    const QString path = directory + protocol::CDownloaderStorage::SettingsFileName(token);
    settings.SettingsDirectory = directory;
    settings.SettingsPath = path;
    core::CreateDirectoryPath(path);
    m_app.AddFileToDeleteList(path);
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

    m_app.GetTaskPool().QueueTask(new protocol::CMLThreadPoolTaskInitialization(info.NewInitialization(), info.GetStep1Url()));
    info.DialogState = StateInitializing;
    SaveSettings();
}

void CKZWDlg::StateWaitForInitialization()
{
    protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    const int status = info.PollInitStatus();
    if (status < 0) {
        FailWithRetry("T_MsgBox_ErrorInitialization", StartFailureReason(status, info.InitServerMessage), StateStart);
        return;
    }
    if (status != protocol::StatusDone)
        return;
    // A product name that gives no folder name ("..", only reserved
    // characters) would put the files straight into the chosen folder,
    // among the customer's own: as unusable as a missing name.
    if (!info.Product || core::SanitizeName(info.Product->Name).isEmpty()) {
        FailWithRetry("T_MsgBox_ErrorInitialization", core::GetText(QStringLiteral("T_Reason_NoProduct")), StateStart);
        return;
    }
    RedrawNow();
    m_productPage = new CPageProductinfo(m_app);
    m_sheet->AddPage(m_productPage);
    if (!info.ApplicationTitle.isEmpty())
        setWindowTitle(info.ApplicationTitle);
    if (!info.ApplicationVersion.isEmpty() && IsOlderVersion(m_app.VersionText(), info.ApplicationVersion)) {
        m_sheet->SetActivePage(ProductPageIndex);
        ShowMessageBox(this, QStringLiteral("T_MsgBox_UpdateNotification"), QMessageBox::Information);
        if (!m_stepTimer.isActive())
            return;   // closed while the notice was open
    }
    info.DialogState = StateProductPageAdded;
    RedrawNow();
    SaveSettings();
}

void CKZWDlg::StateRequestList()
{
    protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    core::WorkerPool& pool = m_app.GetTaskPool();
    pool.QueueTask(new protocol::CMLThreadPoolTaskDownload(pool.Ref(), info.NewFileList(), info.GetStep2Url()));
    info.DialogState = StateListRequested;
    m_initializationPage->ShowCheckingMirrors();
    SaveSettings();
}

void CKZWDlg::StateWaitForList()
{
    protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    const int status = info.PollFileListStatus();
    if (status < 0) {
        m_sheet->SetActivePage(ProductPageIndex);
        FailWithRetry("T_MsgBox_ErrorNoOrderId", StartFailureReason(status, {}), StateProductPageAdded);
        return;
    }
    if (status != protocol::StatusDone)
        return;
    // A list that would end in missing or replaced files is refused before
    // anything is downloaded.
    const QString problem = info.FileList ? run::ListProblem(*info.FileList) : run::ListProblem(protocol::CDownloadInstructions());
    if (!problem.isEmpty()) {
        m_sheet->SetActivePage(ProductPageIndex);
        ShowMessageBox(this, QStringLiteral("T_MsgBox_ErrorFileList"), QMessageBox::Critical, QMessageBox::Ok, {problem});
        if (m_stepTimer.isActive())
            reject();
        return;
    }
    AddDownloadPage(new CPageDownload(m_app));
    const QString target = m_app.Settings().GetTargetPath();
    if (!target.isEmpty() && core::DirectoryExists(target) && platform::CheckOwnFolder(target) == platform::FolderCheck::Own
        && engine::HasDirectoryRecords(target)) {
        m_sheet->SetActivePage(m_downloadPage);
    } else {
        m_sheet->SetActivePage(ProductPageIndex);
        m_productPage->RevealDirectoryChoice();
    }
    RedrawNow();
    info.DialogState = StateDownloadPageAdded;
    SaveSettings();
}

void CKZWDlg::AddDownloadPage(CPageDownload* page)
{
    m_downloadPage = page;
    m_sheet->AddPage(page);
    connect(page, &CPageDownload::CaptionSuffixChanged, this, [this](const QString& suffix) {
        CaptionSuffix = suffix;
        RefreshCaption(false);
    });
    connect(page, &CPageDownload::CloseRequested, this, &CKZWDlg::reject);
}

void CKZWDlg::FailAndClose(const char* key)
{
    ShowMessageBox(this, QString::fromLatin1(key), QMessageBox::Critical);
    if (m_stepTimer.isActive())
        reject();
}

void CKZWDlg::FailWithRetry(const char* key, const QString& reason, int retryState)
{
    const QString name = QString::fromLatin1(key);
    QString text = core::GetText(name);
    if (!reason.isEmpty())
        text += QStringLiteral("\n\n") + reason.left(1).toUpper() + reason.mid(1)
                + (reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral("."));
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(MessageBoxCaption), text,
                    QMessageBox::Retry | QMessageBox::Close, this);
    PrepareMessageBox(box, name);
    box.setDefaultButton(QMessageBox::Retry);
    const bool retry = box.exec() == QMessageBox::Retry;
    if (!m_stepTimer.isActive())
        return;   // closed while the box was open
    if (retry)
        m_app.DownloaderInfo().DialogState = retryState;
    else
        reject();
}

void CKZWDlg::RedrawNow()
{
    if (isVisible())
        repaint();
}

bool CKZWDlg::SaveSettings()
{
    const protocol::CDownloaderStorage& settings = m_app.Settings();
    return !settings.SettingsPath.isEmpty() && settings.Save(settings.SettingsPath);
}

void CKZWDlg::reject()
{
    if (auto* page = m_sheet->ActivePage(); page && !page->OnQueryCancel())
        return;
    if (SaveSettings())
        m_app.AddFileToDeleteList(m_app.Settings().SettingsPath);
    m_stepTimer.stop();
    QDialog::reject();
}

void CKZWDlg::RefreshCaption(bool readCaption)
{
    if (readCaption)
        SavedCaption = windowTitle();
    if (isMinimized())
        setWindowTitle(SavedCaption + CaptionSuffix);
}

void CKZWDlg::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    if (isMinimized()) {
        RefreshCaption(true);
    } else if (!SavedCaption.isEmpty() && windowTitle() != SavedCaption) {
        setWindowTitle(SavedCaption);
        CaptionSuffix.clear();
    }
}

void CKZWDlg::OnSecondInstance(const QStringList&)
{
    if (!isVisible())
        return;
    showNormal();
    raise();
    activateWindow();
    repaint();
}

bool CKZWDlg::DownloadPageVisible() const
{
    return m_downloadPage && m_downloadPage->isVisible();
}

void CKZWDlg::OnSuspend()
{
    if (!DownloadPageVisible())
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_downloadPage->StopAll();
    QApplication::restoreOverrideCursor();
}

void CKZWDlg::OnResume()
{
    if (!DownloadPageVisible())
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_downloadPage->PrepareRestart();
    QApplication::restoreOverrideCursor();
}

void CKZWDlg::OnSessionEnd() { OnSuspend(); }

void CKZWDlg::OnTerminationSignal()
{
    OnSessionEnd();
    // An open box would hold the close until someone answers it.
    for (int open = 0; open < 8; ++open) {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box || box == this)
            break;
        box->reject();
        box->hide();   // a hidden box is no longer the active modal widget
    }
    reject();
}

} // namespace dlm::ui
