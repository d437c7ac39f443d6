// Layout and rendering of the markup templates by the kit's renderer.
#include "ui/kit/Markup.h"
#include "ui/kit/MarkupStatic.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>

using namespace dlm::ui::kit;

namespace {

QString templateText(int id)
{
    // The path is resolved against the source tree, so the templates are read from the repository
    // rather than from built resources.
    QFile file(dlm::test::sourcePath(QStringLiteral("resources/templates/%1.xaml").arg(id)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << id;
    // Read as Latin-1; if the open fails, readAll gives an empty string, which the later parse
    // then rejects.
    return QString::fromLatin1(file.readAll());
}

// Parses, lays out in a `size` client area and returns the tree.
std::unique_ptr<CMarkupElement> layout(const QString& markup, const QSize& size, const CMarkupContext& context)
{
    QString error;
    // A parse failure yields null, which is returned as is; callers ASSERT on the result before
    // using it.
    auto root = ParseMarkup(markup, &error);
    EXPECT_TRUE(root) << qPrintable(error);
    if (root) {
        // Measure runs with the whole client size before Arrange places the root at the origin in
        // that same size; the tests read bounds only after both passes.
        root->Measure(QSizeF(size), context);
        root->Arrange(QRectF(QPointF(0, 0), QSizeF(size)), context);
    }
    return root;
}

// Parses its own tree rather than reusing one from layout, sets TextLine's enabled flag when the
// template has one, and paints on a white background so empty areas read as white.
QImage render(const QString& markup, const QSize& size, const CMarkupContext& context, bool textLineEnabled = true)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    auto root = ParseMarkup(markup);
    EXPECT_TRUE(root);
    if (!root)
        return image;
    if (auto* line = root->FindName(QStringLiteral("TextLine")))
        line->SetEnabled(textLineEnabled);
    QPainter painter(&image);
    RenderMarkup(*root, painter, QRectF(QPointF(0, 0), QSizeF(size)), context);
    return image;
}

// The progress-bar template with the download page's replacements.
QString progressCell(int percent, bool green)
{
    // The frame width 102 and inner width 100 fixed here are the numbers the geometry test checks;
    // percent feeds both the bar position and the caption, so 37 gives "%CurPos%" 37 and the
    // caption "37 %".
    QString m = templateText(134);
    m.replace(QStringLiteral("%Width%"), QStringLiteral("102"));
    m.replace(QStringLiteral("%WidthInner%"), QStringLiteral("100"));
    m.replace(QStringLiteral("%ColorDark%"), green ? QStringLiteral("#FF34c057") : QStringLiteral("#FF4fa6d5"));
    m.replace(QStringLiteral("%ColorLight%"), green ? QStringLiteral("#FF76fc88") : QStringLiteral("#FFa3defd"));
    m.replace(QStringLiteral("%CurPos%"), QString::number(percent));
    m.replace(QStringLiteral("%CaptionPercentage%"), QStringLiteral("%1 %").arg(percent));
    m.replace(QStringLiteral("%Caption%"), QStringLiteral("Downloading..."));
    // The vertically centred StackPanel gives the template one root and centres it in the cell
    // height.
    return QStringLiteral("<StackPanel VerticalAlignment='Center'>") + m + QStringLiteral("</StackPanel>");
}

QString textCell(const QString& caption)
{
    QString m = templateText(135);
    m.replace(QStringLiteral("%Caption%"), caption);
    return QStringLiteral("<StackPanel VerticalAlignment='Center'>") + m + QStringLiteral("</StackPanel>");
}

// Depth-first and parent before children, so results come in document order; the tests index
// blocks[1] or rects[0] relying on that order.
std::vector<CMarkupElement*> ofTag(CMarkupElement* root, const QString& tag)
{
    std::vector<CMarkupElement*> out;
    if (root->tag() == tag)
        out.push_back(root);
    for (const auto& c : root->children()) {
        auto more = ofTag(c.get(), tag);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

} // namespace

TEST(MarkupTemplates, AllFiveParseWithTheirPlaceholdersFilled)
{
    // The two remaining templates, 134 and 135, are covered through progressCell and textCell
    // below, five in all; a placeholder missing from a template is simply left unreplaced.
    for (int id : {130, 131, 133}) {
        QString m = templateText(id);
        for (const char* p : {"%Text%", "%Caption%", "%Product%", "%Info%"})
            m.replace(QLatin1String(p), QStringLiteral("value"));
        QString error;
        EXPECT_TRUE(ParseMarkup(m, &error)) << id << ": " << qPrintable(error);
    }
    EXPECT_TRUE(ParseMarkup(progressCell(37, false)));
    EXPECT_TRUE(ParseMarkup(textCell(QStringLiteral("Paused"))));
}

TEST(MarkupTemplates, TextLineFollowsTheAlignmentOfItsControl)
{
    CMarkupContext context;
    const QSize control(321, 44);   // label 1002 of the first page
    struct Case {
        const char* alignment;
        double expectedLeft;   // -1: centred
    } cases[] = {{"Left", 0}, {"Center", -1}, {"Right", -2}};
    for (const auto& c : cases) {
        QString m = templateText(130);
        m.replace(QStringLiteral("%Text%"), QStringLiteral("Initializing... Please wait..."));
        // Depends on template 130 holding exactly HorizontalAlignment="Left"; if it didn't, the
        // replace would change nothing and the Center and Right cases would fail.
        m.replace(QStringLiteral("HorizontalAlignment=\"Left\""),
                  QStringLiteral("HorizontalAlignment=\"%1\"").arg(QLatin1String(c.alignment)));
        auto root = layout(m, control, context);
        ASSERT_TRUE(root);
        const QRectF line = root->FindName(QStringLiteral("TextLine"))->bounds();
        // Wider than 100 but narrower than 301 shows TextLine is sized to its text, not stretched
        // across the 321-pixel control, so its alignment moves it.
        EXPECT_GT(line.width(), 100) << c.alignment;
        EXPECT_LT(line.width(), control.width() - 20) << c.alignment;
        if (c.expectedLeft == 0)
            EXPECT_NEAR(line.left(), 0, 0.5);
        else if (c.expectedLeft == -1)
            EXPECT_NEAR(line.center().x(), control.width() / 2.0, 1.0);
        else
            EXPECT_NEAR(line.right(), control.width(), 1.0);
    }
}

TEST(MarkupTemplates, LongTextWrapsInsideTheControlWidth)
{
    CMarkupContext context;
    QString m = templateText(130);
    m.replace(QStringLiteral("%Text%"), QStringLiteral("A longer message that cannot fit on one line of this label at all"));
    auto root = layout(m, QSize(200, 100), context);
    ASSERT_TRUE(root);
    const QRectF line = root->FindName(QStringLiteral("TextLine"))->bounds();
    EXPECT_LE(line.width(), 200);
    EXPECT_GT(line.height(), 30);   // at least two lines of 14-pixel text
}

TEST(MarkupTemplates, ProductTemplateStacksCentredBlocksWithSpacers)
{
    CMarkupContext context;
    QString m = templateText(131);
    m.replace(QStringLiteral("%Caption%"), QStringLiteral("Preparing download of"));
    m.replace(QStringLiteral("%Product%"), QStringLiteral("Tools"));
    m.replace(QStringLiteral("%Info%"), QStringLiteral("Click \"Next\" to continue."));
    const QSize control(270, 163);
    auto root = layout(m, control, context);
    ASSERT_TRUE(root);
    const auto blocks = ofTag(root.get(), QStringLiteral("TextBlock"));
    // Five TextBlocks in document order; the second and fourth are 20 pixels high, the third shows
    // the product.
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_DOUBLE_EQ(blocks[1]->bounds().height(), 20);
    EXPECT_DOUBLE_EQ(blocks[3]->bounds().height(), 20);
    // Each block's top equals the bottom of the one before it, so the panel stacks them with no
    // gaps.
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_NEAR(blocks[i]->bounds().top(), blocks[i - 1]->bounds().bottom(), 0.01);
    // The panel sits in the middle of the control, both ways.
    const QRectF panel = ofTag(root.get(), QStringLiteral("StackPanel")).front()->bounds();
    EXPECT_NEAR(panel.center().x(), control.width() / 2.0, 1.0);
    EXPECT_NEAR(panel.center().y(), control.height() / 2.0, 1.0);
    EXPECT_EQ(blocks[2]->ShownText(context), QStringLiteral("Tools"));
}

TEST(MarkupTemplates, ProgressBarGeometryFollowsThePercentage)
{
    CMarkupContext context;
    const QSize cell(106, 20);   // status cell of 110 pixels, 2 in on three sides
    auto root = layout(progressCell(37, false), cell, context);
    ASSERT_TRUE(root);
    const auto grids = ofTag(root.get(), QStringLiteral("Grid"));
    ASSERT_EQ(grids.size(), 1u);
    // The empty caption column takes no room; the bar column its minimum of 105, centred.
    EXPECT_NEAR(grids[0]->bounds().width(), 105, 0.01);
    // With a 106-pixel cell and a 105-pixel grid, centring puts the grid's left edge at (106 -
    // 105) / 2 = 0.5.
    EXPECT_NEAR(grids[0]->bounds().left(), (cell.width() - 105) / 2.0, 0.01);
    const auto canvas = ofTag(root.get(), QStringLiteral("Canvas")).front()->bounds();
    const auto rects = ofTag(root.get(), QStringLiteral("Rectangle"));
    ASSERT_EQ(rects.size(), 4u);
    // In document order: the 37-wide fill, 37 of the 100 inner pixels at 37 %; the 102 by 14 frame
    // one pixel above and left of it; the 100 by 12 inner area; and a 37 by 8 rectangle one pixel
    // higher than the fill.
    EXPECT_EQ(rects[0]->bounds(), QRectF(canvas.left() + 1, canvas.top(), 37, 12));
    EXPECT_EQ(rects[1]->bounds(), QRectF(canvas.left(), canvas.top() - 1, 102, 14));
    EXPECT_EQ(rects[2]->bounds(), QRectF(canvas.left() + 1, canvas.top(), 100, 12));
    EXPECT_EQ(rects[3]->bounds(), QRectF(canvas.left() + 1, canvas.top() - 1, 37, 8));
    const auto texts = ofTag(root.get(), QStringLiteral("TextBlock"));
    EXPECT_EQ(texts.back()->ShownText(context), QStringLiteral("37 %"));
    EXPECT_TRUE(texts.front()->ShownText(context).isEmpty());   // the caption is only a comment
    // The bar block is vertically inside the cell.
    EXPECT_GE(rects[1]->bounds().top(), 0);
    EXPECT_LE(rects[1]->bounds().bottom(), cell.height());
}

TEST(MarkupTemplates, ProgressBarPaintsItsColourOnlyUpToThePercentage)
{
    CMarkupContext context;
    for (const bool green : {false, true}) {
        // Render and layout each parse the same markup at the same size and context, so the fill
        // bounds from layout locate pixels in the rendered image.
        const QImage image = render(progressCell(50, green), QSize(106, 20), context);
        auto root = layout(progressCell(50, green), QSize(106, 20), context);
        const QRectF fill = ofTag(root.get(), QStringLiteral("Rectangle"))[0]->bounds();
        // Lower part of the filled bar: near the dark colour.
        const QColor inside = image.pixelColor(int(fill.left() + 10), int(fill.bottom() - 3));
        const QColor dark = green ? QColor(0x34, 0xc0, 0x57) : QColor(0x4f, 0xa6, 0xd5);
        // A tolerance of 40 per channel allows the sampled pixel to differ from the exact dark
        // colour.
        EXPECT_NEAR(inside.red(), dark.red(), 40) << green;
        EXPECT_NEAR(inside.green(), dark.green(), 40) << green;
        EXPECT_NEAR(inside.blue(), dark.blue(), 40) << green;
        // Past the percentage the bar is empty (white inside the frame).
        const QColor outside = image.pixelColor(int(fill.left() + 80), int(fill.bottom() - 3));
        EXPECT_GT(outside.red(), 200) << green;
        EXPECT_GT(outside.green(), 200) << green;
    }
}

TEST(MarkupTemplates, StatusTextTrimsWithAnEllipsis)
{
    CMarkupContext context;
    const QString caption = QStringLiteral("A status text much longer than its cell");
    auto root = layout(textCell(caption), QSize(60, 20), context);
    ASSERT_TRUE(root);
    const auto* block = ofTag(root.get(), QStringLiteral("TextBlock")).front();
    const QString shown = block->ShownText(context);
    // U+2026 is the single ellipsis character that trimming appends.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << qPrintable(shown);
    // Dropping the ellipsis and any space before it must leave a prefix of the caption, so
    // trimming only cuts from the end.
    EXPECT_TRUE(caption.startsWith(shown.chopped(1).trimmed())) << qPrintable(shown);
    EXPECT_LE(block->bounds().width(), 60);
    // With room enough it is shown whole.
    auto wide = layout(textCell(caption), QSize(400, 20), context);
    EXPECT_EQ(ofTag(wide.get(), QStringLiteral("TextBlock")).front()->ShownText(context), caption);
}

TEST(MarkupTemplates, WordEllipsisCutsAtAWordBoundary)
{
    CMarkupContext context;
    // At 110 pixels the whole sentence cannot fit, so trimming has to cut.
    const QString m = QStringLiteral(
        "<StackPanel><TextBlock TextTrimming='WordEllipsis'>alpha beta gamma delta epsilon</TextBlock></StackPanel>");
    auto root = layout(m, QSize(110, 20), context);
    const QString shown = ofTag(root.get(), QStringLiteral("TextBlock")).front()->ShownText(context);
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << qPrintable(shown);
    const QString kept = shown.chopped(1);
    EXPECT_TRUE(QStringLiteral("alpha beta gamma delta epsilon").startsWith(kept));
    // The character just after the kept part is a space, which shows the cut fell at a word end
    // rather than inside a word.
    EXPECT_TRUE(QStringLiteral("alpha beta gamma delta epsilon").mid(kept.size()).startsWith(QLatin1Char(' ')))
        << qPrintable(shown);
}

TEST(MarkupTemplates, DisabledTextLineTakesTheGreyTextColour)
{
    CMarkupContext context;
    QString m = templateText(130);
    m.replace(QStringLiteral("%Text%"), QStringLiteral("Status"));
    auto root = ParseMarkup(m);
    ASSERT_TRUE(root);
    CMarkupElement* line = root->FindName(QStringLiteral("TextLine"));
    ASSERT_TRUE(line);
    // The same Foreground brush gives ControlText while enabled and GrayText once disabled; the
    // last check keeps the test from passing merely because both system colours are equal.
    EXPECT_EQ(line->BrushProperty(QStringLiteral("Foreground")).ToBrush(context).color(), context.SystemColor("ControlText"));
    line->SetEnabled(false);
    EXPECT_EQ(line->BrushProperty(QStringLiteral("Foreground")).ToBrush(context).color(), context.SystemColor("GrayText"));
    EXPECT_NE(context.SystemColor("GrayText"), context.SystemColor("ControlText"));
}

TEST(MarkupText, WhiteSpaceCollapsesButNoBreakSpacesStay)
{
    CMarkupContext context;
    // Newlines, tabs and runs of spaces, inside and around a Bold inline, mixed with &#160;
    // no-break spaces.
    auto root = layout(QStringLiteral("<TextBlock>\n   one \n\t two&#160;&#160;three <Bold> four </Bold> five  </TextBlock>"),
                       QSize(500, 40), context);
    ASSERT_TRUE(root);
    // Leading and trailing white space goes, each run becomes one space even across the Bold
    // boundary, and the two no-break spaces stay as U+00A0.
    EXPECT_EQ(root->ShownText(context), QStringLiteral("one two\u00a0\u00a0three four five"));
}

TEST(MarkupText, EscapedMarkupCharactersShowLiterally)
{
    CMarkupContext context;
    auto root = layout(QStringLiteral("<TextBlock>a &lt;b&gt; &amp; &apos;c&apos; &quot;d&quot;</TextBlock>"),
                       QSize(500, 40), context);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->ShownText(context), QStringLiteral("a <b> & 'c' \"d\""));
}

TEST(MarkupParse, RejectsWhatItCannotShow)
{
    // In order: not markup, an unclosed element, an unsupported element, an invalid colour, an
    // unknown static resource, two roots, and an unknown inline.
    const char* bad[] = {
        "plain text",
        "<TextBlock>unclosed",
        "<StackPanel><Button/></StackPanel>",
        "<TextBlock Foreground='#GG0000'>x</TextBlock>",
        "<TextBlock Style='{StaticResource Missing}'>x</TextBlock>",
        "<StackPanel/><StackPanel/>",
        "<TextBlock>a <Blink>b</Blink></TextBlock>",
    };
    for (const char* text : bad)
        EXPECT_FALSE(ParseMarkup(QString::fromLatin1(text))) << text;
}

namespace {

// The darkest grey level the label paints.
int darkestOf(CMarkupStatic& label)
{
    // grab paints the widget into a pixmap; qGray gives 0 for black up to 255 for white, so the
    // minimum over all pixels is the darkest ink, or the background level if nothing is drawn.
    const QImage image = label.grab().toImage();
    int best = 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            best = std::min(best, qGray(image.pixel(x, y)));
    return best;
}

void showTextLine(CMarkupStatic& label)
{
    // A fixed size and a run of wide letters give enough ink that the darkest pixel reflects the
    // text colour.
    label.resize(200, 30);
    QString m = templateText(130);
    m.replace(QStringLiteral("%Text%"), QStringLiteral("WWWWWWWW"));
    label.SetMarkupText(m);
}

} // namespace

TEST(MarkupStaticControl, DisablingGreysTheTextLineAndEnablingRestoresIt)
{
    CMarkupStatic label;
    showTextLine(label);
    ASSERT_TRUE(label.element());
    // Measured while enabled; below 40 means near-black text, above 80 after disabling means grey.
    const int enabled = darkestOf(label);
    label.setEnabled(false);
    EXPECT_FALSE(label.element()->FindName(QStringLiteral("TextLine"))->IsEnabled());
    const int disabled = darkestOf(label);
    label.setEnabled(true);
    EXPECT_LT(enabled, 40);
    EXPECT_GT(disabled, 80);
    // Enabling again restores exactly the first level, so disabling leaves no trace on the painted
    // text.
    EXPECT_EQ(darkestOf(label), enabled);
}

TEST(MarkupStaticControl, OnlyTheLabelsOwnFlagGreysIt)
{
    QWidget page;
    auto* label = new CMarkupStatic(&page);
    showTextLine(*label);
    const int enabled = darkestOf(*label);
    ASSERT_LT(enabled, 40);

    // The page is disabled for a moment: the label keeps its look.
    page.setEnabled(false);
    // The element's enabled flag follows only the label's own setEnabled, not the state it
    // inherits from a disabled parent.
    EXPECT_TRUE(label->element()->FindName(QStringLiteral("TextLine"))->IsEnabled());
    EXPECT_EQ(darkestOf(*label), enabled);

    // Disabled itself, it stays grey whatever the page does.
    label->setEnabled(false);
    page.setEnabled(true);
    EXPECT_GT(darkestOf(*label), 80);
    label->setEnabled(true);
    EXPECT_EQ(darkestOf(*label), enabled);

    // Plain text follows the same flag.
    label->setText(QStringLiteral("not <markup"));
    label->SetMarkupText(QString());
    const int plain = darkestOf(*label);
    page.setEnabled(false);
    // The plain text's darkest level stays the same when only the page is disabled.
    EXPECT_EQ(darkestOf(*label), plain);
}

TEST(MarkupStaticControl, TextThatIsNotMarkupIsDrawnPlain)
{
    CMarkupStatic label;
    label.resize(200, 30);
    // The "<" keeps this from parsing, so no element exists, yet any pixel darker than 100 shows
    // the text was drawn plain.
    label.setText(QStringLiteral("Daten werden <geladen>"));
    const QImage image = label.grab().toImage();
    EXPECT_FALSE(label.element());
    bool anyInk = false;
    for (int y = 0; y < image.height() && !anyInk; ++y)
        for (int x = 0; x < image.width() && !anyInk; ++x)
            anyInk = qGray(image.pixel(x, y)) < 100;
    EXPECT_TRUE(anyInk);
    // Window text that is markup becomes the element on the first paint.
    label.setText(QStringLiteral("<TextBlock x:Name='TextLine'>Hello</TextBlock>"));
    // grab forces the paint in which the markup is turned into the element.
    label.grab();
    EXPECT_TRUE(label.element());
}

TEST(MarkupParse, HostileMarkupNeitherCrashesNorHangs)
{
    // Builds depth copies of open, then inner, then depth copies of close.
    const auto nested = [](const QString& open, const QString& close, int depth, const QString& inner) {
        return open.repeated(depth) + inner + close.repeated(depth);
    };
    // Nesting far beyond any template is refused instead of exhausting the stack.
    struct Deep {
        const char* what;
        QString markup;
    } deep[] = {
        {"panels", nested(QStringLiteral("<StackPanel>"), QStringLiteral("</StackPanel>"), 200000,
                          QStringLiteral("<TextBlock>x</TextBlock>"))},
        {"inlines", QStringLiteral("<TextBlock>") + nested(QStringLiteral("<Bold>"), QStringLiteral("</Bold>"), 200000,
                                                          QStringLiteral("x")) + QStringLiteral("</TextBlock>")},
        {"brush", QStringLiteral("<Rectangle Width='9' Height='9'><Rectangle.Fill><LinearGradientBrush>")
                      + nested(QStringLiteral("<LinearGradientBrush.GradientStops>"),
                               QStringLiteral("</LinearGradientBrush.GradientStops>"), 200000, {})
                      + QStringLiteral("</LinearGradientBrush></Rectangle.Fill></Rectangle>")},
    };
    for (const auto& d : deep) {
        QString error;
        EXPECT_FALSE(ParseMarkup(d.markup, &error)) << d.what;
        EXPECT_FALSE(error.isEmpty()) << d.what;
    }
    // A shape holds no content; a grid put inside one was never measured.
    EXPECT_FALSE(ParseMarkup(QStringLiteral(
        "<StackPanel><Rectangle><Grid><Grid.ColumnDefinitions><ColumnDefinition/><ColumnDefinition/>"
        "</Grid.ColumnDefinitions><TextBlock Grid.Column='1'>x</TextBlock></Grid></Rectangle></StackPanel>")));
    // Moderate nesting still parses.
    EXPECT_TRUE(ParseMarkup(nested(QStringLiteral("<StackPanel>"), QStringLiteral("</StackPanel>"), 30,
                                   QStringLiteral("<TextBlock>x</TextBlock>"))));

    // Absurd sizes and degenerate gradients render (or are refused) without trouble.
    const char* odd[] = {
        "<TextBlock FontSize='1e12'>Hello</TextBlock>",
        "<TextBlock><Run FontSize='1e9'>Hello</Run></TextBlock>",
        "<Canvas><Rectangle Width='1e308' Height='1e308' Stroke='Red' StrokeThickness='3' RadiusX='3' RadiusY='3'/></Canvas>",
        "<Canvas><Rectangle Width='100' Height='50' Stroke='Red' StrokeThickness='-1e300'/></Canvas>",
        "<StackPanel Margin='-1e308,1e308,1e308,-1e308'><TextBlock>x</TextBlock></StackPanel>",
        "<Canvas><TextBlock Width='1e308' TextAlignment='Center' Canvas.Left='-1e308'>x</TextBlock></Canvas>",
        "<Border BorderThickness='1e308' CornerRadius='1e308' BorderBrush='Red' Background='Blue'><TextBlock>x</TextBlock></Border>",
        "<Rectangle Width='100' Height='50'><Rectangle.Fill><LinearGradientBrush StartPoint='1e308,1e308' "
        "EndPoint='-1e308,-1e308'><GradientStop Color='Red' Offset='1e308'/></LinearGradientBrush></Rectangle.Fill></Rectangle>",
        "<Rectangle Width='100' Height='50'><Rectangle.Fill><LinearGradientBrush StartPoint='0,0' EndPoint='0,0'>"
        "<GradientStop Color='Red'/><GradientStop Color='Blue'/></LinearGradientBrush></Rectangle.Fill></Rectangle>",
        "<Rectangle Width='100' Height='50'><Rectangle.Fill><LinearGradientBrush StartPoint='0' EndPoint='a,b'/>"
        "</Rectangle.Fill></Rectangle>",
        "<Rectangle Width='100' Height='50'><Rectangle.Fill><LinearGradientBrush><GradientStop Offset='NaN'/>"
        "</LinearGradientBrush></Rectangle.Fill></Rectangle>",
        "<Grid><TextBlock Grid.Column='-2147483648' Grid.ColumnSpan='2147483647' Grid.Row='2147483647'>x</TextBlock></Grid>",
        "<StackPanel MinWidth='1e308' MaxWidth='-5'><TextBlock TextTrimming='CharacterEllipsis'>x</TextBlock></StackPanel>",
        "<StackPanel><Rectangle><Grid><Grid.ColumnDefinitions><ColumnDefinition/><ColumnDefinition/>"
        "</Grid.ColumnDefinitions><TextBlock Grid.Column='1'>x</TextBlock></Grid></Rectangle></StackPanel>",
    };
    CMarkupContext context;
    for (const char* text : odd) {
        // Any of these may be refused; those that parse are painted into an unfilled 120 by 40
        // image, and the test passes as long as nothing crashes or hangs.
        if (auto root = ParseMarkup(QString::fromLatin1(text))) {
            QImage image(120, 40, QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&image);
            RenderMarkup(*root, painter, QRectF(0, 0, 120, 40), context);
        }
    }
}
