// The program's images, templates and their loaders.
#include "protocol/Picture.h"
#include "ui/Images.h"
#include "ui/MarkupTemplates.h"
#include "ui/PageTemplates.h"
#include "ui/kit/DialogUnits.h"
#include "ui/kit/Markup.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/StaticPng.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>

using namespace dlm::ui;

// Each built-in PNG resource must start with the PNG signature and decode to its designed size.
// Only the strip texture has no alpha channel.
TEST(Artwork, ImagesHaveTheirDesignedSizes)
{
    struct Case {
        int id;
        QSize size;
        bool alpha;
    } cases[] = {
        {PngStripTexture, {22, 27}, false}, {PngPauseIcon, {16, 16}, true},      {PngPlayIcon, {16, 16}, true},
        {PngStopIcon, {16, 16}, true},      {PngSmallButtonStrip, {43, 330}, true}, {PngWideButtonStrip, {72, 135}, true},
        {PngLogo, {65, 35}, true},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = LoadPngResource(c.id);
        EXPECT_TRUE(HasPngSignature(bytes)) << c.id;
        QImage image;
        ASSERT_TRUE(image.loadFromData(bytes, "PNG")) << c.id;
        EXPECT_EQ(image.size(), c.size) << c.id;
        EXPECT_EQ(image.hasAlphaChannel(), c.alpha) << c.id;
    }
}

// The logo loads at 65 x 35. Unknown id 999 fails and leaves the picture invalid. Changing the
// second byte, or keeping only a three-byte prefix, fails the signature check. ShowLogo puts the
// picture into a CStaticPng control.
TEST(Artwork, LogoLoadsOnlyWithThePngSignature)
{
    dlm::protocol::CPicture logo;
    ASSERT_TRUE(LoadLogo(logo));
    EXPECT_EQ(logo.width(), 65);
    EXPECT_EQ(logo.height(), 35);

    dlm::protocol::CPicture missing;
    EXPECT_FALSE(LoadCheckedPng(999, missing));
    EXPECT_FALSE(missing.isValid());

    QByteArray bytes = LoadPngResource(PngLogo);
    EXPECT_TRUE(HasPngSignature(bytes));
    bytes[1] = 'X';
    EXPECT_FALSE(HasPngSignature(bytes));
    EXPECT_FALSE(HasPngSignature(QByteArray("\x89PN", 3)));

    kit::CStaticPng control;
    ShowLogo(control);
    EXPECT_TRUE(control.HasPicture());
}

// '&' is escaped before the other characters, so an existing entity is escaped again, as in "&lt;"
// becoming "&amp;lt;". A null string stays null.
TEST(Templates, EscapeXmlEscapesAmpersandFirst)
{
    EXPECT_EQ(EscapeXml(QStringLiteral("a<b>&'c'\"")), QStringLiteral("a&lt;b&gt;&amp;&apos;c&apos;&quot;"));
    EXPECT_EQ(EscapeXml(QStringLiteral("&lt;")), QStringLiteral("&amp;lt;"));
    EXPECT_EQ(EscapeXml(QString()), QString());
}

// A missing template id such as 132 gives empty text with found set to false, and
// LoadMarkupTemplate gives empty text too. Id 134 exists and sets found.
TEST(Templates, MissingTemplateGivesEmptyText)
{
    bool found = true;
    EXPECT_TRUE(LoadTemplateText(132, &found).isEmpty());
    EXPECT_FALSE(found);
    EXPECT_TRUE(LoadMarkupTemplate(132, QStringLiteral("%Text%"), QStringLiteral("x"), nullptr).isEmpty());
    EXPECT_FALSE(LoadTemplateText(134, &found).isEmpty());
    EXPECT_TRUE(found);
}

// The template's horizontal alignment follows the target control, whether it is a markup label or
// a plain QLabel. The plain label's extra AlignVCenter does not change the horizontal choice.
TEST(Templates, AlignmentFollowsTheTargetControl)
{
    struct Case {
        Qt::Alignment alignment;
        const char* expected;
    } cases[] = {{Qt::AlignLeft, "Left"}, {Qt::AlignHCenter, "Center"}, {Qt::AlignRight, "Right"}};
    for (const auto& c : cases) {
        kit::CMarkupStatic markupLabel;
        markupLabel.setAlignment(c.alignment);
        QLabel plainLabel;
        plainLabel.setAlignment(c.alignment | Qt::AlignVCenter);
        for (const QWidget* target : {static_cast<QWidget*>(&markupLabel), static_cast<QWidget*>(&plainLabel)}) {
            const QString text = LoadMarkupTemplate(TemplateDownloadHeading, QStringLiteral("%Text%"), QStringLiteral("x"), target);
            // Both the panel and the text line of 133 switch.
            EXPECT_EQ(text.count(QStringLiteral("HorizontalAlignment=\"%1\"").arg(QLatin1String(c.expected))), 2)
                << c.expected;
        }
    }
}

// A value with '<', '&', quotes and apostrophes is substituted into the template and must show as
// typed. After rendering in a 321-pixel-wide area, the text line is centred at 160.5 within one
// pixel.
TEST(Templates, PlaceholderValuesShowLiterally)
{
    const QString value = QStringLiteral("Tools <&> 'Deluxe' \"2027\"");
    kit::CMarkupStatic label;
    label.setAlignment(Qt::AlignHCenter);
    label.resize(321, 44);
    label.SetMarkupText(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"), value, &label));
    ASSERT_TRUE(label.element());
    kit::CMarkupElement* line = label.element()->FindName(QStringLiteral("TextLine"));
    ASSERT_TRUE(line);
    QImage canvas(321, 44, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    kit::RenderMarkup(*label.element(), painter, QRectF(0, 0, 321, 44), label.context());
    EXPECT_EQ(line->ShownText(label.context()), value);
    // Centred by the control's alignment.
    EXPECT_NEAR(line->bounds().center().x(), 321 / 2.0, 1.0);
}

TEST(Templates, ValuesWithCharactersMarkupCannotCarryStillShow)
{
    // A control character or a broken surrogate in a server text must not
    // blank the whole label: the rest of the value shows.
    struct Case {
        QString value;
        QString shown;
    } cases[] = {
        {QStringLiteral("Tools\x01 Deluxe\x1f"), QStringLiteral("Tools Deluxe")},
        {QStringLiteral("Tools ") + QChar(0xD800) + QStringLiteral("<2027>"), QStringLiteral("Tools <2027>")},
        {QStringLiteral("A\uFFFEB\tC"), QStringLiteral("AB C")},
    };
    for (const auto& c : cases) {
        kit::CMarkupStatic label;
        label.SetMarkupText(LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"), c.value, &label));
        ASSERT_TRUE(label.element()) << qPrintable(c.shown);
        kit::CMarkupElement* line = label.element()->FindName(QStringLiteral("TextLine"));
        ASSERT_TRUE(line);
        line->Measure(QSizeF(400, 40), label.context());
        line->Arrange(QRectF(0, 0, 400, 40), label.context());
        EXPECT_EQ(line->ShownText(label.context()), c.shown);
    }
    // Surrogate pairs (characters beyond the basic plane) stay.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    EXPECT_EQ(EscapeXml(emoji), emoji);
}

// The download template is 430 x 214 dialog units. Control 1009 has its template rectangle, and
// unknown id 4711 gives a null rectangle. After conversion with the measured units, the play
// button 1010 still lies inside rectangle 1009.
TEST(PageGeometry, TemplatesKeepTheirProportions)
{
    const PageTemplate* download = FindPageTemplate(TemplatePageDownload);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->units, QSize(430, 214));
    EXPECT_EQ(TemplateControlRect(TemplatePageDownload, 1009), QRect(121, 56, 279, 17));
    EXPECT_TRUE(TemplateControlRect(TemplatePageDownload, 4711).isNull());
    // The play button lies inside the strip after conversion too.
    const kit::CDialogUnits units = kit::CDialogUnits::ForTemplates();
    const QRect strip = units.ToPixels(TemplateControlRect(TemplatePageDownload, 1009));
    const QRect play = units.ToPixels(TemplateControlRect(TemplatePageDownload, 1010));
    EXPECT_TRUE(strip.contains(play));
}
