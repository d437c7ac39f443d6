/*
 * Keeps at most one Qt translator installed on the application, tracked by a QPointer that turns
 * null if the application deletes it. Each call removes and deletes the previous one, then loads
 * the qtbase catalogue for the language from the built-in resources or else from Qt's translation
 * path.
 */
#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include <memory>

namespace dlm::ui {

namespace {

QPointer<QTranslator> g_installed;

} // namespace

bool InstallQtTranslations(QLocale::Language language)
{
    auto* application = QCoreApplication::instance();
    if (!application)
        return false;
    if (g_installed) {
        QCoreApplication::removeTranslator(g_installed);
        delete g_installed;
    }
    // English and C end with no catalogue at all, after any earlier one was removed, since Qt's
    // texts are already English.
    if (language == QLocale::English || language == QLocale::C)
        return true;
    auto translator = std::make_unique<QTranslator>();
    const QLocale locale(language);
    // The copy built into the program first: a customer's system need not
    // have Qt's translation package.
    const QString folders[] = {QStringLiteral(":/qt-translations"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator.get());
            // Only once the catalogue is loaded does the application take ownership; until then
            // the unique_ptr deletes the translator when every load fails.
            translator->setParent(application);
            g_installed = translator.release();
            return true;
        }
    }
    return false;
}

QString InstalledQtTranslation()
{
    return g_installed ? g_installed->filePath() : QString();
}

} // namespace dlm::ui
