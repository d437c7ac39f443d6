// `gallery OUTDIR`: renders the markup templates, every themed button state
// and the pages as they are laid out into PNG files, so that the program's
// look can be checked by eye.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QImage;

namespace dlm::ui {
class CPageDownload;
class CPageInitialization;
class CPageProductinfo;
}

namespace dlm::gallery {

// Creates its own application (offscreen unless a platform is chosen),
// writes the images and returns the process exit code.
int RunGallery(int argc, char* argv[], const QString& outputDirectory);

// The same with an application that already exists; the number of images
// written, or -1 when the folder cannot be created.
int WriteGalleryImages(const QString& outputDirectory);

// The download page as the gallery shows it: the program's own page over a
// sample product whose list has a file in every processing step, fed
// directly (no server, no engine).
class CSampleDownloadPage {
public:
    CSampleDownloadPage();
    ~CSampleDownloadPage();
    CSampleDownloadPage(const CSampleDownloadPage&) = delete;
    CSampleDownloadPage& operator=(const CSampleDownloadPage&) = delete;

    ui::CPageDownload& page();
    // The names of the sample files, in list order.
    static QStringList FileNames();

private:
    struct Parts;
    std::unique_ptr<Parts> m;
};

// The product page as the gallery shows it: the program's own page over the
// sample order, its target folder already stored, in the state the main
// window leaves it once the download list has arrived.
class CSampleProductPage {
public:
    CSampleProductPage();
    ~CSampleProductPage();
    CSampleProductPage(const CSampleProductPage&) = delete;
    CSampleProductPage& operator=(const CSampleProductPage&) = delete;

    ui::CPageProductinfo& page();
    // The folder the sample order stores as its target (ending in '/'), the
    // same for every sample in the process.
    static QString TargetFolder();

private:
    struct Parts;
    std::unique_ptr<Parts> m;
};

// The pictures of the first two pages as the gallery writes them; each
// gives the page its template size and shows it.
QImage InitializationPicture(ui::CPageInitialization& page);
QImage ProductInfoPicture(ui::CPageProductinfo& page);

} // namespace dlm::gallery
