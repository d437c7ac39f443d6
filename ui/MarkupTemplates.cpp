#include "ui/MarkupTemplates.h"

#include "platform/Windows1252.h"

#include <QFile>
#include <QVariant>
#include <QWidget>

namespace dlm::ui {

QString EscapeXml(const QString& text)
{
    QString out = text;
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
    return platform::FromWindows1252(file.readAll());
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
