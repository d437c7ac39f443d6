// Renders the program's pages, markup templates and button states into PNG files.
#include "tools/gallery/Gallery.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gallery OUTDIR\n");
        return 2;
    }
    return dlm::gallery::RunGallery(argc, argv, QString::fromLocal8Bit(argv[1]));
}
