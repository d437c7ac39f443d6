#include "core/LanguageTable.h"
#include "core/OrderIdentity.h"
#include "ui/Gallery.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QLocale>

int main(int argc, char* argv[])
{
    if (const auto galleryFolder = dlm::ui::GalleryOutputDirectory(argc, argv))
        return dlm::ui::RunGallery(argc, argv, *galleryFolder);

    QApplication application(argc, argv);
    auto& texts = dlm::core::CLanguageTable::instance();
    texts.LoadLanguage(dlm::core::LanguageEnglish);
    const QStringList languages = QLocale::system().uiLanguages();
    if (!languages.isEmpty() && QLocale(languages.first()).language() == QLocale::German)
        texts.LoadLanguage(dlm::core::LanguageGerman);

    QString orderToken;
    dlm::core::LoadMetaInformation(orderToken);

    dlm::ui::CKZWDlg dialog;
    dialog.show();
    return application.exec();
}
