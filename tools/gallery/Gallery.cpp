/*
 * Builds the downloader's pages, markup templates, buttons and artwork offscreen and saves each
 * one as a PNG, using sample data instead of a server. CGalleryApplication supplies the pages with
 * a sample order: a product, a reseller with drawn pictures, and the twelve files from
 * SampleFiles. CSampleDownloadPage and CSampleProductPage each bundle a real page with its
 * application and an unstarted order flow. RunGallery prepares the QApplication, the English texts
 * and the skin, then calls WriteGalleryImages. That function renders each picture, either by
 * grabbing a shown widget through Grab or by painting directly, and counts the successful writes
 * through Save.
 */
#include "tools/gallery/Gallery.h"

#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "protocol/Product.h"
#include "core/WorkerPool.h"
#include "run/OrderFlow.h"
#include "ui/Application.h"
#include "ui/Images.h"
#include "ui/MainWindow.h"
#include "ui/MarkupTemplates.h"
#include "ui/PageTemplates.h"
#include "ui/SkinSetup.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/DownloadListView.h"
#include "ui/downloadlist/ReportPaintManagerZoom.h"
#include "ui/downloadlist/StatusMarkup.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/pages/PageDownload.h"
#include "ui/pages/PageInitialization.h"
#include "ui/pages/PageProductinfo.h"
#include "ui/pages/TransferRate.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace dlm::gallery {

using namespace ui;

namespace {

// Used both as the sample product's name and as the name of the sample target folder.
constexpr const char* SampleProductName = "Photo Studio 7 Deluxe";

// Looks up a language-table text by key and falls back to the given English literal when the
// lookup is empty, so the pictures always carry text.
QString text(const char* key, const char* fallback)
{
    const QString t = core::GetText(QLatin1String(key));
    return t.isEmpty() ? QLatin1String(fallback) : t;
}

// A sample box shot and a sample reseller picture, standing in for the
// pictures the server sends.
QImage SampleBoxPicture()
{
    // A transparent premultiplied canvas, so only the drawn box shape covers the page behind it.
    QImage image(180, 220, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // spine
    QPainterPath spine;
    spine.moveTo(18, 22);
    spine.lineTo(40, 8);
    spine.lineTo(40, 206);
    spine.lineTo(18, 214);
    spine.closeSubpath();
    QLinearGradient spineFill(18, 0, 40, 0);
    spineFill.setColorAt(0, QColor(20, 60, 110));
    spineFill.setColorAt(1, QColor(36, 92, 150));
    p.fillPath(spine, spineFill);
    // front
    const QRectF front(40, 8, 128, 198);
    QLinearGradient frontFill(front.topLeft(), front.bottomRight());
    frontFill.setColorAt(0, QColor(92, 170, 228));
    frontFill.setColorAt(0.55, QColor(40, 112, 184));
    frontFill.setColorAt(1, QColor(22, 62, 112));
    p.fillRect(front, frontFill);
    p.fillRect(QRectF(40, 150, 128, 40), QColor(255, 255, 255, 40));
    p.setPen(Qt::white);
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(20);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRectF(48, 30, 114, 60), Qt::AlignLeft | Qt::TextWordWrap, QStringLiteral("Photo Studio"));
    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(11);
    p.setFont(sub);
    p.drawText(QRectF(48, 158, 114, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Version 7 Deluxe"));
    // a round emblem
    p.setBrush(QColor(255, 196, 64));
    p.setPen(QPen(QColor(255, 255, 255, 180), 3));
    p.drawEllipse(QPointF(104, 116), 26, 26);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QPointF(104, 116), 9, 9);
    return image;
}

// A rounded card with a round emblem and the shop's name, drawn on a transparent canvas.
QImage SampleResellerPicture()
{
    QImage image(200, 190, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 190);
    fill.setColorAt(0, QColor(255, 255, 255));
    fill.setColorAt(1, QColor(226, 232, 238));
    p.setBrush(fill);
    p.setPen(QPen(QColor(190, 196, 204), 1));
    p.drawRoundedRect(QRectF(4.5, 4.5, 191, 181), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(232, 96, 44));
    p.drawEllipse(QPointF(100, 72), 38, 38);
    p.setBrush(Qt::white);
    QPainterPath cart;
    cart.addRoundedRect(QRectF(80, 60, 40, 22), 4, 4);
    p.drawPath(cart);
    p.drawEllipse(QPointF(88, 90), 4, 4);
    p.drawEllipse(QPointF(112, 90), 4, 4);
    QFont name(QStringLiteral("DejaVu Sans"));
    name.setPixelSize(18);
    name.setBold(true);
    p.setFont(name);
    p.setPen(QColor(52, 58, 64));
    p.drawText(QRectF(0, 122, 200, 26), Qt::AlignCenter, QStringLiteral("Softshop"));
    name.setPixelSize(11);
    name.setBold(false);
    p.setFont(name);
    p.setPen(QColor(110, 116, 122));
    p.drawText(QRectF(0, 148, 200, 20), Qt::AlignCenter, QStringLiteral("your download store"));
    return image;
}

// Shows the widget and processes pending events so layout and painting are done before the grab.
QImage Grab(QWidget& widget)
{
    widget.show();
    QApplication::processEvents();
    return widget.grab().toImage();
}

// Increments written only when the file is actually saved. A failure is logged to stderr and
// returns false, and the callers carry on with the next picture.
bool Save(const QImage& image, const QString& folder, const QString& name, int& written)
{
    const QString path = QDir(folder).filePath(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "gallery: cannot write %s\n", qPrintable(path));
        return false;
    }
    ++written;
    return true;
}

// ---------------------------------------------------------------------------
// A sample download list with a file in every processing step

struct SampleFile {
    const char* label;   // what the status sheet calls the case
    const char* name;
    qint64 size;
    // A protocol step constant, paired with a step detail. Percent and done give the progress
    // shown for it.
    int step;
    int detail;
    double percent;
    qint64 done;
};

// Index i here matches row i of the sample download list and of the status sheet, so the order of
// entries is shared by both.
std::vector<SampleFile> SampleFiles()
{
    using namespace protocol;
    return {
        {"Finished", "PS7-Setup.zip", 2202009, StepDownloadFinished, DetailNone, 100, 2202009},
        {"Downloading 37 %", "PS7-Content1.bin", 778354688, StepDownloading, DetailNone, 37, 287991234},
        {"Downloading 92 %", "PS7-Content2.bin", 524288000, StepDownloading, DetailNone, 92, 482344960},
        {"Unzipping 64 %", "PS7-Content3.zip", 686817280, StepUnzipping, DetailNone, 64, 686817280},
        {"Just started", "PS7-Manual.pdf", 8808038, StepDownloading, DetailNone, 0, 0},
        {"Connecting, resumed", "PS7-Samples.bin", 52428800, StepDownloading, DetailConnecting, 12, 6291456},
        {"Waiting", "PS7-Music.bin", 73400320, StepNone, DetailNone, 0, 0},
        {"Paused", "PS7-Extras.bin", 31457280, StepDownloadPaused, DetailNone, 50, 15728640},
        {"Download error", "PS7-Video.bin", 104857600, StepDownloadError, DetailNone, 0, 1048576},
        {"Disk full", "PS7-Templates-and-Backgrounds.bin", 209715200, StepDownloadError, DetailDiskFull, 0, 94371840},
        {"Unzip error", "PS7-Fonts.zip", 4194304, StepUnzipError, DetailNone, 0, 4194304},
        {"Canceled", "PS7-Addons.bin", 1048576, StepDownloadCanceled, DetailNone, 0, 0},
    };
}

// Copies only the progress state; names and sizes are set where the files are created.
void ApplySample(protocol::CDownloadFile& file, const SampleFile& sample)
{
    file.ProcessingStep = sample.step;
    file.StepDetail = sample.detail;
    file.Percent = sample.percent;
    file.BytesDone = sample.done;
}

// Markup that does not parse leaves the cell blank. The cell is inset 2 pixels on the left, top
// and right.
void PaintCell(QPainter& painter, const QRect& cell, const QString& markup)
{
    auto element = kit::ParseMarkup(markup);
    if (!element)
        return;
    kit::CMarkupContext context;
    kit::RenderMarkup(*element, painter, QRectF(cell.adjusted(2, 2, -2, 0)), context);
}

// Each step's status cell as the list builds it, at full width and squeezed
// (texts trim with an ellipsis).
QImage StatusCellSheet()
{
    // The sheet is 130 label pixels plus the status column width plus a 60-pixel squeezed column
    // plus 24 of margins wide. It is one row height per sample plus 16 tall.
    const auto samples = SampleFiles();
    const StatusTemplates templates = StatusTemplates::Load();
    const int rowHeight = CReportPaintManagerZoom::RowHeight, labelWidth = 130;
    const int cellWidth = CDownloadListView::StatusColumnWidth, narrowWidth = 60;
    QImage image(labelWidth + cellWidth + narrowWidth + 24, int(samples.size()) * rowHeight + 16,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(kit::ButtonFaceColor());
    QPainter painter(&image);
    painter.setFont(QApplication::font());
    for (size_t i = 0; i < samples.size(); ++i) {
        const int y = 8 + int(i) * rowHeight;
        painter.fillRect(QRect(8, y, labelWidth + cellWidth + narrowWidth + 8, rowHeight),
                         CReportPaintManagerZoom::RowColor(int(i), false, QApplication::palette()));
        painter.setPen(QColor(88, 88, 90));
        painter.drawText(QRect(12, y, labelWidth - 8, rowHeight), Qt::AlignVCenter | Qt::AlignLeft,
                         QLatin1String(samples[i].label));
        protocol::CDownloadFile file;
        ApplySample(file, samples[i]);
        // Builds the cell exactly as the list would, from a fresh file carrying only the sample's
        // progress.
        const StatusCell cell = BuildStatusCell(file, templates);
        const QString markup = StatusCellLines(cell.markup).join(QString());
        PaintCell(painter, QRect(8 + labelWidth, y, cellWidth, rowHeight), markup);
        // Cells with a progress bar are drawn only once. Text cells are repeated in the 60-pixel
        // column to show how they trim.
        if (!cell.bar)
            PaintCell(painter, QRect(16 + labelWidth + cellWidth, y, narrowWidth, rowHeight), markup);
    }
    painter.setPen(CReportHeaderZoom::LineColor());
    painter.drawLine(8 + labelWidth + cellWidth + 4, 8, 8 + labelWidth + cellWidth + 4, image.height() - 8);
    return image;
}

// ---------------------------------------------------------------------------
// Template sheets: each template in its control, on the page background

// A plain button-face host for showing one control on its own.
class FaceSheet : public kit::CMLPropertyPage {
public:
    using kit::CMLPropertyPage::CMLPropertyPage;

    // Every control gets the plain button face, anchored at the origin, matching paintEvent.
    std::optional<kit::ControlBackground> ControlColor(QWidget*, kit::ControlKind) override
    {
        return kit::ControlBackground{QBrush(kit::ButtonFaceColor()), QPoint(0, 0)};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), kit::ButtonFaceColor());
    }
};

// The host is 12 units larger than the control in both directions, leaving a 6-unit margin on each
// side. The picture is taken after the markup and enabled state are applied.
QImage TemplateInControl(const QString& markup, const QSize& units, Qt::Alignment alignment, bool enabled)
{
    FaceSheet host(QSize(units.width() + 12, units.height() + 12));
    host.setFixedSize(host.templateSizePixels());
    auto* label = new kit::CMarkupStatic(&host);
    label->setAlignment(alignment);
    host.PlaceControl(label, QRect(QPoint(6, 6), units));
    label->SetMarkupText(markup);
    label->setEnabled(enabled);
    QImage image = Grab(host);
    // A hairline shows the control's bounds.
    QPainter painter(&image);
    painter.setPen(QPen(QColor(155, 206, 243), 1, Qt::DotLine));
    // Shrunk by one pixel so the 1-pixel dotted rectangle stays inside the control's geometry.
    painter.drawRect(label->geometry().adjusted(0, 0, -1, -1));
    return image;
}

// Stacks the images top to bottom with a 6-pixel gap after each, as wide as the widest. For
// example, heights 40 and 50 give an image 102 pixels tall.
QImage Stack(const std::vector<QImage>& images)
{
    int w = 0, h = 0;
    for (const auto& i : images) {
        w = std::max(w, i.width());
        h += i.height() + 6;
    }
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    out.fill(QColor(200, 202, 205));
    QPainter p(&out);
    int y = 0;
    for (const auto& i : images) {
        p.drawImage(0, y, i);
        y += i.height() + 6;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Buttons

class ButtonSheet : public kit::CMLPropertyPage {
public:
    ButtonSheet(const QSize& units, std::optional<QBrush> stripBrush)
        : kit::CMLPropertyPage(units), m_stripBrush(std::move(stripBrush))
    {
        setFixedSize(templateSizePixels());
    }

    // The strip texture, or the dark band all over for the wide buttons.
    std::optional<kit::ControlBackground> ControlColor(QWidget* control, kit::ControlKind) override
    {
        // Offsetting the brush by minus the control's position lines the control's background up
        // with the pattern the sheet paints.
        return kit::ControlBackground{background(), -control->pos()};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), background());
    }

private:
    // Uses the given strip brush when there is one. Otherwise it uses the band image scaled to
    // PatternWidth wide and the sheet's full height.
    QBrush background() const
    {
        if (m_stripBrush)
            return *m_stripBrush;
        return QBrush(MakeBandImage(kit::CMLPropertyPage::BandHeight, kit::ButtonFaceColor())
                          .scaled(kit::CMLPropertyPage::PatternWidth, height()));
    }

    std::optional<QBrush> m_stripBrush;
};

// Turns a theme state into the widget state that makes the button draw it. Any other value leaves
// the button untouched.
void ApplyState(kit::CThemedButton& button, int state)
{
    switch (state) {
    case kit::CButtonThemeImage::Hot: button.setAttribute(Qt::WA_UnderMouse, true); break;
    case kit::CButtonThemeImage::Pressed: button.setDown(true); break;
    case kit::CButtonThemeImage::Disabled: button.setEnabled(false); break;
    case kit::CButtonThemeImage::Default: button.setDefault(true); break;
    default: break;
    }
}

QImage WideButtons()
{
    // Buttons 80 x 15 dialog units, on the dark band as on the pages.
    ButtonSheet sheet(QSize(5 * 88 + 8, 2 * 22 + 6), std::nullopt);
    const auto theme = MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white));
    const QStringList captions = {text("T_PageProductInfo_btnNext", "Next..."), text("T_PageDownload_btnCancel", "Cancel")};
    for (int row = 0; row < 2; ++row) {
        for (int state = 1; state <= 5; ++state) {
            auto* button = new kit::CThemedButton(captions[row], &sheet);
            button->SetTheme(theme);
            sheet.PlaceControl(button, QRect(8 + (state - 1) * 88, 6 + row * 22, 80, 15));
            ApplyState(*button, state);
        }
    }
    return Grab(sheet);
}

QImage SmallButtons()
{
    QImage texture(PngResourcePath(PngStripTexture));
    // Each state gets a group of three icon buttons 16 units apart, with groups 52 apart. For
    // example, the pause button of state 2 sits at x = 4 + 52 + 16 = 72.
    ButtonSheet sheet(QSize(5 * 52 + 6, 17), QBrush(texture));
    const auto theme = MakeButtonTheme(PngSmallButtonStrip);
    const int icons[] = {PngPlayIcon, PngPauseIcon, PngStopIcon};
    for (int state = 1; state <= 5; ++state) {
        for (int i = 0; i < 3; ++i) {
            auto* button = new kit::CThemedButton(&sheet);
            button->SetTheme(theme);
            button->setIcon(LoadIconResource(icons[i]));
            button->setIconSize(QSize(16, 16));
            sheet.PlaceControl(button, QRect(4 + (state - 1) * 52 + i * 16, 2, 15, 13));
            ApplyState(*button, state);
        }
    }
    return Grab(sheet);
}

// ---------------------------------------------------------------------------
// Pages

std::unique_ptr<protocol::CPicture> EncodePicture(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::make_unique<protocol::CPicture>(png);
}

// What the pages need of the application: a sample order as the server's
// replies leave it (product, reseller, introduction, a download list holding
// the sample files). Nothing here talks to a server.
class CGalleryApplication : public IApplication {
public:
    // Files get ids from 1 in SampleFiles order, and TotalSize is the sum of their sizes.
    explicit CGalleryApplication(const QString& target)
    {
        info.DialogState = StatePagesInCharge;
        info.Product = std::make_unique<protocol::CProduct>();
        info.Product->Name = QLatin1String(SampleProductName);
        info.Product->Picture = EncodePicture(SampleBoxPicture());
        info.Reseller = std::make_unique<protocol::CReseller>();
        info.Reseller->Name = QStringLiteral("Softshop");
        info.Reseller->Picture = EncodePicture(SampleResellerPicture());
        info.IntroText = QStringLiteral("Thank you for your order. ");
        info.FileList = std::make_unique<protocol::CDownloadInstructions>();
        int id = 0;
        for (const SampleFile& sample : SampleFiles()) {
            auto file = std::make_unique<protocol::CDownloadFile>();
            file->Id = ++id;
            file->Name = QLatin1String(sample.name);
            file->FileSize = sample.size;
            info.FileList->TotalSize += std::uint64_t(sample.size);
            info.FileList->Files.Add(std::move(file));
        }
        settings.SetTargetPath(target);
    }

    protocol::CDownloaderInfo& DownloaderInfo() override { return info; }
    protocol::CDownloaderStorage& Settings() override { return settings; }
    core::WorkerPool& GetTaskPool() override { return pool; }
    QString VersionText() const override { return QStringLiteral("1.0.0.0"); }
    QString ProductLanguage() const override { return QStringLiteral("EN"); }
    // No order token, no deletion list and no exit code: the gallery never runs an order.
    QString LoadOrderToken() override { return {}; }
    void AddFileToDeleteList(const QString&) override {}
    void SetExitCode(int) override {}

    protocol::CDownloaderInfo info;
    protocol::CDownloaderStorage settings;
    core::WorkerPool pool;
};

// A folder as the customer would choose it, named after the product. One
// per process, so that every sample product page shows the same picture.
const QString& SampleTargetFolder()
{
    // Both statics live until the process exits. The product folder inside the temporary directory
    // is created once on first use.
    static const QTemporaryDir root;
    static const QString folder = [] {
        const QString path = root.path() + QLatin1Char('/') + QLatin1String(SampleProductName) + QLatin1Char('/');
        QDir().mkpath(path);
        return path;
    }();
    return folder;
}

} // namespace

// Member order matters: the temporary directory comes before the application that uses its path,
// and the flow before the dialog and page that take it. Destruction runs in reverse.
struct CSampleDownloadPage::Parts {
    QTemporaryDir target;
    CGalleryApplication app{target.path() + QLatin1Char('/')};
    run::COrderFlow flow{app};   // never started: the page only shows its run
    CKZWDlg dialog{app, &flow};
    CPageDownload page{app, flow};
};

CSampleDownloadPage::CSampleDownloadPage() : m(std::make_unique<Parts>())
{
    CPageDownload& page = m->page;
    // The rows must exist before the samples are applied, because the model's files are only there
    // after BuildRows.
    page.BuildRows();
    // The rows move into their steps the way the page's timer would move them.
    const auto samples = SampleFiles();
    const auto& files = page.listModel().files();
    std::int64_t remaining = 0;
    // Files and samples are paired by index, up to the shorter of the two.
    for (std::size_t i = 0; i < files.size() && i < samples.size(); ++i) {
        ApplySample(*files[i], samples[i]);
        // Finished and unzipping files need no more download. For example, the 37 % file adds
        // 778354688 - 287991234 = 490363454 remaining bytes.
        if (samples[i].step != protocol::StepDownloadFinished && samples[i].step != protocol::StepUnzipping)
            remaining += samples[i].size - samples[i].done;
    }
    // Called after all samples are applied, so every status cell shows its sample's step.
    page.RefreshStatus();
    // While files run: pause on, play off, and the rate line beside them.
    page.playButton()->setEnabled(false);
    page.pauseButton()->setEnabled(true);
    // The rate line is built from a fixed sample rate and the summed remaining bytes.
    page.rateLabel()->setText(RateLine(9.6e6, remaining));
    page.rateLabel()->show();
}

CSampleDownloadPage::~CSampleDownloadPage() = default;

CPageDownload& CSampleDownloadPage::page()
{
    return m->page;
}

QStringList CSampleDownloadPage::FileNames()
{
    QStringList names;
    for (const SampleFile& sample : SampleFiles())
        names << QLatin1String(sample.name);
    return names;
}

struct CSampleProductPage::Parts {
    CGalleryApplication app{SampleTargetFolder()};
    run::COrderFlow flow{app};   // never started: the page only shows it
    CPageProductinfo page{app, flow};
};

CSampleProductPage::CSampleProductPage() : m(std::make_unique<Parts>())
{
    // As the main window leaves it once the download list has arrived.
    m->page.RevealDirectoryChoice();
}

CSampleProductPage::~CSampleProductPage() = default;

CPageProductinfo& CSampleProductPage::page()
{
    return m->page;
}

QString CSampleProductPage::TargetFolder()
{
    return SampleTargetFolder();
}

// Processes events in 20 ms slices for 400 ms before the grab, so the marquee has moved.
QImage InitializationPicture(CPageInitialization& page)
{
    page.setFixedSize(page.templateSizePixels());
    page.show();
    // Let the marquee run a little so the picture shows it under way.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 400)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return Grab(page);
}

QImage ProductInfoPicture(CPageProductinfo& page)
{
    page.setFixedSize(page.templateSizePixels());
    return Grab(page);
}

namespace {

struct DownloadPageImages {
    QImage page;       // as the window shows it
    QImage allSteps;   // taller, so that every row shows
    QImage sorted;     // the same, sorted by name
};

// The three pictures are taken in order from one page, because the later ones build on the earlier
// ones.
DownloadPageImages DownloadPages()
{
    CSampleDownloadPage sample;
    CPageDownload& page = sample.page();
    page.setFixedSize(page.templateSizePixels());
    DownloadPageImages images;
    images.page = Grab(page);
    const int rows = page.listModel().rowCount() * CReportPaintManagerZoom::RowHeight;
    // The list height beyond the viewport, for example 12 rows of row height less the viewport
    // height. The page grows by that plus 2 pixels, and by nothing if all rows already fit.
    const int hidden = rows - page.listView()->viewport()->height();
    page.setFixedSize(page.templateSizePixels() + QSize(0, std::max(0, hidden + 2)));
    images.allSteps = Grab(page);
    // The sort persists on the view, so it is applied only after the unsorted pictures are taken.
    page.listView()->SortByName(Qt::AscendingOrder);
    images.sorted = Grab(page);
    return images;
}

QImage Wizard()
{
    // The sheet with the initialization page, at a larger window size: the
    // band stays 52 pixels high and the page fills the sheet.
    kit::CMLPropertySheetThin sheet;
    auto* page = new CPageInitialization;
    sheet.AddPage(page);
    // The sheet is 160 by 90 pixels larger than the page's template size, to show how it lays out
    // when resized.
    sheet.resize(page->templateSizePixels() + QSize(160, 90));
    return Grab(sheet);
}

// The artwork itself, four times enlarged, on the backgrounds it is drawn for.
QImage ArtworkZoom()
{
    const int zoom = 4;
    struct Item {
        int id;
        QColor background;
    } items[] = {{PngLogo, kit::CMLPropertyPage::BandTopColor()}, {PngWideButtonStrip, kit::CMLPropertyPage::BandTopColor()},
                 {PngSmallButtonStrip, QColor(236, 237, 239)}, {PngStripTexture, QColor(236, 237, 239)},
                 {PngPlayIcon, QColor(236, 237, 239)}, {PngPauseIcon, QColor(236, 237, 239)},
                 {PngStopIcon, QColor(236, 237, 239)}};
    // Width starts with an 8-pixel margin and adds each image four times enlarged plus 8. Height
    // is the tallest enlarged image plus 16.
    int width = 8, height = 0;
    for (const auto& item : items) {
        const QImage image(PngResourcePath(item.id));
        width += image.width() * zoom + 8;
        height = std::max(height, image.height() * zoom);
    }
    QImage out(width, height + 16, QImage::Format_ARGB32_Premultiplied);
    out.fill(QColor(200, 202, 205));
    QPainter painter(&out);
    int x = 8;
    for (const auto& item : items) {
        const QImage image(PngResourcePath(item.id));
        // Each image is drawn over its own background colour, scaled to four times its size.
        const QRect target(x, 8, image.width() * zoom, image.height() * zoom);
        painter.fillRect(target, item.background);
        painter.drawImage(target, image);
        x += target.width() + 8;
    }
    return out;
}

} // namespace

// Returns -1 only when the output folder cannot be created. Otherwise it returns the number of
// pictures saved, which falls short of the attempts when a save fails.
int WriteGalleryImages(const QString& outputDirectory)
{
    if (!QDir().mkpath(outputDirectory))
        return -1;
    int written = 0;
    const QString& out = outputDirectory;
    const QString initText = text("T_PageInitialization_lblInformation", "Initializing... Please wait...");

    {
        CPageInitialization initialization;
        Save(InitializationPicture(initialization), out, QStringLiteral("page_initialization.png"), written);
        CSampleProductPage product;
        Save(ProductInfoPicture(product.page()), out, QStringLiteral("page_productinfo.png"), written);
    }
    const DownloadPageImages download = DownloadPages();
    Save(download.page, out, QStringLiteral("page_download.png"), written);
    Save(download.allSteps, out, QStringLiteral("page_download_all_steps.png"), written);
    Save(download.sorted, out, QStringLiteral("page_download_sorted.png"), written);
    Save(Wizard(), out, QStringLiteral("wizard_resized.png"), written);

    // Templates 130 and 133 left, centred and right, enabled and disabled.
    std::vector<QImage> t130;
    for (const auto alignment : {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight}) {
        // A fresh probe with each alignment is passed to LoadMarkupTemplate along with the text;
        // the later two calls pass nullptr instead.
        kit::CMarkupStatic probe;
        probe.setAlignment(alignment);
        t130.push_back(TemplateInControl(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"), initText, &probe),
                                         QSize(214, 27), alignment, true));
    }
    // Text full of markup characters, on a disabled control.
    t130.push_back(TemplateInControl(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"),
                                                        QStringLiteral("Disabled: <value> & 'quotes' \"shown\" literally"),
                                                        nullptr),
                                     QSize(214, 27), Qt::AlignLeft, false));
    t130.push_back(TemplateInControl(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"),
                                                        QStringLiteral("A longer message wraps onto a second line "
                                                                       "inside the label of the first page."),
                                                        nullptr),
                                     QSize(214, 27), Qt::AlignLeft, true));
    Save(Stack(t130), out, QStringLiteral("template_130.png"), written);

    QString t131 = LoadTemplateText(TemplateProductInfo);
    // Inserted texts are escaped, so characters such as & and < reach the markup as text. The
    // caption joins the sample introduction with the language text.
    t131.replace(QStringLiteral("%Caption%"), EscapeXml(QStringLiteral("Thank you for your order. "))
                                                  + text("T_PageProductInfo_lblInformation_Part2", "Preparing download of"));
    t131.replace(QStringLiteral("%Product%"), EscapeXml(QStringLiteral("Tools & <Utilities> 2027")));
    t131.replace(QStringLiteral("%Info%"), EscapeXml(text("T_PageProductInfo_lblInformation_Part3", "Click \"Next\" to continue.")));
    Save(Stack({TemplateInControl(t131, QSize(180, 100), Qt::AlignLeft, true),
                TemplateInControl(t131, QSize(180, 100), Qt::AlignLeft, false)}),
         out, QStringLiteral("template_131.png"), written);

    QString t133 = LoadTemplateText(TemplateDownloadHeading);
    // Here the Bold markup is inserted unescaped around the escaped product name. The &#160;
    // entity is a non-breaking space, which keeps the size and its unit together.
    t133.replace(QStringLiteral("%Text%"), QStringLiteral("<Bold>") + EscapeXml(QStringLiteral("Tools & <Utilities> 2027"))
                                               + QStringLiteral("</Bold> (2.8&#160;GB)"));
    Save(TemplateInControl(t133, QSize(370, 27), Qt::AlignLeft, true), out, QStringLiteral("template_133.png"), written);

    Save(StatusCellSheet(), out, QStringLiteral("template_134_135.png"), written);
    Save(WideButtons(), out, QStringLiteral("buttons_147.png"), written);
    Save(SmallButtons(), out, QStringLiteral("buttons_139.png"), written);
    Save(ArtworkZoom(), out, QStringLiteral("artwork_zoom.png"), written);
    return written;
}

int RunGallery(int argc, char* argv[], const QString& outputDirectory)
{
    // Chooses offscreen rendering unless the caller set a platform. This must happen before the
    // QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The language and skin are loaded before any widget or template is built, so every picture
    // uses them.
    core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish);
    SetupSkin(application);
    const int written = WriteGalleryImages(outputDirectory);
    if (written < 0) {
        std::fprintf(stderr, "gallery: cannot create %s\n", qPrintable(outputDirectory));
        return 1;
    }
    std::printf("gallery: %d images in %s\n", written, qPrintable(outputDirectory));
    return 0;
}

} // namespace dlm::gallery
