// A start from the file a customer receives: its launcher unpacked the
// program into the user's cache and started it from there, telling it in the
// environment which file the customer started, the order token space of that
// file, and two descriptors it keeps open for the program's lifetime.
#pragma once

#include <QString>

#include <optional>

namespace dlm::platform {

struct PackagedStart {
    QString packagedFile;     // the file the customer started
    QString orderSpace;       // its order token space after the marker, trailing spaces removed
    QString unpackedFolder;   // the folder this program runs from, ending in '/'
};

// Takes what the launcher handed over, once, before any thread exists: the
// variables leave the environment and the descriptors are closed for every
// program started from here, so neither the installer nor the self-removal
// helper inherits them.
void TakePackagedStart();
// Empty when the program was started as a plain program.
const std::optional<PackagedStart>& CurrentPackagedStart();

} // namespace dlm::platform
