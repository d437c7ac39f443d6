#include "ui/MarkupTemplates.h"

#include "core/Windows1252.h"

#include <QFile>
#include <QVariant>
#include <QWidget>

namespace dlm::ui {

namespace {

// Characters an XML document cannot hold at all, not even as a reference.
// One of them in a value would make the whole markup unparseable, so the
// label would show nothing; they are dropped instead.
QString WithoutCharactersXmlCannotCarry(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
            continue;
        }
        const char16_t u = c.unicode();
        const bool allowed = (u >= 0x20 || u == 0x09 || u == 0x0A || u == 0x0D) && !c.isSurrogate()
                             && u != 0xFFFE && u != 0xFFFF;
        if (allowed)
            out += c;
    }
    return out;
}

} // namespace

QString EscapeXml(const QString& text)
{
    QString out = WithoutCharactersXmlCannotCarry(text);
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return out;
}

QString LoadTemplateText(int id, bool* found)
{
    QFile file(QStringLiteral(":/templates/%1.xaml").arg(id));
    const bool opened = file.open(QIODevice::ReadOnly);
    if (found)
        *found = opened;
    if (!opened)
        return {};
    return core::FromWindows1252(file.readAll());
}

QString LoadMarkupTemplate(int id, const QString& placeholder, const QString& value, const QWidget* target)
{
    QString text = LoadTemplateText(id);
    if (text.isEmpty())
        return text;
    if (!placeholder.isEmpty())
        text.replace(placeholder, EscapeXml(value));
    if (target) {
        // Static controls and markup labels both expose their text alignment.
        const QVariant property = target->property("alignment");
        if (property.isValid()) {
            const auto alignment = Qt::Alignment(property.toInt());
            const QString left = QStringLiteral("HorizontalAlignment=\"Left\"");
            if (alignment & Qt::AlignRight)
                text.replace(left, QStringLiteral("HorizontalAlignment=\"Right\""));
            else if (alignment & Qt::AlignHCenter)
                text.replace(left, QStringLiteral("HorizontalAlignment=\"Center\""));
        }
    }
    return text;
}

} // namespace dlm::ui
