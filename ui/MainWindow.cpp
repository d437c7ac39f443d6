/*
 * Drives the main dialog from the order flow's signals: the initialization page is there from the
 * start, the product page is added when the product is known, the download page when the list is
 * ready, and each question opens a box whose answer goes back through Reply with that question's
 * id. A timer calls every page's OnIdle. Closing, by the user, the flow's end or a termination
 * signal, goes through reject, which lets the active page refuse, saves the settings, then stops
 * the timer and the flow.
 */
#include "ui/MainWindow.h"

#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "run/OrderFlow.h"
#include "ui/Images.h"
#include "ui/MessageBox.h"
#include "ui/QuestionBox.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/kit/ScreenFit.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/PageInitialization.h"
#include "ui/pages/PageProductinfo.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QSessionManager>
#include <QVBoxLayout>

namespace dlm::ui {

namespace {
// The product page is the second page added, after the initialization page.
constexpr int ProductPageIndex = 1;
} // namespace

CKZWDlg::CKZWDlg(IApplication& app, run::COrderFlow* flow, QWidget* parent)
    : QDialog(parent),
      m_app(app),
      m_flow(flow),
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

    // At session end the downloads stop as they do on suspend.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnSessionEnd(); });
    m_idleTimer.setInterval(IdleIntervalMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &CKZWDlg::Idle);
    m_idleTimer.start();
    if (m_flow)
        Follow(*m_flow);
}

CKZWDlg::~CKZWDlg() = default;

void CKZWDlg::Idle()
{
    for (int i = 0; i < m_sheet->PageCount(); ++i)
        if (auto* page = m_sheet->Page(i))
            page->OnIdle();
}

void CKZWDlg::Follow(run::COrderFlow& flow)
{
    connect(&flow, &run::COrderFlow::Asked, this, &CKZWDlg::Answer);
    connect(&flow, &run::COrderFlow::ProductKnown, this, &CKZWDlg::AddProductPage);
    connect(&flow, &run::COrderFlow::CheckingSources, m_initializationPage, &CPageInitialization::ShowCheckingMirrors);
    connect(&flow, &run::COrderFlow::ListReady, this, &CKZWDlg::AddPagesForList);
    connect(&flow, &run::COrderFlow::Ended, this, &CKZWDlg::reject);
}

void CKZWDlg::AddProductPage()
{
    RedrawNow();
    // A retried start finds its product page in place.
    if (!m_productPage) {
        m_productPage = new CPageProductinfo(m_app, *m_flow);
        m_sheet->AddPage(m_productPage);
    }
    const QString title = m_app.DownloaderInfo().ApplicationTitle;
    if (!title.isEmpty())
        setWindowTitle(title);
}

void CKZWDlg::AddPagesForList(bool resume)
{
    AddDownloadPage(new CPageDownload(m_app, *m_flow));
    if (resume) {
        m_sheet->SetActivePage(m_downloadPage);
    } else {
        m_sheet->SetActivePage(ProductPageIndex);
        // Relies on AddProductPage having run before the list is ready, since m_productPage is
        // used here without a check.
        m_productPage->RevealDirectoryChoice();
    }
    RedrawNow();
}

void CKZWDlg::Answer(const run::SQuestion& question)
{
    using Kind = run::SQuestion::Kind;
    // What the list's questions are about is on the product page.
    if (m_productPage
        && (question.kind == Kind::UpdateNotice || question.kind == Kind::ListFailed || question.kind == Kind::ListUnusable))
        m_sheet->SetActivePage(ProductPageIndex);
    // The id is copied into the callback so the reply names this question even if others are asked
    // meanwhile; m_flow is checked again when the answer arrives.
    const int id = question.id;
    OpenQuestionBox(this, question, [this, id](run::Answer answer) {
        if (m_flow)
            m_flow->Reply(id, answer);
    });
}

void CKZWDlg::AddDownloadPage(CPageDownload* page)
{
    m_downloadPage = page;
    m_sheet->AddPage(page);
    // The suffix shows only while minimised; RefreshCaption(false) keeps SavedCaption as it is.
    connect(page, &CPageDownload::CaptionSuffixChanged, this, [this](const QString& suffix) {
        CaptionSuffix = suffix;
        RefreshCaption(false);
    });
    connect(page, &CPageDownload::CloseRequested, this, &CKZWDlg::reject);
}

void CKZWDlg::RedrawNow()
{
    if (isVisible())
        repaint();
}

bool CKZWDlg::SaveSettings()
{
    const protocol::CDownloaderStorage& settings = m_app.Settings();
    // An empty settings path counts as a failed save, so nothing is written and nothing is queued
    // for deletion.
    return !settings.SettingsPath.isEmpty() && settings.Save(settings.SettingsPath);
}

void CKZWDlg::reject()
{
    // A page that refuses the cancel keeps the window open with nothing saved or stopped.
    if (auto* page = m_sheet->ActivePage(); page && !page->OnQueryCancel())
        return;
    // Only a successful save queues the settings file for deletion.
    if (SaveSettings())
        m_app.AddFileToDeleteList(m_app.Settings().SettingsPath);
    // The timer and the flow stop before the dialog closes, so neither drives the pages
    // afterwards.
    m_idleTimer.stop();
    if (m_flow)
        m_flow->Stop();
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
    // Only window-state changes matter: minimising reads the current caption and appends the
    // suffix; restoring puts the saved caption back and empties the suffix.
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
    // Nothing to do before the download page exists or while another page is on screen.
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
    // reject still asks the active page, which may keep the window open.
    reject();
}

} // namespace dlm::ui
