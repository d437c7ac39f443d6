#include "ui/pages/PageDownload.h"

#include "BuildSettings.h"
#include "protocol/DownloaderStorage.h"
#include "core/LanguageTable.h"
#include "core/PathHelpers.h"
#include "engine/DownloadInstructions.h"
#include "engine/DownloadMetaInfo.h"
#include "platform/DetachedProcess.h"
#include "platform/LocalFile.h"
#include "platform/OwnFolder.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "ui/Application.h"
#include "ui/Images.h"
#include "ui/MainWindow.h"
#include "ui/MarkupTemplates.h"
#include "ui/MessageBox.h"
#include "ui/PageTemplates.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/DownloadListView.h"
#include "ui/downloadlist/FormatSize.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/OfficeBorder.h"
#include "ui/kit/StaticPng.h"
#include "ui/pages/BatchLogSender.h"
#include "ui/pages/DownloadTargets.h"
#include "ui/pages/PageInitialization.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>

namespace dlm::ui {

using protocol::CDownloadFile;

namespace {

constexpr int HeadingId = 1002;
constexpr int PictureId = 1005;
constexpr int ListId = 1006;
constexpr int StripId = 1009;
constexpr int PlayId = 1010;
constexpr int PauseId = 1011;
constexpr int StopId = 1012;
constexpr int CancelId = 2;

QString Text(const char* key) { return core::GetText(QLatin1String(key)); }

bool IsRunningStep(int step)
{
    return step == protocol::StepDownloading || step == protocol::StepDownloadPaused || step == protocol::StepUnzipping;
}

// A wait cursor for the length of a scope.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// A Yes/No question whose default button is `defaultButton`.
QMessageBox::StandardButton Ask(QWidget* parent, const QString& key, const QStringList& arguments,
                                QMessageBox::StandardButton defaultButton)
{
    const QString text = arguments.isEmpty() ? core::GetText(key) : core::GetFormattedText(key, arguments);
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(MessageBoxCaption), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(key);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

// Write errors that more space would mend; an unknown one counts as such.
bool IsDiskFullError(int error)
{
    return error == 0 || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// A line of plain text on the button strip: its background comes from the
// page (the strip's texture lined up with the strip), so a shorter text
// never leaves the old one behind.
class CStripLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (const auto background = kit::RequestControlColor(this, kit::ControlKind::Static)) {
            QPainter painter(this);
            kit::FillBackground(painter, rect(), *background);
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

CPageDownload::CPageDownload(IApplication& app, CKZWDlg& dialog, QWidget* parent)
    : kit::CMLPropertyPage(QSize(430, 214), parent),
      m_app(app),
      m_dialog(dialog),
      m_model(new CDownloadListModel(this)),
      m_stripBrush(QImage(PngResourcePath(PngStripTexture))),
      m_logSender(std::make_shared<CBatchLogSender>(app.DownloaderInfo()))
{
    setObjectName(QStringLiteral("PageDownload"));
    SetupControls();
    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, &CPageDownload::TimerTick);
    // The hook holds the sender, not the page: a pass that completes while
    // the page goes away still finds what it reads.
    engine::SetBatchHook(
        [sender = m_logSender](const engine::SBatchReport& report) { sender->OnBatchComplete(report); });
}

CPageDownload::~CPageDownload()
{
    m_timer.stop();
    engine::SetBatchHook({});
    if (m_busyCursor)
        QApplication::restoreOverrideCursor();
}

void CPageDownload::SetupControls()
{
    const protocol::CDownloaderInfo& info = m_app.DownloaderInfo();

    // Heading: product name and total size.
    m_heading = new kit::CMarkupStatic(this);
    PlaceControl(m_heading, TemplateControlRect(TemplatePageDownload, HeadingId));
    QString text = QStringLiteral("<Bold>") + EscapeXml(ProductName()) + QStringLiteral("</Bold>");
    const std::uint64_t total = info.FileList ? info.FileList->TotalSize : 0;
    if (total != 0) {
        QString size = FormatSize("%.1f", static_cast<double>(total));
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
        button->setFocusPolicy(Qt::NoFocus);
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
    PlaceControl(m_rateLabel, QRect(173, strip108.top() + 2, strip108.right() - 173 - 2, strip108.height() - 4));
    SetAnchor(m_rateLabel, {0, 0, 1, 0});
    m_rateLabel->hide();

    m_cancel = new kit::CThemedButton(Text("T_PageDownload_btnCancel"), this);
    m_cancel->setObjectName(QStringLiteral("btnCancel"));
    m_cancel->SetTheme(MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white)));
    PlaceControl(m_cancel, TemplateControlRect(TemplatePageDownload, CancelId));
    SetAnchor(m_cancel, {0.5, 1, 0.5, 1});
    // Cancel closes the main window, which asks this page first.
    connect(m_cancel, &QPushButton::clicked, &m_dialog, &QDialog::reject);

    AddPageLogo(*this, TemplatePageDownload);
    m_strip->lower();
    UpdateCommandStates();
}

std::optional<kit::ControlBackground> CPageDownload::ControlColor(QWidget* control, kit::ControlKind kind)
{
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
    const int added = m_model->BuildRows(*list);
    if (added > 0)
        m_runCount = added;
    PublishSnapshot();
}

void CPageDownload::RefreshStatus()
{
    m_model->RefreshStatus();
}

void CPageDownload::PublishSnapshot()
{
    std::vector<SLogFile> files;
    files.reserve(m_model->files().size());
    for (const auto& file : m_model->files())
        files.push_back({file->Id, file->Name, file->Handle, file->LocalPath});
    m_logSender->Publish(std::move(files));
}

// ---------------------------------------------------------------------------
// Activation and the target directory

void CPageDownload::OnSetActive()
{
    BeginBusy();
    m_diskFullShown = 0;
    m_writeErrorShown = 0;
    BuildRows();
    RefreshStatus();
    UpdateCommandStates();
    if (m_firstActivation) {
        m_firstActivation = 0;
        m_timer.start();
        window()->repaint();
        if (EnsureTargetDirectory()) {
            m_running = 1;
            m_stopping = 0;
        } else {
            EndBusy();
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
    if (!stored.isEmpty() && core::DirectoryExists(stored) && platform::CheckOwnFolder(stored) == platform::FolderCheck::Own)
        return true;
    const QString chosen = QFileDialog::getExistingDirectory(
        &m_dialog, Text("T_PageProductInfo_SelectTargetDirectory"),
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    if (chosen.isEmpty())
        return false;
    const STargetFolder target = PrepareTargetFolder(core::WithTrailingSeparator(chosen), ProductName());
    switch (target.result) {
    case STargetFolder::Result::Ready:
        m_app.Settings().SetTargetPath(target.path);
        return true;
    case STargetFolder::Result::Refused:
        ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_ErrorTargetRefused"), QMessageBox::Information,
                       QMessageBox::Ok, {Shown(target.path), target.reason});
        return false;
    case STargetFolder::Result::CannotCreate: break;
    }
    ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_ErrorCreatingTargetDirectory"),
                   QMessageBox::Information);
    return false;
}

// ---------------------------------------------------------------------------
// The timer

bool CPageDownload::IsHeldBack(const CDownloadFile& file) const
{
    return m_heldBack.contains(file.Id);
}

bool CPageDownload::AllFinished() const
{
    const auto& files = m_model->files();
    if (files.empty())
        return false;
    bool anyFinished = false;
    for (const auto& file : files) {
        switch (file->ProcessingStep) {
        case protocol::StepDownloadFinished: anyFinished = true; break;
        // A file that could not be unpacked is not installable: the run is
        // not complete until it is (play retries it).
        case protocol::StepUnzipError:
        case protocol::StepNone:
        case protocol::StepDownloading:
        case protocol::StepUnzipping:
        case protocol::StepDownloadPaused:
        case protocol::StepDownloadCanceled:
        case protocol::StepDownloadError: return false;
        default: break;
        }
    }
    return anyFinished;
}

void CPageDownload::TimerTick()
{
    if (!m_running || m_timerGuard || m_completed)
        return;
    m_timerGuard = 1;
    m_timer.stop();

    int notStarted = 0, active = 0, paused = 0, diskFull = 0, finished = 0;
    const CDownloadFile* writeFailed = nullptr;
    for (const auto& file : m_model->files()) {
        if (file->ProcessingStep == protocol::StepNone)
            ++notStarted;
        ProcessFile(*file);
        switch (file->ProcessingStep) {
        case protocol::StepDownloadFinished: ++finished; break;
        case protocol::StepDownloading:
        case protocol::StepUnzipping: ++active; break;
        case protocol::StepDownloadPaused: ++paused; break;
        case protocol::StepDownloadError:
            if (file->StepDetail == DetailDiskFull)
                ++diskFull;
            if (file->StepDetail == DetailWriteFailed && !writeFailed)
                writeFailed = file.get();
            break;
        default: break;
        }
    }
    protocol::CDownloaderInfo& info = m_app.DownloaderInfo();
    // An unpacked archive's record starts over once the archive is deleted,
    // which would pull the figure back below 100 at the very end.
    if (!m_model->files().empty())
        info.OverallPercent = finished == int(m_model->files().size()) ? 100.0
                                                                       : engine::GetDirectoryProgress(TargetPath());
    m_anyActive = active > 0;
    m_anyPaused = paused > 0;
    RefreshStatus();
    PublishSnapshot();
    UpdateRate();
    UpdateCommandStates();

    if (active > 0)
        m_dialog.CaptionSuffix = QStringLiteral(" - ")
                                 + core::GetText(QStringLiteral("T_PageDownload_ProcessingStep_Downloading"), QStringLiteral(" "))
                                 + QString::asprintf("%.0f%%", info.OverallPercent);
    else if (paused > 0)
        m_dialog.CaptionSuffix = QStringLiteral(" - ") + Text("T_PageDownload_ProcessingStep_DownloadPaused");
    else
        m_dialog.CaptionSuffix.clear();
    m_dialog.RefreshCaption(false);

    if (m_busy)
        EndBusy();

    if (!m_anyActive && !m_anyPaused && m_dialog.isEnabled() && diskFull > 0 && !m_diskFullShown) {
        m_diskFullShown = 1;
        ShowMessageBox(this, QStringLiteral("T_PageDownload_MsgBox_ErrorDiskFull"), QMessageBox::Information,
                       QMessageBox::Ok, {Shown(TargetPath())});
    }

    // A write that failed for another reason than space (a folder of the
    // file's name, no permission) says what happened, once per run.
    if (!m_anyActive && !m_anyPaused && m_dialog.isEnabled() && writeFailed && !m_writeErrorShown) {
        m_writeErrorShown = 1;
        ShowMessageBox(this, QStringLiteral("T_PageDownload_MsgBox_ErrorWriteFile"), QMessageBox::Critical,
                       QMessageBox::Ok,
                       {Shown(writeFailed->LocalPath), platform::SystemErrorText(m_writeErrors.value(writeFailed->Id))});
    }

    if (AllFinished() && m_runCount >= 1 && notStarted == 0) {
        Completion();
        m_timerGuard = 0;
        return;
    }
    ReportUnpackFailures();
    m_timer.start();
    m_timerGuard = 0;
}

void CPageDownload::ReportUnpackFailures()
{
    if (m_unpackFailureShown || m_anyActive || m_anyPaused)
        return;
    QStringList failed;
    for (const auto& file : m_model->files()) {
        if (file->ProcessingStep == protocol::StepUnzipError)
            failed << file->Name;
        else if (file->ProcessingStep != protocol::StepDownloadFinished)
            return;   // something else is still to do
    }
    if (failed.isEmpty())
        return;
    m_unpackFailureShown = true;
    ShowMessageBox(this, QStringLiteral("T_PageDownload_MsgBox_ErrorUnpack"), QMessageBox::Critical, QMessageBox::Ok,
                   {failed.join(QStringLiteral(", "))});
}

void CPageDownload::UpdateRate()
{
    // Only bytes that arrived between two ticks count: a resumed file
    // reports its earlier bytes at once, which is no transfer rate.
    bool downloading = false;
    std::int64_t remaining = 0;
    QHash<int, std::int64_t> seen;
    for (const auto& file : m_model->files()) {
        const bool transferring = file->ProcessingStep == protocol::StepDownloading && file->StepDetail == DetailNone;
        if (file->ProcessingStep == protocol::StepDownloading)
            downloading = true;
        if (transferring) {
            seen.insert(file->Id, file->BytesDone);
            const auto before = m_rateBytes.constFind(file->Id);
            if (before != m_rateBytes.constEnd())
                m_countedBytes += std::max<std::int64_t>(0, file->BytesDone - before.value());
        }
        if (file->ProcessingStep != protocol::StepDownloadFinished && file->ProcessingStep != protocol::StepUnzipping)
            remaining += std::max<std::int64_t>(0, file->FileSize - file->BytesDone);
    }
    m_rateBytes = seen;
    if (!downloading) {
        m_rate.Reset();
        m_rateLabel->hide();
        return;
    }
    if (!m_rateClock.isValid())
        m_rateClock.start();
    m_rate.AddSample(m_rateClock.elapsed(), m_countedBytes);
    const QString line = RateLine(m_rate.BytesPerSecond(), remaining);
    m_rateLabel->setText(line);
    m_rateLabel->setVisible(!line.isEmpty());
}

// ---------------------------------------------------------------------------
// One file

void CPageDownload::FailFile(CDownloadFile& file, int detail)
{
    file.Handle = 0;
    file.Percent = 0;
    file.ProcessingStep = protocol::StepDownloadError;
    file.StepDetail = detail;
    file.CancelRequested = 0;
}

void CPageDownload::StartFile(CDownloadFile& file)
{
    const QString target = TargetPath();
    // Server values that would write outside the target are refused here,
    // for this file only; the rest of the run goes on.
    if (!IsAcceptableFile(file, target)) {
        FailFile(file, DetailNone);
        return;
    }
    // The folders files go into are checked at every start: a link or a
    // folder of another user put there meanwhile must not receive them.
    if (platform::CheckOwnFolder(target) != platform::FolderCheck::Own) {
        FailFile(file, DetailNone);
        return;
    }
    protocol::CDownloadFileUrl* source = file.ChooseUrl();
    if (!source) {
        FailFile(file, DetailNone);
        return;
    }
    engine::SDownloadInstructions instructions;
    if (file.Decrypt) {
        instructions.codecPassword = QString::fromLatin1(settings::CodecPassword);
        instructions.codecIV = QString::fromLatin1(settings::CodecIv);
        instructions.fileHash = file.Md5Crypted;
    } else {
        instructions.fileHash = file.Md5;
    }
    if (file.Unpack) {
        instructions.unzipFlag = 1;
        if (!file.SubFolder.isEmpty()) {
            const QString folder = ExtractionFolder(target, file.SubFolder);
            if (!PrepareOwnFolder(folder).isEmpty()) {
                FailFile(file, DetailNone);
                return;
            }
            instructions.unzipFolder = folder;
        }
    }
    instructions.offsetPattern = source->OffsetParam;

    file.LocalPath = target + file.Name;
    m_heldBack.remove(file.Id);
    m_extracted.remove(file.Id);
    m_writeErrors.remove(file.Id);
    int handle = 0;
    const bool started = engine::StartDownload(source->Url, file.Id, target, file.Name,
                                               engine::FormatDownloadInstructions(instructions), handle);
    if (!started || handle <= 0) {
        FailFile(file, DetailNone);
        return;
    }
    ++m_activeSessions;
    file.Percent = 0;
    file.ProcessingStep = protocol::StepDownloading;
    file.Handle = handle;
    file.StepDetail = DetailConnecting;
    file.CancelRequested = 0;
}

void CPageDownload::PollFile(CDownloadFile& file)
{
    double percent = file.Percent;
    std::int64_t bytes = file.BytesDone;
    const int status = engine::GetDownloadStatus(file.Handle, percent, bytes);
    file.Percent = percent;
    file.BytesDone = bytes;
    const auto endSession = [this] {
        if (m_activeSessions > 0)
            --m_activeSessions;
    };
    switch (status) {
    case 1:
    case 2:
    case 4:
        if (file.ProcessingStep != protocol::StepDownloadPaused)
            file.ProcessingStep = protocol::StepDownloading;
        file.StepDetail = status == 4 ? DetailConnecting : DetailNone;
        break;
    case 3: file.ProcessingStep = protocol::StepUnzipping; break;
    case 20:
        if (file.CancelRequested) {
            endSession();
            file.ProcessingStep = protocol::StepDownloadCanceled;
            file.Handle = 0;
            file.Percent = 0;
        } else if (file.ProcessingStep == protocol::StepDownloading && file.Unpack) {
            file.ProcessingStep = protocol::StepUnzipping;
            file.Percent = 0;
        } else {
            endSession();
            // What the archive wrote is known only while its handle lives; the
            // installer is chosen among these files, never among what the
            // folder holds.
            if (QStringList written; file.Unpack && engine::GetExtractedFiles(file.Handle, written)) {
                m_extracted.insert(file.Id, written);
                if (file.RunFile)
                    RememberInstaller(file, written);
            }
            file.Handle = 0;
            file.ProcessingStep = protocol::StepDownloadFinished;
            file.Percent = 100;
        }
        file.StepDetail = DetailNone;
        break;
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
    case 37:
    case 38:
        endSession();
        if (status == 37) {
            const int error = engine::GetDownloadSystemError(file.Handle);
            FailFile(file, IsDiskFullError(error) ? DetailDiskFull : DetailWriteFailed);
            if (file.StepDetail == DetailWriteFailed)
                m_writeErrors.insert(file.Id, error);
        } else {
            FailFile(file, DetailNone);
        }
        if (status == 38)
            m_heldBack.insert(file.Id);
        if (status >= 31 && status <= 33) {
            if (file.RetryCount < MaxRetries) {
                ++file.RetryCount;
                file.ProcessingStep = protocol::StepNone;
            } else {
                file.RetryCount = 0;
            }
        }
        break;
    case 35:
    case 36:
        endSession();
        file.ProcessingStep = protocol::StepUnzipError;
        file.Handle = 0;
        file.Percent = 0;
        file.StepDetail = DetailNone;
        break;
    default: break;
    }
}

void CPageDownload::ProcessFile(CDownloadFile& file)
{
    const int step = file.ProcessingStep;
    if (!m_stopping && (step == protocol::StepNone || step == protocol::StepDownloadCanceled)) {
        StartFile(file);
        return;
    }
    if (!m_stopping && step == protocol::StepDownloadPaused) {
        engine::ResumeDownload(file.Handle);
        file.ProcessingStep = protocol::StepDownloading;
        file.StepDetail = DetailNone;
        return;
    }
    if (IsRunningStep(step))
        PollFile(file);
}

// ---------------------------------------------------------------------------
// Commands

void CPageDownload::Play()
{
    m_unpackFailureShown = false;
    const QString target = TargetPath();
    if (!target.isEmpty() && core::DirectoryExists(target)) {
        bool anyPaused = false;
        for (const auto& file : m_model->files())
            anyPaused = anyPaused || file->ProcessingStep == protocol::StepDownloadPaused;
        BeginBusy();
        m_diskFullShown = 0;
        m_writeErrorShown = 0;
        if (anyPaused)
            ResumeAll();
        else
            PrepareRestart();
    } else {
        EndBusy();
        if (EnsureTargetDirectory()) {
            BeginBusy();
            m_diskFullShown = 0;
            m_writeErrorShown = 0;
            PrepareRestart();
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
    WaitCursor wait;
    RefreshStatus();
    m_stopping = 0;
    m_running = 1;
}

void CPageDownload::PrepareRestart()
{
    m_runCount = 0;
    for (const auto& file : m_model->files()) {
        const int step = file->ProcessingStep;
        if ((file->CancelRequested && step == protocol::StepDownloadCanceled) || step == protocol::StepDownloadError
            || step == protocol::StepUnzipError) {
            file->Handle = 0;
            file->Percent = 0;
            file->ProcessingStep = protocol::StepNone;
            file->StepDetail = DetailNone;
            file->CancelRequested = 0;
            ++m_runCount;
        } else if (step == protocol::StepNone) {
            ++m_runCount;
        }
    }
    m_stopping = 0;
    m_running = 1;
}

void CPageDownload::PauseAll()
{
    WaitCursor wait;
    m_stopping = 1;
    for (const auto& file : m_model->files()) {
        if (file->ProcessingStep == protocol::StepDownloading) {
            file->ProcessingStep = protocol::StepDownloadPaused;
            engine::PauseDownload(file->Handle);
        }
    }
    RefreshStatus();
}

void CPageDownload::StopAll()
{
    m_stopping = 1;
    bool again = true;
    while (again) {
        again = false;
        // Let the window repaint while the files are cancelled.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        for (const auto& file : m_model->files()) {
            if (file->CancelRequested)
                continue;
            if (IsRunningStep(file->ProcessingStep)) {
                file->CancelRequested = 1;
                engine::CancelDownload(file->Handle);
            } else if (file->ProcessingStep == protocol::StepNone) {
                file->CancelRequested = 1;
                file->Percent = 0;
                file->ProcessingStep = protocol::StepDownloadCanceled;
                file->StepDetail = DetailNone;
                file->Handle = 0;
            }
            ProcessFile(*file);
            if (file->CancelRequested && IsRunningStep(file->ProcessingStep)) {
                QThread::msleep(10);
                again = true;
            }
        }
        QThread::msleep(10);
    }
    m_anyActive = 0;
    m_activeSessions = 0;
    m_anyPaused = 0;
    RefreshStatus();
    PublishSnapshot();
    UpdateCommandStates();
}

bool CPageDownload::OnQueryCancel()
{
    if (m_completed || !IsActive())
        return true;
    if (Ask(this, QStringLiteral("T_PageDownload_MsgBox_DownloadAbortQuestion"), {}, QMessageBox::No)
        != QMessageBox::Yes)
        return false;
    WaitCursor wait;
    m_runCount = 0;
    StopAll();
    return true;
}

void CPageDownload::UpdateCommandStates()
{
    const bool rows = m_model->rowCount() > 0;
    const bool finished = AllFinished();
    m_play->setEnabled(!m_completed && ((!IsActive() && rows && !finished) || m_anyPaused));
    m_pause->setEnabled(!m_completed && IsActive() && rows && !m_anyPaused);
}

void CPageDownload::OnIdle()
{
    UpdateCommandStates();
    if (m_busy && !m_busyCursor)
        BeginBusy();
    if (m_idleGuard)
        return;
    m_idleGuard = 1;
    if (!m_lastIdleRefresh.isValid()) {
        m_lastIdleRefresh.start();
    } else if (m_lastIdleRefresh.elapsed() > IdleRefreshMs) {
        m_lastIdleRefresh.restart();
        RefreshStatus();
    }
    m_idleGuard = 0;
}

// ---------------------------------------------------------------------------
// Completion

void CPageDownload::Completion()
{
    WaitCursor wait;
    m_timer.stop();
    repaint();
    int runFiles = 0;
    for (const auto& file : m_model->files())
        if (file->RunFile)
            ++runFiles;
    const QStringList arguments = {ProductName(), Shown(TargetPath())};
    if (runFiles > 0) {
        if (Ask(this, QStringLiteral("T_PageDownload_MsgBox_RunInstallation"), arguments, QMessageBox::Yes)
                == QMessageBox::Yes
            && !RunInstallation(runFiles))
            return;   // the window closed while an installer ran: not a completed run
    } else {
        ShowMessageBox(this, QStringLiteral("T_PageDownload_MsgBox_Success"), QMessageBox::Information,
                       QMessageBox::Ok, arguments);
    }
    m_runCount = 0;
    m_completed = true;
    m_app.DownloaderInfo().DialogState = StateCompleted;
    UpdateCommandStates();
    m_dialog.reject();
}

bool CPageDownload::RunInstallation(int runFiles)
{
    WaitCursor wait;
    const auto& files = m_model->files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CDownloadFile& file = *files[i];
        if (!file.RunFile)
            continue;
        // Only what this run verified is started.
        const QString program = file.ProcessingStep == protocol::StepDownloadFinished ? Installer(file) : QString();
        qint64 pid = 0;
        // Detached: an installer outlives this program, which removes itself.
        const bool started = !program.isEmpty()
                             && QProcess::startDetached(program, SplitRunParameters(file.RunParameters),
                                                        QFileInfo(program).absolutePath(), &pid);
        if (!started) {
            ShowMessageBox(this, QStringLiteral("T_PageDownload_MsgBox_ErrorRunFile"), QMessageBox::Information,
                           QMessageBox::Ok, {Shown(file.LocalPath)});
            return true;
        }
        const bool waitForIt = runFiles > 1 && i + 1 < files.size();
        if (waitForIt && !WaitForInstaller(pid))
            return false;
    }
    return true;
}

void CPageDownload::RememberInstaller(const CDownloadFile& file, const QStringList& written)
{
    protocol::CDownloaderStorage& settings = m_app.Settings();
    settings.UnpackedInstallers.insert(file.Id, InstallerProgram(file, TargetPath(), written));
    // Saved now: a run killed before its end must still find it.
    if (!settings.SettingsPath.isEmpty())
        settings.Save(settings.SettingsPath);
}

QString CPageDownload::Installer(const CDownloadFile& file) const
{
    const auto unpacked = m_extracted.constFind(file.Id);
    if (unpacked != m_extracted.constEnd() || !file.Unpack)
        return InstallerProgram(file, TargetPath(), unpacked != m_extracted.constEnd() ? *unpacked : QStringList());
    // Unpacked before a restart: the program that unpacking wrote, checked again.
    const QString remembered = m_app.Settings().UnpackedInstallers.value(file.Id);
    return remembered.isEmpty() ? QString() : InstallerProgram(file, TargetPath(), {remembered});
}

bool CPageDownload::WaitForInstaller(qint64 pid)
{
    // The window stays responsive meanwhile; closing it (or a termination
    // signal, which closes it) gives up the wait, never the installer.
    QEventLoop loop;
    bool closed = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!platform::ProcessIsRunning(pid))
            loop.quit();
    });
    connect(&m_dialog, &QDialog::finished, &loop, [&] {
        closed = true;
        loop.quit();
    });
    poll.start(InstallerPollMs);
    if (platform::ProcessIsRunning(pid))
        loop.exec();
    return !closed;
}

} // namespace dlm::ui
