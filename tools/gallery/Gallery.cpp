#include "tools/gallery/Gallery.h"

#include "core/LanguageTable.h"
#include "ui/Images.h"
#include "ui/MarkupTemplates.h"
#include "ui/PageTemplates.h"
#include "ui/SkinSetup.h"
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/OfficeBorder.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/kit/StaticPng.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <cstdio>
#include <memory>

namespace dlm::gallery {

using namespace ui;

namespace {

QString text(const char* key, const char* fallback)
{
    const QString t = core::GetText(QLatin1String(key));
    return t.isEmpty() ? QLatin1String(fallback) : t;
}

// A sample box shot and a sample reseller picture, standing in for the
// pictures the server sends.
QImage SampleBoxPicture()
{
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

QImage Grab(QWidget& widget)
{
    widget.show();
    QApplication::processEvents();
    return widget.grab().toImage();
}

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

template <typename Widget>
Widget* Place(kit::CMLPropertyPage& page, int templateId, int controlId, Widget* widget)
{
    page.PlaceControl(widget, TemplateControlRect(templateId, controlId));
    return widget;
}

kit::CStaticPng* AddLogo(kit::CMLPropertyPage& page, int templateId)
{
    auto* logo = Place(page, templateId, 1007, new kit::CStaticPng(&page));
    ShowLogo(*logo);
    return logo;
}

// ---------------------------------------------------------------------------
// Status cells as the download list shows them

struct CellState {
    const char* label;
    QString caption;
    bool bar;
    bool green;
    double percent;
};

QString StatusMarkup(const CellState& s)
{
    QString m;
    if (s.bar) {
        m = LoadTemplateText(TemplateStatusProgress);
        m.replace(QStringLiteral("%WidthOuter%"), QStringLiteral("104"));
        m.replace(QStringLiteral("%Width%"), QStringLiteral("102"));
        m.replace(QStringLiteral("%WidthInner%"), QStringLiteral("100"));
        m.replace(QStringLiteral("%ColorDark%"), s.green ? QStringLiteral("#FF34c057") : QStringLiteral("#FF4fa6d5"));
        m.replace(QStringLiteral("%ColorLight%"), s.green ? QStringLiteral("#FF76fc88") : QStringLiteral("#FFa3defd"));
        m.replace(QStringLiteral("%CurPos%"), QString::asprintf("%.0f", s.percent));
        m.replace(QStringLiteral("%CaptionPercentage%"), EscapeXml(QString::asprintf("%.0f %%", s.percent)));
        m.replace(QStringLiteral("%Caption%"), EscapeXml(s.caption));
    } else {
        m = LoadTemplateText(TemplateStatusText);
        m.replace(QStringLiteral("%Caption%"), EscapeXml(s.caption));
    }
    return QStringLiteral("<StackPanel VerticalAlignment='Center'>") + m + QStringLiteral("</StackPanel>");
}

std::vector<CellState> SampleCells()
{
    const QString downloading = text("T_PageDownload_ProcessingStep_Downloading", "Downloading...");
    const QString unzipping = text("T_PageDownload_ProcessingStep_Unzipping", "Deflating...");
    return {
        {"None", text("T_PageDownload_ProcessingStep_None", "Initialization..."), false, false, 0},
        {"Downloading 0 %", downloading, true, false, 0},
        {"Downloading 37 %", downloading, true, false, 37},
        {"Downloading 100 %", downloading, true, false, 100},
        {"Unzipping 37 %", unzipping, true, true, 37},
        {"DownloadPaused", text("T_PageDownload_ProcessingStep_DownloadPaused", "Paused"), false, false, 0},
        {"DownloadFinished", text("T_PageDownload_ProcessingStep_DownloadFinished", "Finished!"), false, false, 0},
        {"DownloadError", text("T_PageDownload_ProcessingStep_DownloadError", "Error downloading"), false, false, 0},
        {"UnzipError", text("T_PageDownload_ProcessingStep_UnzipError", "Error deflating"), false, false, 0},
        {"long text", QStringLiteral("A status text much longer than its cell <&> \"quoted\""), false, false, 0},
    };
}

void PaintCell(QPainter& painter, const QRect& cell, const QString& markup)
{
    auto element = kit::ParseMarkup(markup);
    if (!element)
        return;
    kit::CMarkupContext context;
    kit::RenderMarkup(*element, painter, QRectF(cell.adjusted(2, 2, -2, 0)), context);
}

QImage StatusCellSheet()
{
    const auto cells = SampleCells();
    const int rowHeight = 22, labelWidth = 130, cellWidth = 110, narrowWidth = 60;
    QImage image(labelWidth + cellWidth + narrowWidth + 24, int(cells.size()) * rowHeight + 16,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(kit::ButtonFaceColor());
    QPainter painter(&image);
    painter.setFont(QApplication::font());
    for (size_t i = 0; i < cells.size(); ++i) {
        const int y = 8 + int(i) * rowHeight;
        const QColor row = i % 2 ? QColor(237, 237, 239) : QColor(Qt::white);
        painter.fillRect(QRect(8, y, labelWidth + cellWidth + narrowWidth + 8, rowHeight), row);
        painter.setPen(QColor(88, 88, 90));
        painter.drawText(QRect(12, y, labelWidth - 8, rowHeight), Qt::AlignVCenter | Qt::AlignLeft,
                         QLatin1String(cells[i].label));
        const QString markup = StatusMarkup(cells[i]);
        PaintCell(painter, QRect(8 + labelWidth, y, cellWidth, rowHeight), markup);
        // Text cells squeezed: the text trims with an ellipsis.
        if (!cells[i].bar)
            PaintCell(painter, QRect(16 + labelWidth + cellWidth, y, narrowWidth, rowHeight), markup);
    }
    painter.setPen(QColor(134, 134, 134));
    painter.drawLine(8 + labelWidth + cellWidth + 4, 8, 8 + labelWidth + cellWidth + 4, image.height() - 8);
    return image;
}

// ---------------------------------------------------------------------------
// Template sheets: each template in its control, on the page background

// A plain button-face host for showing one control on its own.
class FaceSheet : public kit::CMLPropertyPage {
public:
    using kit::CMLPropertyPage::CMLPropertyPage;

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
    painter.drawRect(label->geometry().adjusted(0, 0, -1, -1));
    return image;
}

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
        return kit::ControlBackground{background(), -control->pos()};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), background());
    }

private:
    QBrush background() const
    {
        if (m_stripBrush)
            return *m_stripBrush;
        return QBrush(MakeBandImage(kit::CMLPropertyPage::BandHeight, kit::ButtonFaceColor())
                          .scaled(kit::CMLPropertyPage::PatternWidth, height()));
    }

    std::optional<QBrush> m_stripBrush;
};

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

QImage InitializationPage()
{
    kit::CMLPropertyPage page;
    page.setFixedSize(page.templateSizePixels());
    auto* label = Place(page, TemplatePageInitialization, 1002, new kit::CMarkupStatic(&page));
    label->setAlignment(Qt::AlignHCenter);
    label->SetMarkupText(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"),
                                            text("T_PageInitialization_lblInformation", "Initializing... Please wait..."),
                                            label));
    auto* progress = Place(page, TemplatePageInitialization, 1003, new QProgressBar(&page));
    progress->setRange(0, 0);   // marquee
    progress->setTextVisible(false);
    AddLogo(page, TemplatePageInitialization);
    page.show();
    // Let the marquee run a little so the picture shows it under way.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 400)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return Grab(page);
}

QImage ProductInfoPage()
{
    kit::CMLPropertyPage page;
    page.setFixedSize(page.templateSizePixels());
    auto* picture = Place(page, TemplatePageProductInfo, 1004, new kit::CStaticPng(&page));
    picture->SetPicture(SampleResellerPicture());
    auto* label = Place(page, TemplatePageProductInfo, 1002, new kit::CMarkupStatic(&page));
    QString markup = LoadTemplateText(TemplateProductInfo);
    markup.replace(QStringLiteral("%Caption%"),
                   EscapeXml(QStringLiteral("Thank you for your order. "))
                       + text("T_PageProductInfo_lblInformation_Part2", "Preparing download of"));
    markup.replace(QStringLiteral("%Product%"), EscapeXml(QStringLiteral("Photo Studio 7 Deluxe")));
    markup.replace(QStringLiteral("%Info%"), EscapeXml(text("T_PageProductInfo_lblInformation_Part3",
                                                            "Click \"Next\" to continue.")));
    label->SetMarkupText(markup);
    auto* pathLabel = Place(page, TemplatePageProductInfo, 1013,
                            new QLabel(text("T_PageProductInfo_lblInstallationPath", "Installation directory:"), &page));
    pathLabel->setAttribute(Qt::WA_TranslucentBackground);
    auto* edit = Place(page, TemplatePageProductInfo, 1012, new kit::CBrowseEdit(&page));
    edit->setText(QStringLiteral("/home/user/Desktop/Photo Studio 7 Deluxe/"));
    auto* next = Place(page, TemplatePageProductInfo, 1008,
                       new kit::CThemedButton(text("T_PageProductInfo_btnNext", "Next..."), &page));
    next->SetTheme(MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white)));
    next->setDefault(true);
    AddLogo(page, TemplatePageProductInfo);
    return Grab(page);
}

// The download list as the download page draws it: 22-pixel rows in
// alternating colours and status cells from markup.
class GalleryListDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 22);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QColor row = index.row() % 2 ? QColor(237, 237, 239) : QColor(Qt::white);
        painter->fillRect(option.rect, row);
        const QString markup = index.data(Qt::UserRole).toString();
        if (!markup.isEmpty()) {
            PaintCell(*painter, option.rect, markup);
            return;
        }
        painter->setPen(QColor(30, 30, 30));
        painter->drawText(option.rect.adjusted(6, 0, -4, 0),
                          Qt::AlignVCenter | (index.column() == 0 ? Qt::AlignLeft : Qt::AlignHCenter),
                          index.data().toString());
    }
};

class GalleryDownloadPage : public kit::CMLPropertyPage {
public:
    GalleryDownloadPage() : m_stripBrush(QImage(PngResourcePath(PngStripTexture))) {}

    QWidget* strip = nullptr;

    std::optional<kit::ControlBackground> ControlColor(QWidget* control, kit::ControlKind kind) override
    {
        if (strip && control != strip && (kind == kit::ControlKind::Static || kind == kit::ControlKind::Button)
            && kit::LiesInside(control, strip))
            return kit::AlignedBackground(control, strip, m_stripBrush);
        return kit::CMLPropertyPage::ControlColor(control, kind);
    }

    const QBrush& stripBrush() const { return m_stripBrush; }

private:
    QBrush m_stripBrush;
};

QImage DownloadPage()
{
    GalleryDownloadPage page;
    page.setFixedSize(page.templateSizePixels());
    auto* box = Place(page, TemplatePageDownload, 1005, new kit::CStaticPng(&page));
    box->SetPicture(SampleBoxPicture());

    auto* heading = Place(page, TemplatePageDownload, 1002, new kit::CMarkupStatic(&page));
    QString size = QStringLiteral("1.4 GB");
    size.replace(QLatin1Char(' '), QLatin1String("&#160;"));
    QString headingMarkup = LoadTemplateText(TemplateDownloadHeading);
    headingMarkup.replace(QStringLiteral("%Text%"), QStringLiteral("<Bold>") + EscapeXml(QStringLiteral("Photo Studio 7 Deluxe"))
                                                        + QStringLiteral("</Bold> (") + size + QStringLiteral(")"));
    heading->SetMarkupText(headingMarkup);

    auto* strip = Place(page, TemplatePageDownload, 1009, new kit::CMLOfficeBorder<kit::CMLResizeBackground>(&page));
    strip->setFrameStyle(QFrame::Box | QFrame::Plain);
    strip->SetBrush(page.stripBrush());
    page.strip = strip;
    const auto smallTheme = MakeButtonTheme(PngSmallButtonStrip);
    const std::pair<int, int> buttons[] = {{1010, PngPlayIcon}, {1011, PngPauseIcon}, {1012, PngStopIcon}};
    for (const auto& [id, icon] : buttons) {
        auto* button = Place(page, TemplatePageDownload, id, new kit::CThemedButton(&page));
        button->SetTheme(smallTheme);
        button->setIcon(LoadIconResource(icon));
        button->setIconSize(QSize(16, 16));
        if (id == 1010)
            button->setEnabled(false);   // running: play is off, pause is on
        if (id == 1012)
            button->hide();
    }

    auto* list = Place(page, TemplatePageDownload, 1006, new kit::CMLOfficeBorder<QTreeWidget>(&page));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setItemDelegate(new GalleryListDelegate(list));
    list->setFrameStyle(QFrame::Box | QFrame::Plain);
    list->setLineWidth(1);
    list->setHeaderLabels({QLatin1Char(' ') + text("T_PageDownload_Column_Name", "Name"),
                           QLatin1Char(' ') + text("T_PageDownload_Column_Size", "Size"),
                           QLatin1Char(' ') + text("T_PageDownload_Column_DownloadedBytes", "Transferred"),
                           QLatin1Char(' ') + text("T_PageDownload_Column_Status", "Status")});
    list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->header()->setStretchLastSection(false);
    // Auto-sized columns share what the fixed status column leaves.
    const int room = list->viewport()->width() > 0 ? list->width() - 2 - 110 : 306;
    list->setColumnWidth(0, room * 80 / 185);
    list->setColumnWidth(1, room * 50 / 185);
    list->setColumnWidth(2, room - room * 80 / 185 - room * 50 / 185);
    list->setColumnWidth(3, 110);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    struct Row {
        const char* name;
        const char* size;
        const char* done;
        CellState state;
    };
    const QString downloading = text("T_PageDownload_ProcessingStep_Downloading", "Downloading...");
    const Row rows[] = {
        {"setup.exe", "2.1 MB", "2.1 MB", {"", text("T_PageDownload_ProcessingStep_DownloadFinished", "Finished!"), false, false, 0}},
        {"data1.zip", "742.3 MB", "274.6 MB", {"", downloading, true, false, 37}},
        {"data2.zip", "655.0 MB", "655.0 MB", {"", text("T_PageDownload_ProcessingStep_Unzipping", "Deflating..."), true, true, 64}},
        {"manual.pdf", "8.4 MB", "0.0 Byte", {"", text("T_PageDownload_ProcessingStep_None", "Initialization..."), false, false, 0}},
    };
    for (const Row& r : rows) {
        auto* item = new QTreeWidgetItem(list, {QLatin1String(r.name), QLatin1String(r.size), QLatin1String(r.done), QString()});
        item->setData(3, Qt::UserRole, StatusMarkup(r.state));
    }

    auto* cancel = Place(page, TemplatePageDownload, 2, new kit::CThemedButton(text("T_PageDownload_btnCancel", "Cancel"), &page));
    cancel->SetTheme(MakeButtonTheme(PngWideButtonStrip, QColor(Qt::white)));
    AddLogo(page, TemplatePageDownload);
    return Grab(page);
}

QImage Wizard()
{
    // The sheet with the initialization page, at a larger window size: the
    // band stays 52 pixels high and the page fills the sheet.
    kit::CMLPropertySheetThin sheet;
    auto* page = new kit::CMLPropertyPage;
    auto* label = new kit::CMarkupStatic(page);
    page->PlaceControl(label, TemplateControlRect(TemplatePageInitialization, 1002));
    label->setAlignment(Qt::AlignHCenter);
    label->SetMarkupText(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"),
                                            text("T_PageInitialization_lblInformation", "Initializing... Please wait..."),
                                            label));
    page->SetAnchor(label, {0.5, 0.5, 0.5, 0.5});
    auto* progress = new QProgressBar(page);
    page->PlaceControl(progress, TemplateControlRect(TemplatePageInitialization, 1003));
    progress->setRange(0, 100);
    progress->setValue(70);
    progress->setTextVisible(false);
    page->SetAnchor(progress, {0.5, 0.5, 0.5, 0.5});
    auto* logo = new kit::CStaticPng(page);
    page->PlaceControl(logo, TemplateControlRect(TemplatePageInitialization, 1007));
    ShowLogo(*logo);
    page->SetAnchor(logo, {0, 1, 0, 1});
    sheet.AddPage(page);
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
        const QRect target(x, 8, image.width() * zoom, image.height() * zoom);
        painter.fillRect(target, item.background);
        painter.drawImage(target, image);
        x += target.width() + 8;
    }
    return out;
}

} // namespace

int WriteGalleryImages(const QString& outputDirectory)
{
    if (!QDir().mkpath(outputDirectory))
        return -1;
    int written = 0;
    const QString& out = outputDirectory;
    const QString initText = text("T_PageInitialization_lblInformation", "Initializing... Please wait...");

    Save(InitializationPage(), out, QStringLiteral("page_initialization.png"), written);
    Save(ProductInfoPage(), out, QStringLiteral("page_productinfo.png"), written);
    Save(DownloadPage(), out, QStringLiteral("page_download.png"), written);
    Save(Wizard(), out, QStringLiteral("wizard_resized.png"), written);

    // Templates 130 and 133 left, centred and right, enabled and disabled.
    std::vector<QImage> t130;
    for (const auto alignment : {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight}) {
        kit::CMarkupStatic probe;
        probe.setAlignment(alignment);
        t130.push_back(TemplateInControl(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"), initText, &probe),
                                         QSize(214, 27), alignment, true));
    }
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
    t131.replace(QStringLiteral("%Caption%"), EscapeXml(QStringLiteral("Thank you for your order. "))
                                                  + text("T_PageProductInfo_lblInformation_Part2", "Preparing download of"));
    t131.replace(QStringLiteral("%Product%"), EscapeXml(QStringLiteral("Tools & <Utilities> 2027")));
    t131.replace(QStringLiteral("%Info%"), EscapeXml(text("T_PageProductInfo_lblInformation_Part3", "Click \"Next\" to continue.")));
    Save(Stack({TemplateInControl(t131, QSize(180, 100), Qt::AlignLeft, true),
                TemplateInControl(t131, QSize(180, 100), Qt::AlignLeft, false)}),
         out, QStringLiteral("template_131.png"), written);

    QString t133 = LoadTemplateText(TemplateDownloadHeading);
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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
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
