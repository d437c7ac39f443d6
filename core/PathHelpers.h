// Turning server and order names into file-system names, and making folders.
// Folders are written with a final '/'.
#pragma once

#include <QString>

namespace dlm::core {

// Drops unprintable characters; when any of \ / : * ? " < > | occurs, drops
// those and every '.' and ','; trims blanks. A result made only of dots is
// empty, so a sanitised name never climbs out of its folder.
QString SanitizeName(const QString& name);

bool DirectoryExists(const QString& path);

// Creates every folder named by the text before each '/'; the text after
// the last '/' is a file name and is not created. True when the text before
// the last '/' exists.
bool CreateDirectoryPath(const QString& path);

// The folder with exactly one trailing '/'.
QString WithTrailingSeparator(const QString& folder);

} // namespace dlm::core
