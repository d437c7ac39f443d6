// The kit's widgets: button states, pictures, the page band, the sheet,
// office borders and dialog units.
#include "ui/kit/BrowseEdit.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/kit/DialogUnits.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/OfficeBorder.h"
#include "ui/kit/PropertySheetThin.h"
#include "ui/kit/ScreenFit.h"
#include "ui/kit/Skin.h"
#include "ui/kit/StaticPng.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace dlm::ui::kit;

namespace {

// Fill colours of the five test bands. They are far enough apart that bandAt's tolerance of 8 per
// channel cannot confuse them.
const QColor BandColours[5] = {QColor(200, 0, 0), QColor(0, 200, 0), QColor(0, 0, 200), QColor(200, 200, 0),
                               QColor(0, 200, 200)};

// Five solid bands, each with a 3-pixel black rim in its sizing margins.
QImage testStrip(int width, int bandHeight)
{
    // The strip is five bands stacked vertically. At 72 x 27 it is 72 x 135 and band 3 starts at y
    // = 54. Each band is filled black first, then its colour inset 3 pixels, leaving the rim.
    QImage strip(width, bandHeight * 5, QImage::Format_ARGB32);
    QPainter p(&strip);
    for (int i = 0; i < 5; ++i) {
        p.fillRect(0, i * bandHeight, width, bandHeight, Qt::black);
        p.fillRect(3, i * bandHeight + 3, width - 6, bandHeight - 6, BandColours[i]);
    }
    return strip;
}

// Returns the 1-based band number of a pixel's colour, or 0 for the black rim, text or anything
// else. The numbers are compared directly with CButtonThemeImage state values.
int bandAt(const QImage& image, const QPoint& point)
{
    const QColor c = image.pixelColor(point);
    for (int i = 0; i < 5; ++i)
        if (qAbs(c.red() - BandColours[i].red()) < 8 && qAbs(c.green() - BandColours[i].green()) < 8
            && qAbs(c.blue() - BandColours[i].blue()) < 8)
            return i + 1;
    return 0;
}

// Leftmost column holding a white text pixel.
int leftmostWhite(const QImage& image)
{
    // Scans column by column, so the first hit is the leftmost column with a white pixel; it
    // returns -1 if there is none. No band colour reaches grey 240: yellow 200,200,0 gives qGray
    // 168.
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qGray(image.pixel(x, y)) > 240)
                return x;
    return -1;
}

} // namespace

// The precedence checked here: disabled beats everything, pressed beats hot, hot beats default. A
// press without default or hover still gives Pressed.
TEST(ButtonTheme, LaterStateRulesWin)
{
    struct Case {
        bool isDefault, hot, pressed, enabled;
        int state;
    } cases[] = {
        {false, false, false, true, CButtonThemeImage::Normal},
        {true, false, false, true, CButtonThemeImage::Default},
        {true, true, false, true, CButtonThemeImage::Hot},
        {true, true, true, true, CButtonThemeImage::Pressed},
        {false, false, true, true, CButtonThemeImage::Pressed},
        {true, false, false, false, CButtonThemeImage::Disabled},
        {true, true, true, false, CButtonThemeImage::Disabled},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CButtonThemeImage::StateOf(c.isDefault, c.hot, c.pressed, c.enabled), c.state)
            << c.isDefault << c.hot << c.pressed << c.enabled;
}

// BandRect takes a 1-based band: band 3 of 27-pixel bands starts at 2 x 27 = 54. Out-of-range
// states 0 and 6 fall back to band 1.
TEST(ButtonTheme, StatesOutsideTheStripDrawTheFirstBand)
{
    CButtonThemeImage theme(testStrip(72, 27), QMargins(3, 3, 3, 3));
    EXPECT_EQ(theme.BandRect(3), QRect(0, 54, 72, 27));
    EXPECT_EQ(theme.BandRect(0), theme.BandRect(1));
    EXPECT_EQ(theme.BandRect(6), theme.BandRect(1));
}

// Each state draws its band: normal 1, hot 2, pressed 3, disabled 4, default 5. On a 120-pixel
// button, x = 1 and x = 118 are still black rim and x = 3 is already face, so the 3-pixel margins
// are not stretched.
TEST(ButtonTheme, ButtonsShowTheBandOfTheirState)
{
    auto theme = std::make_shared<CButtonThemeImage>(testStrip(72, 27), QMargins(3, 3, 3, 3));
    theme->SetTextColor(QColor(Qt::white));
    struct Case {
        const char* name;
        std::function<void(CThemedButton&)> set;
        int band;
    } cases[] = {
        {"normal", [](CThemedButton&) {}, 1},
        {"default", [](CThemedButton& b) { b.setDefault(true); }, 5},
        {"hot", [](CThemedButton& b) { b.setAttribute(Qt::WA_UnderMouse); }, 2},
        {"pressed", [](CThemedButton& b) { b.setDown(true); }, 3},
        {"disabled default", [](CThemedButton& b) { b.setDefault(true); b.setEnabled(false); }, 4},
    };
    for (const auto& c : cases) {
        CThemedButton button;
        button.SetTheme(theme);
        button.resize(120, 25);
        c.set(button);
        const QImage image = button.grab().toImage();
        EXPECT_EQ(bandAt(image, QPoint(8, 12)), c.band) << c.name;
        // The margins stay 3 pixels wide however wide the button is.
        EXPECT_EQ(qGray(image.pixel(1, 12)), 0) << c.name;
        EXPECT_EQ(qGray(image.pixel(118, 12)), 0) << c.name;
        EXPECT_EQ(bandAt(image, QPoint(3, 12)), c.band) << c.name;
    }
}

// Pressing shifts the label's leftmost white column exactly one pixel right.
TEST(ButtonTheme, PressedTextMovesOnePixel)
{
    auto theme = std::make_shared<CButtonThemeImage>(testStrip(72, 27), QMargins(3, 3, 3, 3));
    theme->SetTextColor(QColor(Qt::white));
    CThemedButton button(QStringLiteral("Next..."));
    button.SetTheme(theme);
    button.resize(120, 25);
    const int normal = leftmostWhite(button.grab().toImage());
    button.setDown(true);
    const int pressed = leftmostWhite(button.grab().toImage());
    ASSERT_GT(normal, 0);
    EXPECT_EQ(pressed, normal + 1);
}

// With a fixed text colour set, a disabled button draws band 4 but keeps white text.
TEST(ButtonTheme, FixedTextColourStaysWhenDisabled)
{
    auto theme = std::make_shared<CButtonThemeImage>(testStrip(72, 27), QMargins(3, 3, 3, 3));
    theme->SetTextColor(QColor(Qt::white));
    CThemedButton button(QStringLiteral("Next >"));
    button.SetTheme(theme);
    button.resize(120, 25);
    button.setEnabled(false);
    const QImage image = button.grab().toImage();
    EXPECT_EQ(bandAt(image, QPoint(8, 12)), CButtonThemeImage::Disabled);
    EXPECT_GT(leftmostWhite(image), 0);
}

// A strip path that cannot be loaded leaves the theme without an image, and the button paints
// plain ButtonFaceColor.
TEST(ButtonTheme, MissingStripLeavesTheFaceColour)
{
    auto theme = CButtonThemeImage::FromFile(QStringLiteral(":/no/such.png"), QMargins(3, 3, 3, 3));
    EXPECT_FALSE(theme->HasImage());
    CThemedButton button;
    button.SetTheme(theme);
    button.resize(40, 20);
    EXPECT_EQ(button.grab().toImage().pixelColor(20, 10), ButtonFaceColor());
}

// The window is activated so setFocus and Tab actually move keyboard focus between the two
// buttons.
TEST(ButtonTheme, OnlyTheFocusedButtonShowsTheFocusFrameInTheSkinsColours)
{
    auto theme = std::make_shared<CButtonThemeImage>(testStrip(72, 27), QMargins(3, 3, 3, 3));
    QWidget window;
    auto* first = new CThemedButton(QStringLiteral("One"), &window);
    auto* second = new CThemedButton(QStringLiteral("Two"), &window);
    for (auto* button : {first, second}) {
        button->SetTheme(theme);
        button->resize(120, 25);
    }
    second->move(0, 30);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(first->hasFocus());
    // The frame runs just inside the edge, in the skin's two focus colours;
    // the face in the middle is untouched.
    const auto frameAt = [](const QImage& image) {
        int hits = 0;
        for (int x = 10; x < 110; ++x) {
            bool light = false, dark = false;
            for (int y = 0; y < 6; ++y) {
                const QColor c = image.pixelColor(x, y);
                const auto near = [&](const QColor& want) {
                    return qAbs(c.red() - want.red()) < 30 && qAbs(c.green() - want.green()) < 30
                           && qAbs(c.blue() - want.blue()) < 30;
                };
                light = light || near(SkinColors::Highlight());
                dark = dark || near(SkinColors::FocusFrame());
            }
            hits += light && dark;
        }
        return hits;
    };
    const QImage focused = first->grab().toImage();
    const QImage unfocused = second->grab().toImage();
    EXPECT_GT(frameAt(focused), 80);
    EXPECT_EQ(frameAt(unfocused), 0);
    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_TRUE(second->hasFocus());
    EXPECT_EQ(frameAt(first->grab().toImage()), 0);
    EXPECT_GT(frameAt(second->grab().toImage()), 80);
}

// FitScaled scales by the smaller ratio and centres the result. 400 x 100 in 156 x 190 scales by
// 0.39 to 156 x 39, with top (190 - 39) / 2 = 75.5. 50 x 200 scales by 0.95 to 47.5 x 190, centred
// at x 78. Mode 1 enlarges 10 x 10 to 50 x 50. Mode 0 keeps the natural size at the origin.
TEST(StaticPng, FitModeScalesToTheNarrowSideAndCentres)
{
    // A wide picture in the 104 x 117 dialog-unit box picture control.
    const QRectF wide = CStaticPng::PictureRect(QSize(400, 100), QSize(156, 190), CStaticPng::FitScaled);
    EXPECT_DOUBLE_EQ(wide.width(), 156);
    EXPECT_DOUBLE_EQ(wide.height(), 39);
    EXPECT_DOUBLE_EQ(wide.left(), 0);
    EXPECT_DOUBLE_EQ(wide.top(), (190 - 39) / 2.0);
    const QRectF tall = CStaticPng::PictureRect(QSize(50, 200), QSize(156, 190), CStaticPng::FitScaled);
    EXPECT_DOUBLE_EQ(tall.height(), 190);
    EXPECT_NEAR(tall.center().x(), 78, 0.01);
    // Small pictures grow to fit too.
    EXPECT_DOUBLE_EQ(CStaticPng::PictureRect(QSize(10, 10), QSize(100, 50), 1).height(), 50);
    // Other fit modes: natural size at the top-left.
    EXPECT_EQ(CStaticPng::PictureRect(QSize(400, 100), QSize(156, 190), 0), QRectF(0, 0, 400, 100));
}

// The 200 x 50 picture scales to 100 x 25 and is centred vertically (y 37.5 to 62.5). (50, 50) is
// therefore red and (50, 10) shows the control's own brush. An empty picture leaves only the
// brush.
TEST(StaticPng, PaintsThePictureScaledAndOnlyTheBackgroundWithout)
{
    CStaticPng control;
    control.resize(100, 100);
    control.SetOwnBrush(QBrush(QColor(10, 20, 30)));
    QImage red(200, 50, QImage::Format_RGB32);
    red.fill(Qt::red);
    control.SetPicture(red);
    QImage image = control.grab().toImage();
    EXPECT_EQ(image.pixelColor(50, 50), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(50, 10), QColor(10, 20, 30));   // above the picture
    control.SetPicture(QImage());
    image = control.grab().toImage();
    EXPECT_EQ(image.pixelColor(50, 50), QColor(10, 20, 30));
}

// A release inside the 50 x 50 control emits Clicked with its command id. A press inside with the
// release at (80, 80), outside the control, emits nothing.
TEST(StaticPng, ReleaseOverTheControlSendsItsCommand)
{
    CStaticPng control;
    control.resize(50, 50);
    control.SetCommandId(1234);
    QSignalSpy clicked(&control, &CStaticPng::Clicked);
    QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 1234);
    QTest::mousePress(&control, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseRelease(&control, Qt::LeftButton, {}, QPoint(80, 80));
    EXPECT_EQ(clicked.count(), 1);
}

// Whatever the height, the band image is 50 wide. Row height - 53 is still the face colour, the
// band starts dark at row height - 52, and the bottom row is about (66, 68, 69).
TEST(PageBand, BandIsExactly52PixelsAtTheBottom)
{
    const QColor face(235, 235, 235);
    for (int height : {120, 348, 500}) {
        const QImage band = CMLPropertyPage::MakeBandImage(height, face);
        EXPECT_EQ(band.width(), 50);
        EXPECT_EQ(band.pixelColor(10, height - 53), face) << height;
        const QColor top = band.pixelColor(10, height - 52);
        EXPECT_LT(top.red(), 90) << height;
        const QColor bottom = band.pixelColor(10, height - 1);
        EXPECT_NEAR(bottom.red(), 66, 2);
        EXPECT_NEAR(bottom.green(), 68, 2);
        EXPECT_NEAR(bottom.blue(), 69, 2);
    }
}

// After each resize the band's top edge is 52 pixels above the new bottom.
TEST(PageBand, ResizedPageRepaintsItsBandAtTheNewBottom)
{
    CMLPropertyPage page;
    for (const QSize size : {QSize(400, 300), QSize(450, 420)}) {
        page.resize(size);
        const QImage image = page.grab().toImage();
        EXPECT_GT(qGray(image.pixel(200, size.height() - 53)), 200) << size.height();
        EXPECT_LT(qGray(image.pixel(200, size.height() - 52)), 100) << size.height();
        EXPECT_LT(qGray(image.pixel(200, size.height() - 1)), 100) << size.height();
    }
}

// The static control's brush origin is the negative of its position, so the page pattern lines up
// under it. Other kinds of control get no background.
TEST(PageBand, ControlsGetThePageBrushLinedUpWithThePage)
{
    CMLPropertyPage page;
    page.resize(400, 300);
    auto* child = new QWidget(&page);
    child->setGeometry(20, 270, 40, 20);
    const auto background = page.ControlColor(child, ControlKind::Static);
    ASSERT_TRUE(background);
    EXPECT_EQ(background->origin, QPoint(-20, -270));
    EXPECT_FALSE(page.ControlColor(child, ControlKind::Other));
}

// Anchors are fractions of the size change given as left, top, right, bottom. Growing by 100 x 40
// moves the half-anchored control by 50, 20 to (150, 120) and stretches the fully anchored one to
// 150 x 60. Resizing back restores the template geometry.
TEST(PageLayout, AnchorsMoveControlsByTheirShare)
{
    CMLPropertyPage page(QSize(430, 214));
    const QSize base = page.templateSizePixels();
    auto* centred = new QWidget(&page);
    auto* stretched = new QWidget(&page);
    centred->setGeometry(100, 100, 50, 20);
    stretched->setGeometry(10, 10, 50, 20);
    page.SetAnchor(centred, {0.5, 0.5, 0.5, 0.5});
    page.SetAnchor(stretched, {0, 0, 1, 1});
    page.show();
    page.resize(base + QSize(100, 40));
    EXPECT_EQ(centred->geometry(), QRect(150, 120, 50, 20));
    EXPECT_EQ(stretched->geometry(), QRect(10, 10, 150, 60));
    page.resize(base);
    EXPECT_EQ(centred->geometry(), QRect(100, 100, 50, 20));
}

// The page shrinks 120 pixels below its template. Centring alone would move nearLeft by -60 to x =
// -40; it is held at x = 0 with its size kept instead. The list loses the full 120 in width and
// stays clear of the picture.
TEST(PageLayout, OnAPageSmallerThanItsTemplateControlsStayInside)
{
    CMLPropertyPage page(QSize(430, 214));
    const QSize base = page.templateSizePixels();
    auto* nearLeft = new QWidget(&page);    // a picture near the left edge, kept centred
    auto* wide = new QWidget(&page);        // a heading almost as wide as the page
    auto* list = new QWidget(&page);        // the list takes the difference
    nearLeft->setGeometry(20, 50, 150, 150);
    wide->setGeometry(40, 10, base.width() - 60, 30);
    list->setGeometry(200, 90, base.width() - 220, 100);
    page.SetAnchor(nearLeft, {0.5, 0, 0.5, 0});
    page.SetAnchor(wide, {0.5, 0, 0.5, 0});
    page.SetAnchor(list, {0, 0, 1, 1});
    page.show();
    page.resize(base - QSize(120, 0));
    const QRect inside = page.rect();
    for (QWidget* control : {nearLeft, wide, list})
        EXPECT_TRUE(inside.contains(control->geometry())) << control->geometry().x() << "," << control->geometry().width();
    EXPECT_EQ(nearLeft->size(), QSize(150, 150)) << "moved in, not squeezed";
    EXPECT_EQ(nearLeft->x(), 0);
    EXPECT_EQ(list->geometry(), QRect(200, 90, base.width() - 340, 100));
    EXPECT_FALSE(nearLeft->geometry().intersects(list->geometry()));
    page.resize(base);
    EXPECT_EQ(nearLeft->geometry(), QRect(20, 50, 150, 150)) << "back where it was";
}

// Fitted size is the available area minus the frame. 640 - 2 - 2 = 636 wide, while 450 - 16 - 2 =
// 432 still holds 348. With 300 available the height drops to 300 - 18 = 282. An empty area gives
// 1 x 1.
TEST(ScreenFit, TheWindowTakesWhatTheScreenHasLeft)
{
    struct Case {
        QSize wanted;
        QRect available;
        QMargins frame;
        QSize fitted;
    } cases[] = {
        {{752, 348}, {0, 0, 1280, 900}, {4, 32, 4, 4}, {752, 348}},
        {{752, 348}, {0, 0, 640, 450}, {2, 16, 2, 2}, {636, 348}},     // 1280 x 900 at scale 2
        {{752, 348}, {0, 0, 640, 300}, {2, 16, 2, 2}, {636, 282}},
        {{752, 348}, {100, 50, 853, 600}, {0, 0, 0, 0}, {752, 348}},   // at 150 %
        {{752, 348}, {0, 0, 0, 0}, {4, 32, 4, 4}, {1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FittedSize(c.wanted, c.available, c.frame), c.fitted) << c.available.width() << "x" << c.available.height();

    // On a frameless window, FitInto fixes the size (minimum equals maximum) at 640 x 348. Once
    // shown, it moves the window inside the area, and a roomy area restores the wanted 752 x 348.
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    auto* fit = new CScreenFit(window, QSize(752, 348));
    const QRect small(0, 0, 640, 450);
    fit->FitInto(small);
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "a fixed size";
    EXPECT_EQ(window.size(), QSize(640, 348));
    window.move(300, 200);
    window.show();
    fit->FitInto(small);
    EXPECT_TRUE(small.contains(window.frameGeometry())) << "moved inside";
    fit->FitInto(QRect(0, 0, 1280, 900));
    EXPECT_EQ(window.size(), QSize(752, 348)) << "back to its own size where there is room";
}

namespace {
// Line edit that records every key it receives except Ctrl itself, so the test can tell which keys
// reached the control.
class KeyRecorder : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    std::vector<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() != Qt::Key_Control)
            keys.push_back(event->key());
        QLineEdit::keyPressEvent(event);
    }
};
} // namespace

// Ctrl+Tab, Ctrl+PageDown and Ctrl+PageUp count as page switch keys, yet neither reach the edit
// nor change the page here. Plain PageDown does reach the edit. PressNext moves to the last page
// once, fails there, and signals the change only once.
TEST(PropertySheet, PageSwitchingKeysNeverReachTheControls)
{
    CMLPropertySheetThin sheet;
    auto* first = new CMLPropertyPage;
    auto* edit = new KeyRecorder(first);
    sheet.AddPage(first);
    sheet.AddPage(new CMLPropertyPage);
    sheet.show();
    ASSERT_EQ(sheet.ActiveIndex(), 0);
    for (const auto key : {Qt::Key_Tab, Qt::Key_PageDown, Qt::Key_PageUp}) {
        EXPECT_TRUE(CMLPropertySheetThin::IsPageSwitchKey(key, Qt::ControlModifier));
        QTest::keyClick(edit, key, Qt::ControlModifier);
        EXPECT_EQ(sheet.ActiveIndex(), 0) << key;
    }
    EXPECT_TRUE(edit->keys.empty());
    // Without Ctrl the keys stay with the controls.
    QTest::keyClick(edit, Qt::Key_PageDown);
    EXPECT_EQ(edit->keys, std::vector<int>{Qt::Key_PageDown});
    // The program switches pages itself.
    QSignalSpy changed(&sheet, &CMLPropertySheetThin::ActivePageChanged);
    EXPECT_TRUE(sheet.PressNext());
    EXPECT_EQ(sheet.ActiveIndex(), 1);
    EXPECT_FALSE(sheet.PressNext());
    EXPECT_EQ(changed.count(), 1);
}

// Clicks arriving within ClickGuardMs of a page change are dropped. Next is clicked repeatedly
// because the first page also just appeared. The check that nothing was cancelled runs only if the
// clicks came inside the guard, so a slow machine cannot fail it.
TEST(PropertySheet, AClickJustAfterAPageChangeIsDropped)
{
    // Next on the first page and Cancel on the second sit at the same place:
    // a double-click on Next must not press Cancel.
    CMLPropertySheetThin sheet;
    auto* first = new CMLPropertyPage;
    auto* next = new QPushButton(QStringLiteral("Next"), first);
    auto* second = new CMLPropertyPage;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), second);
    QObject::connect(next, &QPushButton::clicked, &sheet, [&] { sheet.PressNext(); });
    QSignalSpy cancelled(cancel, &QPushButton::clicked);
    sheet.AddPage(first);
    sheet.AddPage(second);
    sheet.show();
    // The first page came up just now: Next takes once the guard has passed.
    ASSERT_TRUE(dlm::test::waitUntil([&] {
        QTest::mouseClick(next, Qt::LeftButton);
        return sheet.ActiveIndex() == 1;
    }));
    QElapsedTimer sinceChange;
    sinceChange.start();
    QTest::mouseDClick(cancel, Qt::LeftButton);
    QTest::mouseClick(cancel, Qt::LeftButton);
    if (sinceChange.elapsed() < CMLPropertySheetThin::ClickGuardMs) {
        EXPECT_TRUE(cancelled.isEmpty());
    }
    // Later clicks act as ever.
    EXPECT_TRUE(dlm::test::waitUntil([&] {
        QTest::mouseClick(cancel, Qt::LeftButton);
        return !cancelled.isEmpty();
    }));
    EXPECT_GE(sinceChange.elapsed(), CMLPropertySheetThin::ClickGuardMs);
}

// Run by the test below in a process of its own: a scale factor can only be
// chosen before the application starts.
TEST(OfficeBorderScaled, NoDevicePixelOfTheRingIsDarkerThanItsGrey)
{
    // Skipped unless DLM_SCALED_RUN is set, which
    // OfficeBorder.TheRingKeepsItsGreyAtFractionalScaleFactors does together with QT_SCALE_FACTOR
    // in a child process.
    if (qEnvironmentVariableIsEmpty("DLM_SCALED_RUN"))
        GTEST_SKIP() << "run with a scale factor by OfficeBorder.TheRingKeepsItsGreyAtFractionalScaleFactors";
    // A framed list on its own, and the button strip with its (white)
    // texture on a black page: whatever the strip leaves unpainted shows black.
    CMLOfficeBorder<QFrame> frame;
    QWidget page;
    page.setAutoFillBackground(true);
    QPalette black = page.palette();
    black.setColor(QPalette::Window, Qt::black);
    page.setPalette(black);
    page.resize(200, 100);
    auto* strip = new CMLOfficeBorder<CMLResizeBackground>(&page);
    strip->setPalette(QApplication::palette());
    strip->SetBrush(QBrush(Qt::white));
    strip->setGeometry(101, 11, 61, 41);   // odd: between device pixels at 150 %
    frame.resize(61, 41);
    page.show();
    for (QFrame* widget : {static_cast<QFrame*>(&frame), static_cast<QFrame*>(strip)}) {
        widget->setFrameStyle(QFrame::Box | QFrame::Plain);
        widget->setLineWidth(1);
        const QImage image = widget == strip ? page.grab(strip->geometry()).toImage() : frame.grab().toImage();
        // A grab wider than 61 pixels shows the scale factor really applies device pixels.
        ASSERT_GT(image.width(), 61) << "the scale factor took effect";
        // The frame's band; on the strip, which paints its whole area, the
        // device pixel beside it too.
        const int band = qRound(image.width() / 61.0) + (widget == strip ? 1 : 0);
        QStringList dark;
        const auto check = [&](int x, int y) {
            if (qGray(image.pixel(x, y)) < qGray(OfficeBorderColor().rgb()) - 8)
                dark << QStringLiteral("%1,%2").arg(x).arg(y);
        };
        for (int d = 0; d < band; ++d) {
            check(image.width() / 2, d);
            check(image.width() / 2, image.height() - 1 - d);
            check(d, image.height() / 2);
            check(image.width() - 1 - d, image.height() / 2);
        }
        EXPECT_TRUE(dark.isEmpty()) << (widget == strip ? "strip: " : "frame: ") << dark.join(u' ').toStdString();
    }
}

// Reruns this binary once per scale factor on the offscreen platform, filtered to the scaled test.
// Requiring the "PASSED ] 1 test" line, and not just exit code 0, proves the test ran rather than
// skipped.
TEST(OfficeBorder, TheRingKeepsItsGreyAtFractionalScaleFactors)
{
    for (const char* scale : {"1.25", "1.5", "2"}) {
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(scale));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("DLM_SCALED_RUN"), QStringLiteral("1"));
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=OfficeBorderScaled.*")});
        ASSERT_TRUE(run.waitForFinished(60000)) << scale;
        const QString output = QString::fromLocal8Bit(run.readAll());
        EXPECT_EQ(run.exitCode(), 0) << scale << "\n" << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << scale << "\n" << output.toStdString();
    }
}

// With line width 2 the outer ring is the grey border colour and the inner ring is the window
// colour. With width 1 only the grey ring is drawn, and pixel 1 is not grey.
TEST(OfficeBorder, GreyRingAndWindowColouredInnerRingOnThickFrames)
{
    CMLOfficeBorder<QFrame> thick;
    thick.setFrameStyle(QFrame::Box | QFrame::Plain);
    thick.setLineWidth(2);
    thick.resize(60, 40);
    QImage image = thick.grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 20), OfficeBorderColor());
    EXPECT_EQ(image.pixelColor(30, 39), OfficeBorderColor());
    EXPECT_EQ(image.pixelColor(1, 20), WindowColor());

    CMLOfficeBorder<QFrame> thin;
    thin.setFrameStyle(QFrame::Box | QFrame::Plain);
    thin.setLineWidth(1);
    thin.resize(60, 40);
    image = thin.grab().toImage();
    EXPECT_EQ(image.pixelColor(59, 20), OfficeBorderColor());
    EXPECT_NE(image.pixelColor(1, 20), OfficeBorderColor());
}

// PaintedRegion leaves out overlapping siblings. inside sits at (10, 5) to (30, 25) in strip
// coordinates, so strip point (15, 10) is excluded, while the sibling that lies outside the strip
// changes nothing. The rest is filled with the brush.
TEST(ResizeBackground, LeavesSiblingsOutAndFillsWithItsBrush)
{
    QWidget parent;
    parent.resize(300, 100);
    auto* strip = new CMLResizeBackground(&parent);
    strip->setGeometry(10, 10, 200, 30);
    auto* inside = new QWidget(&parent);
    inside->setGeometry(20, 15, 20, 20);
    auto* outside = new QWidget(&parent);
    outside->setGeometry(250, 15, 20, 20);
    parent.show();
    const QRegion painted = strip->PaintedRegion();
    EXPECT_FALSE(painted.contains(QPoint(15, 10)));   // under `inside`
    EXPECT_TRUE(painted.contains(QPoint(100, 10)));
    strip->SetBrush(QBrush(QColor(1, 2, 3)));
    EXPECT_EQ(strip->grab().toImage().pixelColor(100, 10), QColor(1, 2, 3));
}

// MulDiv rounds half away from zero: 91 / 8 = 11.375 gives 11, 4.5 gives 5, and -4.5 gives -5.
// With bases 6 and 13, 430 x 6 / 4 = 645 and 214 x 13 / 8 = 347.75, which rounds to 348.
TEST(DialogUnits, ConvertLikeTheDialogManager)
{
    EXPECT_EQ(MulDiv(7, 13, 8), 11);    // 11.375
    EXPECT_EQ(MulDiv(5, 13, 8), 8);     // 8.125
    EXPECT_EQ(MulDiv(3, 12, 8), 5);     // 4.5 rounds up
    EXPECT_EQ(MulDiv(-3, 12, 8), -5);   // and away from zero
    const CDialogUnits units(6, 13);
    EXPECT_EQ(units.ToPixels(QSize(430, 214)), QSize(645, 348));
    // Both corners convert on their own: 15 units wide at x 123 is 22 pixels.
    EXPECT_EQ(units.ToPixels(QRect(123, 58, 15, 13)), QRect(185, 94, 22, 21));
    const CDialogUnits measured = CDialogUnits::ForTemplates();
    EXPECT_GE(measured.baseX(), 5);
    EXPECT_LE(measured.baseX(), 8);
    EXPECT_GE(measured.baseY(), 11);
    EXPECT_LE(measured.baseY(), 16);
}

// StartFolder walks up from the field to its nearest existing folder. If the field is empty,
// relative, or only its root exists, it uses the nearest existing parent of the initial folder
// instead (here Desktop). If neither has one, it uses the home folder.
TEST(BrowseEdit, TheDialogStartsAtTheFieldsFolderOrItsNearestExistingParent)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkpath("Desktop/Existing"));
    const QString desktop = root.filePath("Desktop");
    const QString initial = root.filePath("Desktop/Product still to make/");
    struct Case {
        const char* name;
        QString field;
        QString initial;
        QString start;
    } cases[] = {
        {"an existing folder", desktop + "/Existing", initial, desktop + "/Existing"},
        {"trailing separator", desktop + "/Existing/", initial, desktop + "/Existing"},
        {"the product folder still to be made", desktop + "/Existing/My Product/", initial, desktop + "/Existing"},
        {"two levels still to be made", desktop + "/a/b/", initial, desktop},
        {"empty field", "", initial, desktop},
        {"a relative text", "relative/folder", initial, desktop},
        {"only the root exists", "/no-such-folder-here/x", initial, desktop},
        {"nothing of either exists", "/no-such-folder-here/x", "/no-such-folder-either/", QDir::homePath()},
    };
    for (const Case& c : cases) {
        CBrowseEdit edit;
        edit.SetInitialFolder(c.initial);
        edit.setText(c.field);
        EXPECT_EQ(edit.StartFolder(), c.start) << c.name;
    }
}

// The chooser is injected and receives the title and the field's folder. The title is also the
// browse button's accessible name. An empty answer counts as cancelled: the text stays and Browsed
// is not emitted.
TEST(BrowseEdit, TheChooserGetsTitleAndStartAndACancelKeepsTheText)
{
    CBrowseEdit edit;
    edit.SetDialogTitle(QStringLiteral("Choose"));
    EXPECT_EQ(edit.browseButton()->accessibleName(), QStringLiteral("Choose"));
    QString askedTitle, askedStart, answer = QStringLiteral("/chosen/folder");
    edit.SetFolderChooser([&](QWidget*, const QString& title, const QString& start) {
        askedTitle = title;
        askedStart = start;
        return answer;
    });
    edit.setText(QDir::tempPath());
    QSignalSpy browsed(&edit, &CBrowseEdit::Browsed);
    edit.browseButton()->click();
    EXPECT_EQ(askedTitle, QStringLiteral("Choose"));
    EXPECT_EQ(askedStart, QDir::tempPath());
    EXPECT_EQ(edit.text(), QStringLiteral("/chosen/folder"));
    EXPECT_EQ(browsed.count(), 1);

    edit.setText(QDir::tempPath());
    answer.clear();   // cancelled
    edit.Browse();
    EXPECT_EQ(edit.text(), QDir::tempPath());
    EXPECT_EQ(browsed.count(), 1);
}

// Return and Enter each emit Submitted and never click the window's other push button. Other keys
// still type into the field.
TEST(BrowseEdit, EnterInTheFieldSubmitsAndGoesNoFurther)
{
    QWidget window;
    auto* edit = new CBrowseEdit(&window);
    auto* fallback = new QPushButton(QStringLiteral("default"), &window);
    int fallbackClicks = 0;
    QObject::connect(fallback, &QPushButton::clicked, [&] { ++fallbackClicks; });
    QSignalSpy submitted(edit, &CBrowseEdit::Submitted);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(edit->lineEdit(), key);
    EXPECT_EQ(submitted.count(), 2);
    QTest::keyClick(edit->lineEdit(), Qt::Key_A);
    EXPECT_EQ(edit->text(), QStringLiteral("a")) << "other keys still type";
    EXPECT_EQ(submitted.count(), 2);
    EXPECT_EQ(fallbackClicks, 0);
}

// The start folder is compared canonically on both sides. The width must fit the title as a window
// manager would draw it, estimated as bold 10 pt plus 100 pixels, but never more than the screen
// allows.
TEST(BrowseEdit, TheFolderDialogStartsThereAndIsWideEnoughForItsTitle)
{
    const QString title = QStringLiteral(
        "Bitte wählen Sie ein Verzeichnis aus, in das Sie die Installationsdateien speichern möchten.");
    const auto dialog = CBrowseEdit::MakeFolderDialog(nullptr, title, QDir::tempPath());
    EXPECT_EQ(dialog->windowTitle(), title);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(QDir::tempPath()).canonicalPath());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    // A window manager's title font is larger than the dialog's text, and its
    // buttons take room beside the title.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    titleFont.setPointSize(10);
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(title) + 100;
    const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_GE(dialog->width(), std::min(titleWidth, screenWidth));
    EXPECT_LE(dialog->width(), std::max(screenWidth, dialog->sizeHint().width()));
}

namespace {
// A page whose controls lying on a strip get the strip's texture, lined up
// with the strip (the download page's rule for its play/pause/stop buttons).
class StripPage : public CMLPropertyPage {
public:
    QWidget* strip = nullptr;
    QBrush texture;

    // A control lying inside the strip (other than the strip itself) takes the texture aligned to
    // the strip. Anything else falls back to the page's own rule.
    std::optional<ControlBackground> ControlColor(QWidget* control, ControlKind kind) override
    {
        if (strip && control != strip && LiesInside(control, strip))
            return AlignedBackground(control, strip, texture);
        return CMLPropertyPage::ControlColor(control, kind);
    }
};
} // namespace

TEST(ControlBackgrounds, ControlsLineUpWithThePageOrWithTheStripTheyLieOn)
{
    // Each texture row has its own colour, so a grabbed pixel tells which texture row was used.
    const QColor rows[4] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    QImage texture(10, 4, QImage::Format_RGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x)
            texture.setPixelColor(x, y, rows[y]);
    StripPage page;
    page.resize(400, 300);
    page.texture = QBrush(texture);
    auto* strip = new CMLResizeBackground(&page);
    strip->setGeometry(50, 37, 200, 28);
    strip->SetBrush(page.texture);   // the page lends the strip its texture
    page.strip = strip;
    auto* onStrip = new CThemedButton(&page);   // no theme image: background only
    onStrip->SetTheme(CButtonThemeImage::FromFile(QStringLiteral(":/none.png"), QMargins()));
    onStrip->setGeometry(52, 39, 22, 21);
    auto* onBand = new CMarkupStatic(&page);
    onBand->setGeometry(10, 260, 100, 30);
    auto* onFace = new CMarkupStatic(&page);
    onFace->setGeometry(10, 10, 100, 30);
    page.show();

    // Strip row (39 - 37) = 2 at the button's top, not page row 39 % 4 = 3.
    const QImage button = onStrip->grab().toImage();
    EXPECT_EQ(button.pixelColor(0, 0), rows[2]);
    EXPECT_EQ(button.pixelColor(0, 1), rows[3]);
    // The strip itself shows its texture from its own top row.
    EXPECT_EQ(strip->grab().toImage().pixelColor(100, 0), rows[0]);
    // Labels take the page pattern where they lie: band below, face above.
    EXPECT_LT(qGray(onBand->grab().toImage().pixel(50, 15)), 100);
    EXPECT_EQ(onFace->grab().toImage().pixelColor(50, 15), ButtonFaceColor());
}
