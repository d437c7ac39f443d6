// Qt's own texts (the standard buttons of message boxes, the folder dialog)
// in the program's language. The program's texts come from its text table;
// these come from Qt's translation catalogue, carried in the program when the
// build found it and otherwise read from where Qt keeps its translations.
#pragma once

#include <QLocale>
#include <QString>

namespace dlm::ui {

// Installs Qt's catalogue for `language` on the running application (once;
// a later call replaces it). English needs none: it is Qt's own language.
// True when the catalogue is in place (or none is needed).
bool InstallQtTranslations(QLocale::Language language);

// Where the catalogue of `language` was loaded from; empty when none is
// installed.
QString InstalledQtTranslation();

} // namespace dlm::ui
