#include "ui/pages/PageProductinfo.h"

#include "protocol/DownloaderStorage.h"
#include "core/LanguageTable.h"
#include "core/PathHelpers.h"
#include "engine/DownloadMetaInfo.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "ui/Application.h"
#include "ui/Images.h"
#include "ui/MarkupTemplates.h"
#include "ui/MessageBox.h"
#include "ui/PageTemplates.h"
#include "run/DownloadTargets.h"
#include "ui/downloadlist/FormatSize.h"
#include "ui/pages/FreeSpace.h"
#include "ui/pages/PageInitialization.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/StaticPng.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QStandardPaths>
#include <QToolButton>

namespace dlm::ui {

namespace {
constexpr int TextId = 1002;
constexpr int ProgressId = 1003;
constexpr int PictureId = 1004;
constexpr int NextId = 1008;
constexpr int PathEditId = 1012;
constexpr int PathLabelId = 1013;

QString Text(const char* key) { return core::GetText(QLatin1String(key)); }

// A typed path as the user means it: "~" is the home folder; a relative path
// has no meaning for an installation folder and gives an empty result.
QString UserPath(const QString& typed)
{
    QString path = typed.trimmed();
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    if (path.isEmpty() || QDir::isRelativePath(path))
        return {};
    return core::WithTrailingSeparator(QDir::cleanPath(path));
}

// The wait cursor of the scan, ended on every way out.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};
} // namespace

CPageProductinfo::CPageProductinfo(IApplication& app, QWidget* parent)
    : kit::CMLPropertyPage(QSize(430, 214), parent),
      m_app(app),
      m_picture(new kit::CStaticPng(this)),
      m_information(new kit::CMarkupStatic(this)),
      m_progress(new QProgressBar(this)),
      m_pathLabel(new QLabel(this)),
      m_pathEdit(new kit::CBrowseEdit(this)),
      m_next(new kit::CThemedButton(this)),
      m_destination(new QLabel(this)),
      m_freeSpace(FreeSpace)
{
    setObjectName(QStringLiteral("PageProductinfo"));
    const protocol::CDownloaderInfo& info = m_app.DownloaderInfo();

    QString markup = LoadTemplateText(TemplateProductInfo);
    markup.replace(QStringLiteral("%Caption%"),
                   EscapeXml(info.IntroText) + Text("T_PageProductInfo_lblInformation_Part2"));
    markup.replace(QStringLiteral("%Product%"), EscapeXml(ProductName()));
    markup.replace(QStringLiteral("%Info%"), EscapeXml(Text("T_PageProductInfo_lblInformation_Part3")));
    PlaceControl(m_information, TemplateControlRect(TemplatePageProductInfo, TextId));
    m_information->SetMarkupText(markup);
    SetAnchor(m_information, {0.5, 0, 0.5, 0});

    PlaceControl(m_picture, TemplateControlRect(TemplatePageProductInfo, PictureId));
    if (info.Reseller && info.Reseller->Picture)
        ShowPicture(*m_picture, *info.Reseller->Picture);
    SetAnchor(m_picture, {0.5, 0, 0.5, 0});

    PlaceControl(m_progress, TemplateControlRect(TemplatePageProductInfo, ProgressId));
    MakeMarquee(*m_progress);
    SetAnchor(m_progress, {0.5, 0, 0.5, 0});

    m_pathLabel->setTextFormat(Qt::PlainText);
    m_pathLabel->setText(Text("T_PageProductInfo_lblInstallationPath"));
    m_pathLabel->setAttribute(Qt::WA_TranslucentBackground);
    PlaceControl(m_pathLabel, TemplateControlRect(TemplatePageProductInfo, PathLabelId));
    m_pathLabel->hide();

    m_pathEdit->SetDialogTitle(Text("T_PageProductInfo_SelectTargetDirectory"));
    const QString initial = InitialDirectory();
    m_pathEdit->SetInitialFolder(initial);
    m_pathEdit->setText(QDir::toNativeSeparators(initial));
    PlaceControl(m_pathEdit, TemplateControlRect(TemplatePageProductInfo, PathEditId));
    m_pathEdit->hide();
    m_pathLabel->setBuddy(m_pathEdit->lineEdit());
    SetAnchor(m_pathLabel, {0.5, 0, 0.5, 0});
    SetAnchor(m_pathEdit, {0.5, 0, 0.5, 0});
    // A folder chosen in the dialog shows at once with the product's folder.
    connect(m_pathEdit, &kit::CBrowseEdit::Browsed, this, [this](const QString& folder) {
        const QString destination = DestinationOf(folder);
        if (!destination.isEmpty())
            m_pathEdit->setText(QDir::toNativeSeparators(destination));
    });
    connect(m_pathEdit, &kit::CBrowseEdit::textChanged, this, &CPageProductinfo::ShowDestination);
    connect(m_pathEdit, &kit::CBrowseEdit::Submitted, this, [this] {
        if (m_next->isVisible() && m_next->isEnabled())
            m_next->click();
    });

    // Below the field, in the free room above the band.
    m_destination->setObjectName(QStringLiteral("lblDestination"));
    m_destination->setTextFormat(Qt::PlainText);
    m_destination->setAttribute(Qt::WA_TranslucentBackground);
    QPalette hint = m_destination->palette();
    hint.setColor(QPalette::WindowText, QColor(90, 90, 90));
    m_destination->setPalette(hint);
    const QRect field = TemplateControlRect(TemplatePageProductInfo, PathEditId);
    PlaceControl(m_destination, QRect(field.left(), field.bottom() + 3, field.width(), 9));
    SetAnchor(m_destination, {0.5, 0, 0.5, 0});
    m_destination->hide();

    m_next->setObjectName(QStringLiteral("btnNext"));
    m_next->setText(Text("T_PageProductInfo_btnNext"));
    m_next->SetTheme(MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white)));
    m_next->setDefault(true);
    PlaceControl(m_next, TemplateControlRect(TemplatePageProductInfo, NextId));
    m_next->hide();
    m_next->setEnabled(false);
    SetAnchor(m_next, {0.5, 1, 0.5, 1});
    connect(m_next, &QPushButton::clicked, this, [this] { ValidateTargetDirectory(); });
    setTabOrder(m_pathEdit->lineEdit(), m_pathEdit->browseButton());
    setTabOrder(m_pathEdit->browseButton(), m_next);

    AddPageLogo(*this, TemplatePageProductInfo);
}

QString CPageProductinfo::ProductName() const
{
    const auto& product = m_app.DownloaderInfo().Product;
    return product ? product->Name : QString();
}

QString CPageProductinfo::InitialDirectory() const
{
    const QString stored = m_app.Settings().GetTargetPath();
    if (!stored.isEmpty() && core::DirectoryExists(stored))
        return stored;
    const QString desktop = core::WithTrailingSeparator(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    const QString product = run::ProductFolder(desktop, ProductName());
    return product.isEmpty() ? desktop : product;
}

QString CPageProductinfo::DestinationOf(const QString& typed) const
{
    const QString chosen = UserPath(typed);
    if (chosen.isEmpty())
        return {};
    const QString product = run::ProductFolder(chosen, ProductName());
    return product.isEmpty() ? chosen : product;
}

void CPageProductinfo::ShowDestination()
{
    // Shown only while the field does not already say where the files go.
    const QString destination = DestinationOf(m_pathEdit->text());
    const QString typed = UserPath(m_pathEdit->text());
    const bool differs = !destination.isEmpty() && destination != typed;
    const QString text = differs ? core::GetFormattedText(QStringLiteral("T_PageProductInfo_lblDestination"),
                                                          {QDir::toNativeSeparators(destination)})
                                 : QString();
    m_destination->setToolTip(text.toHtmlEscaped());
    m_destination->setText(m_destination->fontMetrics().elidedText(text, Qt::ElideMiddle, m_destination->width()));
    m_destination->setVisible(differs && !m_pathEdit->isHidden());
}

void CPageProductinfo::RevealDirectoryChoice()
{
    m_progress->hide();
    m_progress->setRange(0, 1);   // stops the animation
    m_next->show();
    m_next->setEnabled(true);
    m_pathLabel->show();
    m_pathEdit->show();
    ShowDestination();
    m_next->setFocus();
}

bool CPageProductinfo::HoldsListedFile(const QString& directory) const
{
    const auto& list = m_app.DownloaderInfo().FileList;
    if (!list)
        return false;
    QDirIterator entries(directory, QDir::Files | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        const QString name = entries.nextFileInfo().fileName();
        for (const protocol::CDownloadFile* file : list->Files)
            if (name.compare(file->Name, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

bool CPageProductinfo::HoldsUnwrittenFiles(const QString& directory) const
{
    const auto& list = m_app.DownloaderInfo().FileList;
    if (!list)
        return false;
    for (const protocol::CDownloadFile* file : list->Files)
        if (run::ExtractionFolderHoldsFiles(*file, directory))
            return true;
    return false;
}

bool CPageProductinfo::ValidateTargetDirectory()
{
    const QString chosen = UserPath(m_pathEdit->text());
    const run::STargetFolder target = chosen.isEmpty() ? run::STargetFolder{} : run::PrepareTargetFolder(chosen, ProductName());
    if (target.result == run::STargetFolder::Result::CannotCreate) {
        ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_ErrorCreatingTargetDirectory"),
                       QMessageBox::Information);
        return false;
    }
    if (target.result == run::STargetFolder::Result::Refused) {
        ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_ErrorTargetRefused"), QMessageBox::Information,
                       QMessageBox::Ok, {QDir::toNativeSeparators(target.path), target.reason});
        return false;
    }
    const QString& directory = target.path;

    {
        WaitCursor wait;
        m_next->setEnabled(false);
        window()->repaint();
        const bool resumable = engine::HasDirectoryRecords(directory);
        // Listed files, or an archive's folder already holding files, would
        // be replaced by this download: the customer decides.
        if (!resumable && (HoldsListedFile(directory) || HoldsUnwrittenFiles(directory))) {
            const auto answer = ShowMessageBox(this, QStringLiteral("T_PageProductInfo_MsgBox_QuestionFoundInstallation"),
                                               QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                                               {QDir::toNativeSeparators(directory)});
            if (answer != QMessageBox::Yes) {
                m_next->setEnabled(true);
                return false;
            }
        }
        if (!EnoughSpaceOrGoOn(directory)) {
            m_next->setEnabled(true);
            return false;
        }
        protocol::CDownloaderStorage& settings = m_app.Settings();
        settings.SetTargetPath(directory);
        // Saved now, not only at close: a run that ends abruptly must still
        // find its folder (and its resume records) on the next start.
        if (!settings.SettingsPath.isEmpty())
            settings.Save(settings.SettingsPath);
        m_pathEdit->setText(QDir::toNativeSeparators(directory));
        m_next->setEnabled(true);
    }
    MoveToNextPage();
    return true;
}

void CPageProductinfo::SetFreeSpaceProbe(std::function<std::int64_t(const QString&)> probe)
{
    m_freeSpace = probe ? std::move(probe) : FreeSpace;
}

bool CPageProductinfo::EnoughSpaceOrGoOn(const QString& directory)
{
    const auto& list = m_app.DownloaderInfo().FileList;
    if (!list)
        return true;
    const std::int64_t needed = SpaceNeeded(FileSpaces(*list, directory));
    const std::int64_t free = m_freeSpace(directory);
    if (free < 0 || needed <= free)
        return true;
    const QString key = QStringLiteral("T_PageProductInfo_MsgBox_NotEnoughSpace");
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(MessageBoxCaption),
                    core::GetFormattedText(key, {QDir::toNativeSeparators(directory),
                                                 FormatSize("%.1f", static_cast<double>(needed)),
                                                 FormatSize("%.1f", static_cast<double>(free))}),
                    QMessageBox::Yes | QMessageBox::No, this);
    PrepareMessageBox(box, key);
    // The buttons say what they do; Escape and Enter keep the safe choice.
    box.button(QMessageBox::Yes)->setText(Text("T_PageProductInfo_btnDownloadAnyway"));
    box.button(QMessageBox::No)->setText(Text("T_PageProductInfo_btnChooseOtherDirectory"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes)
        return true;
    m_pathEdit->setFocus();
    QTimer::singleShot(0, m_pathEdit, &kit::CBrowseEdit::Browse);
    return false;
}

void CPageProductinfo::MoveToNextPage()
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* sheet = qobject_cast<kit::CMLPropertySheetThin*>(w)) {
            sheet->PressNext();
            return;
        }
    }
}

} // namespace dlm::ui
