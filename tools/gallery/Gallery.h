// `gallery OUTDIR`: renders the markup templates, every themed button state
// and the pages as they are laid out into PNG files, so that the program's
// look can be checked by eye.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace dlm::ui {
class CPageDownload;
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

} // namespace dlm::gallery
