/*
 * Builds the product page and runs the choice of installation directory. The constructor places
 * each control at its template rectangle and fills the introduction markup. The path label, field,
 * destination hint and Next stay hidden, with Next also disabled, until RevealDirectoryChoice.
 * Next calls ValidateTargetDirectory, which hands the typed folder to the order flow. The flow
 * answers with TargetChosen, which writes the folder back and presses the sheet's Next, or with
 * TargetNotChosen, which re-enables Next and may reopen the folder dialog. DestinationOf and
 * ShowDestination keep a hint below the field that shows the folder the files will really go to.
 */
#include "ui/pages/PageProductinfo.h"

#include "protocol/DownloaderStorage.h"
#include "core/LanguageTable.h"
#include "core/PathHelpers.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "ui/Application.h"
#include "ui/Images.h"
#include "ui/MarkupTemplates.h"
#include "ui/MessageBox.h"
#include "ui/PageTemplates.h"
#include "run/DownloadTargets.h"
#include "run/OrderFlow.h"
#include "ui/pages/PageInitialization.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/StaticPng.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QStandardPaths>
#include <QToolButton>

namespace dlm::ui {

namespace {
// Control ids within TemplatePageProductInfo, each mapped to its rectangle by TemplateControlRect.
constexpr int TextId = 1002;
constexpr int ProgressId = 1003;
constexpr int PictureId = 1004;
constexpr int NextId = 1008;
constexpr int PathEditId = 1012;
constexpr int PathLabelId = 1013;

// Shorthand for looking up a language key given as a plain C string.
QString Text(const char* key) { return core::GetText(QLatin1String(key)); }

// The wait cursor of the scan, ended on every way out.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    // Copying is forbidden because each copy's destructor would restore the cursor again and pop
    // an override it never set.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};
} // namespace

CPageProductinfo::CPageProductinfo(IApplication& app, run::COrderFlow& flow, QWidget* parent)
    : kit::CMLPropertyPage(QSize(430, 214), parent),
      m_app(app),
      m_flow(flow),
      m_picture(new kit::CStaticPng(this)),
      m_information(new kit::CMarkupStatic(this)),
      m_progress(new QProgressBar(this)),
      m_pathLabel(new QLabel(this)),
      m_pathEdit(new kit::CBrowseEdit(this)),
      m_next(new kit::CThemedButton(this)),
      m_destination(new QLabel(this))
{
    setObjectName(QStringLiteral("PageProductinfo"));
    const protocol::CDownloaderInfo& info = m_app.DownloaderInfo();

    // The placeholders are filled with text; the intro, product name and info text go through
    // EscapeXml so their characters are not read as markup.
    QString markup = LoadTemplateText(TemplateProductInfo);
    markup.replace(QStringLiteral("%Caption%"),
                   EscapeXml(info.IntroText) + Text("T_PageProductInfo_lblInformation_Part2"));
    markup.replace(QStringLiteral("%Product%"), EscapeXml(ProductName()));
    markup.replace(QStringLiteral("%Info%"), EscapeXml(Text("T_PageProductInfo_lblInformation_Part3")));
    PlaceControl(m_information, TemplateControlRect(TemplatePageProductInfo, TextId));
    m_information->SetMarkupText(markup);
    SetAnchor(m_information, {0.5, 0, 0.5, 0});

    PlaceControl(m_picture, TemplateControlRect(TemplatePageProductInfo, PictureId));
    // Without a reseller or a reseller picture, the control is still placed but stays empty.
    if (info.Reseller && info.Reseller->Picture)
        ShowPicture(*m_picture, *info.Reseller->Picture);
    SetAnchor(m_picture, {0.5, 0, 0.5, 0});

    PlaceControl(m_progress, TemplateControlRect(TemplatePageProductInfo, ProgressId));
    MakeMarquee(*m_progress);
    SetAnchor(m_progress, {0.5, 0, 0.5, 0});

    // Plain text, so a translation containing "<" is shown as typed.
    m_pathLabel->setTextFormat(Qt::PlainText);
    m_pathLabel->setText(Text("T_PageProductInfo_lblInstallationPath"));
    m_pathLabel->setAttribute(Qt::WA_TranslucentBackground);
    PlaceControl(m_pathLabel, TemplateControlRect(TemplatePageProductInfo, PathLabelId));
    m_pathLabel->hide();

    m_pathEdit->SetDialogTitle(Text("T_PageProductInfo_SelectTargetDirectory"));
    // Computed once and used both as the dialog's starting folder and as the field's first text.
    const QString initial = InitialDirectory();
    m_pathEdit->SetInitialFolder(initial);
    m_pathEdit->setText(QDir::toNativeSeparators(initial));
    PlaceControl(m_pathEdit, TemplateControlRect(TemplatePageProductInfo, PathEditId));
    m_pathEdit->hide();
    // Makes the label's shortcut move focus into the line edit.
    m_pathLabel->setBuddy(m_pathEdit->lineEdit());
    SetAnchor(m_pathLabel, {0.5, 0, 0.5, 0});
    SetAnchor(m_pathEdit, {0.5, 0, 0.5, 0});
    // A folder chosen in the dialog shows at once with the product's folder.
    connect(m_pathEdit, &kit::CBrowseEdit::Browsed, this, [this](const QString& folder) {
        // Adds the product folder to the chosen folder; if the result names no folder, the field
        // is left as it is.
        const QString destination = DestinationOf(folder);
        if (!destination.isEmpty())
            m_pathEdit->setText(QDir::toNativeSeparators(destination));
    });
    // Any change, whether typed or set by code, refreshes the destination hint.
    connect(m_pathEdit, &kit::CBrowseEdit::textChanged, this, &CPageProductinfo::ShowDestination);
    connect(m_pathEdit, &kit::CBrowseEdit::Submitted, this, [this] {
        // Enter does nothing before the reveal or while a check has Next disabled.
        if (m_next->isVisible() && m_next->isEnabled())
            m_next->click();
    });

    // Below the field, in the free room above the band.
    m_destination->setObjectName(QStringLiteral("lblDestination"));
    m_destination->setTextFormat(Qt::PlainText);
    m_destination->setAttribute(Qt::WA_TranslucentBackground);
    QPalette hint = m_destination->palette();
    // A grey text colour sets the hint apart from the field.
    hint.setColor(QPalette::WindowText, QColor(90, 90, 90));
    m_destination->setPalette(hint);
    const QRect field = TemplateControlRect(TemplatePageProductInfo, PathEditId);
    // Placed 3 units below the field at the same width and 9 units tall; a field with top 100 and
    // height 14 has bottom() 113, so the hint starts at 116.
    PlaceControl(m_destination, QRect(field.left(), field.bottom() + 3, field.width(), 9));
    SetAnchor(m_destination, {0.5, 0, 0.5, 0});
    m_destination->hide();

    m_next->setObjectName(QStringLiteral("btnNext"));
    m_next->setText(Text("T_PageProductInfo_btnNext"));
    m_next->SetTheme(MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white)));
    m_next->setDefault(true);
    PlaceControl(m_next, TemplateControlRect(TemplatePageProductInfo, NextId));
    m_next->hide();
    // Hidden and disabled until RevealDirectoryChoice.
    m_next->setEnabled(false);
    SetAnchor(m_next, {0.5, 1, 0.5, 1});
    connect(m_next, &QPushButton::clicked, this, [this] { ValidateTargetDirectory(); });
    // Tab moves from the text to the browse button, then to Next.
    setTabOrder(m_pathEdit->lineEdit(), m_pathEdit->browseButton());
    setTabOrder(m_pathEdit->browseButton(), m_next);

    AddPageLogo(*this, TemplatePageProductInfo);
    // The flow reports its answer through these signals, not through the return of ChooseTarget.
    connect(&m_flow, &run::COrderFlow::TargetChosen, this, &CPageProductinfo::OnTargetChosen);
    connect(&m_flow, &run::COrderFlow::TargetNotChosen, this, &CPageProductinfo::OnTargetNotChosen);
}

QString CPageProductinfo::ProductName() const
{
    const auto& product = m_app.DownloaderInfo().Product;
    // An empty name when the downloader info carries no product.
    return product ? product->Name : QString();
}

QString CPageProductinfo::InitialDirectory() const
{
    // The desktop path, with a trailing separator, is handed to the flow, which decides what to
    // return.
    return m_flow.InitialTarget(
        core::WithTrailingSeparator(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)));
}

QString CPageProductinfo::DestinationOf(const QString& typed) const
{
    // An empty result means the text names no folder, and nothing is shown.
    const QString chosen = run::TypedFolder(typed);
    if (chosen.isEmpty())
        return {};
    const QString product = run::ProductFolder(chosen, ProductName());
    // If ProductFolder gives nothing, the typed folder itself is the destination.
    return product.isEmpty() ? chosen : product;
}

void CPageProductinfo::ShowDestination()
{
    // Shown only while the field does not already say where the files go.
    const QString destination = DestinationOf(m_pathEdit->text());
    const QString typed = run::TypedFolder(m_pathEdit->text());
    // The hint is needed only when the product folder changes the path; when the field already
    // ends in it, the two are equal and the hint stays hidden.
    const bool differs = !destination.isEmpty() && destination != typed;
    const QString text = differs ? core::GetFormattedText(QStringLiteral("T_PageProductInfo_lblDestination"),
                                                          {QDir::toNativeSeparators(destination)})
                                 : QString();
    // The full text goes in the tooltip, HTML-escaped because tooltips may be read as rich text;
    // the label shows it shortened in the middle to fit its width.
    m_destination->setToolTip(text.toHtmlEscaped());
    m_destination->setText(m_destination->fontMetrics().elidedText(text, Qt::ElideMiddle, m_destination->width()));
    // The check on isHidden keeps the hint away before RevealDirectoryChoice.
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
    // Runs after m_pathEdit->show(), because ShowDestination tests whether the field is hidden.
    ShowDestination();
    m_next->setFocus();
}

void CPageProductinfo::ValidateTargetDirectory()
{
    // Disabling first stops a second click from starting a second check; the repaint draws the
    // disabled state before the check begins.
    m_next->setEnabled(false);
    window()->repaint();
    // The folder is scanned before an answer comes: a wait cursor meanwhile.
    WaitCursor wait;
    m_flow.ChooseTarget(run::TypedFolder(m_pathEdit->text()));
}

void CPageProductinfo::OnTargetChosen(const QString& directory)
{
    m_pathEdit->setText(QDir::toNativeSeparators(directory));
    m_next->setEnabled(true);
    // Moves on only after the field shows the folder the flow stored.
    MoveToNextPage();
}

void CPageProductinfo::OnTargetNotChosen(bool browse)
{
    // Re-enabled on every refusal, so the customer can correct the folder and try again.
    m_next->setEnabled(true);
    if (!browse)
        return;
    m_pathEdit->setFocus();
    // Queued with a zero delay, so the dialog opens only after the current call chain has returned
    // to the event loop.
    QTimer::singleShot(0, m_pathEdit, &kit::CBrowseEdit::Browse);
}

void CPageProductinfo::MoveToNextPage()
{
    // Walks up the parents to the nearest CMLPropertySheetThin; if there is none, the click does
    // nothing.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* sheet = qobject_cast<kit::CMLPropertySheetThin*>(w)) {
            sheet->PressNext();
            return;
        }
    }
}

} // namespace dlm::ui
