// The process-wide table of user-visible texts, filled from a language
// resource (UTF-16LE with BOM, one "key = value" per line).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace dlm::core {

inline constexpr int LanguageGerman = 145;
inline constexpr int LanguageEnglish = 146;

class CLanguageTable {
public:
    static CLanguageTable& instance();

    // Replaces the table with the resource's entries; false (table unchanged)
    // when the resource is missing or empty.
    bool LoadLanguage(int resourceId);
    bool LoadLanguageData(const QByteArray& bytes);
    bool IsLoaded() const { return m_loaded; }

    // A null key returns the default unchanged; an empty table returns "".
    QString GetText(const QString& key, const QString& suffix = QString(),
                    const QString& defaultText = QString()) const;
    // printf-style "%s" substitution; conversions beyond the arguments and
    // lone "%" signs come out literally. A null first (only) argument counts as none.
    QString GetFormattedText(const QString& key, const QString& suffix, const QString& defaultText,
                             const QStringList& arguments) const;

private:
    CLanguageTable() = default;
    bool m_loaded = false;
    QHash<QString, QString> m_entries;
};

inline QString GetText(const QString& key, const QString& suffix = QString())
{
    return CLanguageTable::instance().GetText(key, suffix);
}

inline QString GetFormattedText(const QString& key, const QStringList& arguments)
{
    return CLanguageTable::instance().GetFormattedText(key, QString(), QString(), arguments);
}

// The language resource's bytes, or empty when there is no such resource.
QByteArray LanguageResource(int resourceId);

} // namespace dlm::core
