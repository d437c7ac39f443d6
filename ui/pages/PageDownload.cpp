/*
 * Builds the download page from its layout template and keeps its widgets in step with the order's
 * download run. The run's Passed and Completed signals arrive queued and drive OnPassed and
 * UpdateCommandStates, while FileChanged refreshes single rows of the list model. Activation, Play
 * and Pause call into the flow or the run and then recompute which buttons are enabled. BeginBusy
 * and EndBusy pair the busy flag with one override cursor, and the destructor pops that cursor if
 * it is still held.
 */
#include "ui/pages/PageDownload.h"

#include "core/LanguageTable.h"
#include "core/PathHelpers.h"
#include "platform/OwnFolder.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "protocol/Product.h"
#include "run/DownloadRun.h"
#include "run/DownloadTargets.h"
#include "run/OrderFlow.h"
#include "ui/Application.h"
#include "ui/Images.h"
#include "ui/MarkupTemplates.h"
#include "ui/MessageBox.h"
#include "ui/PageTemplates.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/DownloadListView.h"
#include "ui/downloadlist/FormatSize.h"
#include "ui/downloadlist/StatusMarkup.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/OfficeBorder.h"
#include "ui/kit/StaticPng.h"
#include "ui/pages/InstallerSequence.h"
#include "ui/pages/PageInitialization.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QStandardPaths>

namespace dlm::ui {

using protocol::CDownloadFile;

namespace {

// Control ids used to look up each control's rectangle in the page template.
constexpr int HeadingId = 1002;
constexpr int PictureId = 1005;
constexpr int ListId = 1006;
constexpr int StripId = 1009;
constexpr int PlayId = 1010;
constexpr int PauseId = 1011;
constexpr int StopId = 1012;
constexpr int CancelId = 2;

QString Text(const char* key) { return core::GetText(QLatin1String(key)); }

// A wait cursor for the length of a scope.
class WaitCursor {
public:
    // Qt keeps override cursors on a stack: each scope pushes one and pops it on exit, so inside a
    // busy state it stacks on top of the busy cursor.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

// A line of plain text on the button strip: its background comes from the
// page (the strip's texture lined up with the strip), so a shorter text
// never leaves the old one behind.
class CStripLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The label fills its rectangle only when the page supplies a background; otherwise it
        // paints as a plain QLabel.
        if (const auto background = kit::RequestControlColor(this, kit::ControlKind::Static)) {
            QPainter painter(this);
            kit::FillBackground(painter, rect(), *background);
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

CPageDownload::CPageDownload(IApplication& app, run::COrderFlow& flow, QWidget* parent)
    : kit::CMLPropertyPage(QSize(430, 214), parent),
      m_app(app),
      m_model(new CDownloadListModel(this)),
      m_stripBrush(QImage(PngResourcePath(PngStripTexture))),
      m_flow(flow),
      m_run(flow.DownloadRun())
{
    setObjectName(QStringLiteral("PageDownload"));
    SetupControls();
    // The connection is queued, so these handlers run from the event loop after the run's pass has
    // returned, not inside it.
    connect(&m_run, &run::CDownloadRun::Passed, this, &CPageDownload::OnPassed, Qt::QueuedConnection);
    connect(&m_run, &run::CDownloadRun::Completed, this, &CPageDownload::UpdateCommandStates, Qt::QueuedConnection);
    // A row is redrawn when its file changes, not at every pass.
    connect(&m_run, &run::CDownloadRun::FileChanged, m_model, &CDownloadListModel::RefreshFile);
    // The installer sequence is parented to the page, so it lives as long as the page.
    connect(&m_flow, &run::COrderFlow::InstallersWanted, this, [this](const QList<run::SInstallerStart>& installers) {
        StartInstallers(m_flow, installers, this);
    });
}

CPageDownload::~CPageDownload()
{
    // Pops the cursor BeginBusy pushed if EndBusy never ran, so the application is not left
    // showing a wait cursor.
    if (m_busyCursor)
        QApplication::restoreOverrideCursor();
}

void CPageDownload::SetupControls()
{
    const protocol::CDownloaderInfo& info = m_app.DownloaderInfo();

    // Heading: product name and total size.
    m_heading = new kit::CMarkupStatic(this);
    PlaceControl(m_heading, TemplateControlRect(TemplatePageDownload, HeadingId));
    // The product name is escaped because it goes into markup.
    QString text = QStringLiteral("<Bold>") + EscapeXml(ProductName()) + QStringLiteral("</Bold>");
    // With no file list, or a total of zero, the heading shows only the bold product name.
    const std::uint64_t total = info.FileList ? info.FileList->TotalSize : 0;
    if (total != 0) {
        QString size = FormatSize("%.1f", static_cast<double>(total));
        // Non-breaking spaces keep the formatted size from wrapping at its spaces.
        size.replace(QLatin1Char(' '), QLatin1String("&#160;"));
        text += QStringLiteral(" (") + size + QStringLiteral(")");
    }
    QString heading = LoadTemplateText(TemplateDownloadHeading);
    heading.replace(QStringLiteral("%Text%"), text);
    m_heading->SetMarkupText(heading);
    SetAnchor(m_heading, {0.5, 0, 0.5, 0});

    m_picture = new kit::CStaticPng(this);
    PlaceControl(m_picture, TemplateControlRect(TemplatePageDownload, PictureId));
    if (info.Product && info.Product->Picture)
        ShowPicture(*m_picture, *info.Product->Picture);
    SetAnchor(m_picture, {0.5, 0, 0.5, 0});

    auto* strip = new kit::CMLOfficeBorder<kit::CMLResizeBackground>(this);
    strip->setFrameStyle(QFrame::Box | QFrame::Plain);
    strip->SetBrush(m_stripBrush);
    m_strip = strip;
    PlaceControl(m_strip, TemplateControlRect(TemplatePageDownload, StripId));
    SetAnchor(m_strip, {0, 0, 1, 0});

    auto* list = new kit::CMLOfficeBorder<CDownloadListView>(this);
    list->setObjectName(QStringLiteral("DownloadList"));
    list->setFrameStyle(QFrame::Box | QFrame::Plain);
    list->setLineWidth(1);
    list->SetListModel(m_model);
    m_list = list;
    PlaceControl(m_list, TemplateControlRect(TemplatePageDownload, ListId));
    SetAnchor(m_list, {0, 0, 1, 1});

    const auto smallTheme = MakeButtonTheme(PngSmallButtonStrip);
    const auto makeSmall = [&](int id, int icon, const char* tip, const char* name) {
        auto* button = new kit::CThemedButton(this);
        button->setObjectName(QLatin1String(name));
        button->SetTheme(smallTheme);
        button->setIcon(LoadIconResource(icon));
        button->setIconSize(QSize(16, 16));
        button->setToolTip(Text(tip).toHtmlEscaped());
        // An icon says nothing to a screen reader: the tooltip's words name it.
        button->setAccessibleName(Text(tip));
        // Reached by Tab, between the list and Cancel; a click leaves the focus where it was.
        button->setFocusPolicy(Qt::TabFocus);
        PlaceControl(button, TemplateControlRect(TemplatePageDownload, id));
        return button;
    };
    m_play = makeSmall(PlayId, PngPlayIcon, "Q_PageDownload_btnPlay", "btnPlay");
    m_pause = makeSmall(PauseId, PngPauseIcon, "Q_PageDownload_btnPause", "btnPause");
    m_stop = makeSmall(StopId, PngStopIcon, "Q_PageDownload_btnStop", "btnStop");
    m_stop->hide();   // no command of its own
    m_stop->setEnabled(false);
    connect(m_play, &QPushButton::clicked, this, &CPageDownload::Play);
    connect(m_pause, &QPushButton::clicked, this, &CPageDownload::Pause);

    // Rate and time left, right of the buttons.
    m_rateLabel = new CStripLabel(this);
    m_rateLabel->setObjectName(QStringLiteral("lblRate"));
    m_rateLabel->setTextFormat(Qt::PlainText);
    m_rateLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette palette = m_rateLabel->palette();
    palette.setColor(QPalette::WindowText, QColor(43, 43, 43));
    m_rateLabel->setPalette(palette);
    const QRect strip108 = TemplateControlRect(TemplatePageDownload, StripId);
    // The label starts at x = 173 and is inset 2 px from the strip's top, bottom and right. For a
    // strip whose right edge is 429 and height is 24, it gets a width of 254 and a height of 20.
    PlaceControl(m_rateLabel, QRect(173, strip108.top() + 2, strip108.right() - 173 - 2, strip108.height() - 4));
    SetAnchor(m_rateLabel, {0, 0, 1, 0});
    // It stays hidden until UpdateRate has a line to show.
    m_rateLabel->hide();

    m_cancel = new kit::CThemedButton(Text("T_PageDownload_btnCancel"), this);
    m_cancel->setObjectName(QStringLiteral("btnCancel"));
    m_cancel->SetTheme(MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white)));
    PlaceControl(m_cancel, TemplateControlRect(TemplatePageDownload, CancelId));
    SetAnchor(m_cancel, {0.5, 1, 0.5, 1});
    // Cancel closes the main window, which asks this page first.
    connect(m_cancel, &QPushButton::clicked, this, &CPageDownload::CloseRequested);

    AddPageLogo(*this, TemplatePageDownload);
    // The strip is lowered so the buttons and label placed over it stay above it.
    m_strip->lower();
    UpdateCommandStates();
}

std::optional<kit::ControlBackground> CPageDownload::ControlColor(QWidget* control, kit::ControlKind kind)
{
    // Statics and buttons lying within the strip get the strip's texture, aligned to the strip, so
    // neighbouring controls join up. The strip itself and every other control fall back to the
    // page's own colours.
    if (m_strip && control != m_strip && (kind == kit::ControlKind::Static || kind == kit::ControlKind::Button)
        && kit::LiesInside(control, m_strip))
        return kit::AlignedBackground(control, m_strip, m_stripBrush);
    return kit::CMLPropertyPage::ControlColor(control, kind);
}

QString CPageDownload::TargetPath() const
{
    return m_app.Settings().GetTargetPath();
}

QString CPageDownload::ProductName() const
{
    const auto& product = m_app.DownloaderInfo().Product;
    return product ? product->Name : QString();
}

void CPageDownload::BeginBusy()
{
    // m_busy records pending work; m_busyCursor records whether this page holds an override
    // cursor, so repeated calls push it only once.
    m_busy = 1;
    if (!m_busyCursor) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_busyCursor = true;
    }
}

void CPageDownload::EndBusy()
{
    m_busy = 0;
    if (m_busyCursor) {
        QApplication::restoreOverrideCursor();
        m_busyCursor = false;
    }
}

// ---------------------------------------------------------------------------
// Rows

void CPageDownload::BuildRows()
{
    const auto& list = m_app.DownloaderInfo().FileList;
    if (!list)
        return;
    m_run.AddFiles(*list);
    m_model->AddRows(m_run.Files());
}

void CPageDownload::RefreshStatus()
{
    m_model->RefreshStatus();
}

// ---------------------------------------------------------------------------
// Activation and the target directory

void CPageDownload::OnSetActive()
{
    BeginBusy();
    BuildRows();
    RefreshStatus();
    UpdateCommandStates();
    // Only the first activation checks the target directory and starts the download; later
    // activations just refresh the rows and buttons.
    if (m_firstActivation) {
        m_firstActivation = 0;
        // Repainted at once so the page is drawn before a folder dialog may open.
        window()->repaint();
        if (EnsureTargetDirectory()) {
            // The busy state stays on; OnPassed ends it after the first pass.
            m_flow.StartDownload(TargetPath());
        } else {
            EndBusy();
            // EndBusy pops the busy cursor first, so the wait cursor here lasts only while StopAll
            // runs.
            WaitCursor wait;
            StopAll();
        }
    } else {
        EndBusy();
    }
}

bool CPageDownload::EnsureTargetDirectory()
{
    const QString stored = TargetPath();
    // A stored folder that exists and passes the own-folder check needs no question.
    if (!stored.isEmpty() && core::DirectoryExists(stored) && platform::CheckOwnFolder(stored) == platform::FolderCheck::Own)
        return true;
    // The same dialog as the product page's: wide enough for its title, in
    // the program's language, at the folder that went missing or its parent.
    QString start = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Walks up from the stored path to the nearest folder that still exists. For example, with
    // C:/a/b/c gone but C:/a present, the dialog opens at C:/a. An empty stored path skips the
    // walk and keeps the desktop.
    for (QString path = QDir::cleanPath(stored); !stored.isEmpty(); path = QFileInfo(path).path()) {
        if (QFileInfo(path).isDir()) {
            start = path;
            break;
        }
        if (path == QFileInfo(path).path())
            break;   // the root, and it is gone too
    }
    const auto dialog = kit::CBrowseEdit::MakeFolderDialog(window(), Text("T_PageProductInfo_SelectTargetDirectory"), start);
    const QString chosen = dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()
                               ? dialog->selectedFiles().first()
                               : QString();
    if (chosen.isEmpty())
        return false;
    // The chosen folder gets a trailing separator before PrepareTargetFolder, which also receives
    // the product name.
    const run::STargetFolder target = run::PrepareTargetFolder(core::WithTrailingSeparator(chosen), ProductName());
    switch (target.result) {
    case run::STargetFolder::Result::Ready:
        // Only a ready target is stored, and it is the path that PrepareTargetFolder returned, not
        // the folder that was chosen.
        m_app.Settings().SetTargetPath(target.path);
        return true;
    case run::STargetFolder::Result::Refused:
        ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_ErrorTargetRefused"), QMessageBox::Information,
                       QMessageBox::Ok, {Shown(target.path), target.reason});
        return false;
    // CannotCreate falls through to the generic creation error below.
    case run::STargetFolder::Result::CannotCreate: break;
    }
    ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_ErrorCreatingTargetDirectory"),
                   QMessageBox::Information);
    return false;
}

// ---------------------------------------------------------------------------
// The timer

void CPageDownload::TimerTick()
{
    m_run.Tick();
}

// These pass through to the run, which holds all file state.
void CPageDownload::SetTickInterval(int milliseconds) { m_run.SetTickInterval(milliseconds); }
bool CPageDownload::IsHeldBack(const CDownloadFile& file) const { return m_run.IsHeldBack(file); }
bool CPageDownload::IsActive() const { return m_run.IsActive(); }
bool CPageDownload::AllFinished() const { return m_run.AllFinished(); }
bool CPageDownload::IsRunning() const { return m_run.IsRunning(); }
bool CPageDownload::IsCompleted() const { return m_run.IsCompleted(); }
int CPageDownload::RunCount() const { return m_run.RunCount(); }

void CPageDownload::OnPassed()
{
    protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    const run::CDownloadRun::SPass& pass = m_run.LastPass();
    UpdateRate();
    UpdateCommandStates();

    // The percentage is rounded by %.0f: an OverallPercent of 41.6 makes the suffix end in "42%".
    if (pass.active > 0)
        emit CaptionSuffixChanged(QStringLiteral(" - ")
                                  + core::GetText(QStringLiteral("T_PageDownload_ProcessingStep_Downloading"), QStringLiteral(" "))
                                  + QString::asprintf("%.0f%%", info.OverallPercent));
    else if (pass.paused > 0)
        emit CaptionSuffixChanged(QStringLiteral(" - ") + Text("T_PageDownload_ProcessingStep_DownloadPaused"));
    else
        emit CaptionSuffixChanged(QString());

    // The first pass after a start ends the busy state that BeginBusy began.
    if (m_busy)
        EndBusy();
}

void CPageDownload::UpdateRate()
{
    // Only bytes that arrived between two ticks count: a resumed file
    // reports its earlier bytes at once, which is no transfer rate.
    bool downloading = false;
    QHash<int, std::int64_t> seen;
    for (const CDownloadFile* file : m_run.Files()) {
        // A file adds to the byte count only while it is downloading with no step detail. Any
        // downloading file, with or without a detail, keeps the rate line alive.
        const bool transferring = file->ProcessingStep == protocol::StepDownloading && file->StepDetail == DetailNone;
        if (file->ProcessingStep == protocol::StepDownloading)
            downloading = true;
        if (transferring) {
            seen.insert(file->Id, file->BytesDone);
            const auto before = m_rateBytes.constFind(file->Id);
            if (before != m_rateBytes.constEnd())
                m_countedBytes += std::max<std::int64_t>(0, file->BytesDone - before.value());
        }
    }
    // Replacing the map forgets files that stopped transferring, so a file that resumes later
    // starts from a fresh baseline.
    m_rateBytes = seen;
    if (!downloading) {
        m_rate.Reset();
        m_rateLabel->hide();
        return;
    }
    // The clock starts at the first tick with a downloading file and is not restarted, so each
    // sample pairs elapsed milliseconds with the running byte total.
    if (!m_rateClock.isValid())
        m_rateClock.start();
    m_rate.AddSample(m_rateClock.elapsed(), m_countedBytes);
    const QString line = RateLine(m_rate.BytesPerSecond(), BytesStillToCome(m_run.Files()));
    m_rateLabel->setText(line);
    // An empty rate line hides the label instead of leaving a blank space on the strip.
    m_rateLabel->setVisible(!line.isEmpty());
}

// ---------------------------------------------------------------------------
// Commands

void CPageDownload::Play()
{
    const QString target = TargetPath();
    // With an existing target, Play goes straight to the flow. Otherwise the customer picks a
    // folder first and the flow gets Play(true).
    if (!target.isEmpty() && core::DirectoryExists(target)) {
        BeginBusy();
        WaitCursor wait;
        RefreshStatus();
        m_flow.Play();
    } else {
        // The busy cursor is popped before the folder dialog opens.
        EndBusy();
        if (EnsureTargetDirectory()) {
            BeginBusy();
            m_flow.Play(true);
        } else {
            WaitCursor wait;
            StopAll();
        }
    }
    UpdateCommandStates();
}

void CPageDownload::Pause()
{
    BeginBusy();
    PauseAll();
    UpdateCommandStates();
}

void CPageDownload::ResumeAll()
{
    // The status column is refreshed before resuming, while the wait cursor shows.
    WaitCursor wait;
    RefreshStatus();
    m_run.ResumeAll();
}

void CPageDownload::PrepareRestart()
{
    m_run.PrepareRestart();
}

void CPageDownload::PauseAll()
{
    WaitCursor wait;
    m_run.PauseAll();
    // The status column is refreshed after the pause, so it shows the paused state.
    RefreshStatus();
}

void CPageDownload::StopAll()
{
    m_run.StopAll();
    RefreshStatus();
    UpdateCommandStates();
}

bool CPageDownload::OnQueryCancel()
{
    // The flow alone decides whether the window may close.
    return m_flow.MayClose();
}

void CPageDownload::UpdateCommandStates()
{
    const bool rows = m_model->rowCount() > 0;
    const bool finished = AllFinished();
    const bool completed = m_run.IsCompleted();
    // Play is enabled when nothing is active and unfinished rows remain, or when any file is
    // paused. Pause is enabled only while the run is active with rows and nothing paused. A
    // completed run disables both.
    m_play->setEnabled(!completed && ((!IsActive() && rows && !finished) || m_run.AnyPaused()));
    m_pause->setEnabled(!completed && IsActive() && rows && !m_run.AnyPaused());
}

void CPageDownload::OnIdle()
{
    UpdateCommandStates();
    // If the busy flag is set without a cursor, idle puts the cursor back.
    if (m_busy && !m_busyCursor)
        BeginBusy();
}

} // namespace dlm::ui
