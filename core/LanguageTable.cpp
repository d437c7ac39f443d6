/*
 * Holds one process-wide table of texts keyed by lower-cased names. LoadLanguage fetches a
 * resource's bytes through LanguageResource and passes them to LoadLanguageData, which decodes
 * them and replaces the table with one entry per "key = value" line. GetText looks a key up
 * regardless of ASCII case and turns each "#cr#" into a line break; GetFormattedText substitutes
 * arguments into GetText's result.
 */
#include "core/LanguageTable.h"

#include "core/Utf16Le.h"
#include "core/Windows1252.h"

#include <QFile>

namespace dlm::core {
namespace {

// Only A-Z are lowered, so keys compare the same in every locale and non-ASCII letters keep their
// case.
QString asciiLower(QString text)
{
    for (QChar& c : text)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    return text;
}

QString trimSpaces(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u' ')
        ++begin;
    while (end > begin && text.at(end - 1) == u' ')
        --end;
    return text.mid(begin, end - begin);
}

bool isConversionLetter(QChar c)
{
    static const QString letters = QStringLiteral("ACEGSXacdefgiopsux");
    return !c.isNull() && letters.contains(c);
}

} // namespace

CLanguageTable& CLanguageTable::instance()
{
    // Never destroyed: code that runs while static objects are torn down
    // (message boxes of the exit routine) may still ask for texts.
    static CLanguageTable* table = new CLanguageTable;
    return *table;
}

// Any other id, or a file that cannot be opened, gives empty bytes.
QByteArray LanguageResource(int resourceId)
{
    QString path;
    if (resourceId == LanguageEnglish)
        path = QStringLiteral(":/lang/english.lng");
    else if (resourceId == LanguageGerman)
        path = QStringLiteral(":/lang/german.lng");
    else
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool CLanguageTable::LoadLanguage(int resourceId)
{
    return LoadLanguageData(LanguageResource(resourceId));
}

bool CLanguageTable::LoadLanguageData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    QString text;
    // A leading FF FE byte order mark selects UTF-16LE; anything else is read as Windows-1252.
    if (bytes.size() >= 2 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xFE) {
        text = core::FromUtf16Le(bytes.mid(2));
    } else {
        text = core::FromWindows1252(bytes);
    }

    m_entries.clear();
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype equals = line.indexOf(u'=');
        // Lines without '=' are skipped; the key ends at the first '=', so a value may itself
        // contain '='.
        if (equals < 0)
            continue;
        const QString key = asciiLower(trimSpaces(line.left(equals)));
        QString value = trimSpaces(line.mid(equals + 1));
        value.remove(u'\r');
        value.remove(u'\n');
        // For a repeated key the later line wins.
        m_entries.insert(key, value);
    }
    // Bytes with no usable line still return true, but the table is then empty and IsLoaded is
    // false.
    m_loaded = !m_entries.isEmpty();
    return true;
}

QString CLanguageTable::GetText(const QString& key, const QString& suffix, const QString& defaultText) const
{
    if (key.isNull())
        return defaultText;
    if (m_entries.isEmpty())
        return QString();
    // A missing key falls back to the default, which then also gets the line-break replacement and
    // the suffix.
    QString text = m_entries.value(asciiLower(key), defaultText);
    text.replace(QStringLiteral("#cr#"), QStringLiteral("\n"));
    return text + suffix;
}

QString CLanguageTable::GetFormattedText(const QString& key, const QString& suffix,
                                         const QString& defaultText, const QStringList& arguments) const
{
    QString text = GetText(key, suffix, defaultText);
    qsizetype available = arguments.size();
    if (available == 1 && arguments.first().isNull())
        available = 0;

    // Escape what must come out literally: conversions without an argument and
    // a "%" not followed by a conversion letter.
    qsizetype conversions = 0;
    // Only the one character after '%' is checked and p then skips that pair, so "%5d" or "%ld"
    // come out literally. With one argument, "50% of %s" becomes "50%% of %s", and "%s and %s"
    // becomes "%s and %%s".
    for (qsizetype p = text.indexOf(u'%'); p >= 0 && p < text.size(); p = text.indexOf(u'%', p)) {
        const QChar next = p + 1 < text.size() ? text.at(p + 1) : QChar();
        if (isConversionLetter(next)) {
            if (++conversions > available)
                text.insert(p, u'%');
        } else {
            text.insert(p + 1, u'%');
        }
        p += 2;
    }

    // Format: "%%" is a literal "%", every other conversion takes the next argument.
    QString result;
    result.reserve(text.size());
    qsizetype next = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != u'%' || i + 1 >= text.size()) {
            result += text.at(i);
            continue;
        }
        // Every conversion letter, whatever it is, takes the next argument as text.
        const QChar c = text.at(++i);
        if (c == u'%')
            result += u'%';
        else
            result += next < available ? arguments.at(next++) : QString();
    }
    return result;
}

} // namespace dlm::core
