#include "app/KZWDlg.h"
#include "app/LanguageTable.h"
#include "app/OrderIdentity.h"
#include "ui/Gallery.h"

#include <QApplication>
#include <QLocale>

int main(int argc, char* argv[])
{
    if (const auto galleryFolder = dlm::ui::GalleryOutputDirectory(argc, argv))
        return dlm::ui::RunGallery(argc, argv, *galleryFolder);

    QApplication application(argc, argv);
    auto& texts = dlm::app::CLanguageTable::instance();
    texts.LoadLanguage(dlm::app::LanguageEnglish);
    const QStringList languages = QLocale::system().uiLanguages();
    if (!languages.isEmpty() && QLocale(languages.first()).language() == QLocale::German)
        texts.LoadLanguage(dlm::app::LanguageGerman);

    QString orderToken;
    dlm::app::LoadMetaInformation(orderToken);

    dlm::app::CKZWDlg dialog;
    dialog.show();
    return application.exec();
}
