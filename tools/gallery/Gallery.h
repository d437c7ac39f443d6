// `gallery OUTDIR`: renders the markup templates, every themed button state
// and the three pages as they are laid out into PNG files, so that the
// program's look can be checked by eye.
#pragma once

#include <QString>

namespace dlm::gallery {

// Creates its own application (offscreen unless a platform is chosen),
// writes the images and returns the process exit code.
int RunGallery(int argc, char* argv[], const QString& outputDirectory);

// The same with an application that already exists; the number of images
// written, or -1 when the folder cannot be created.
int WriteGalleryImages(const QString& outputDirectory);

} // namespace dlm::gallery
