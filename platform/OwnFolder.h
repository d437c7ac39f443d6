// Folders the program makes or enters below the one the customer chose. In
// a folder others can write to (such as /tmp) another user may have put a
// link or a folder of their own under the name first; files must never go
// through either, so each such folder is checked without following links.
#pragma once

#include <QString>

namespace dlm::platform {

enum class FolderCheck {
    Own,         // a real folder of this user
    Missing,
    Link,        // a symbolic link, wherever it points
    OtherOwner,  // a folder of another user
    NotFolder,   // a file or something else of that name
    Failed,      // cannot be looked at or made (errno tells)
};

// Looks at the last component of `path` itself (a trailing '/' is ignored).
FolderCheck CheckOwnFolder(const QString& path);
// Makes the folder when it is missing (its parent must exist), then checks
// it as CheckOwnFolder does; a folder that appears meanwhile is checked, not
// taken as made.
FolderCheck MakeOwnFolder(const QString& path);

} // namespace dlm::platform
