// What the self-removal helper reads from its argument and what it may delete.
// No system calls here, so every rule can be tried with plain values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace dlm::cleanup {

// "program path|process id". The path may hold spaces; runs of "|" count as one
// separator and a leading "|" is skipped. The process id is the leading decimal
// digits of the second part; 0 when there are none or the number is no valid id.
struct CleanupArgument {
    std::string programPath;
    pid_t processId = 0;
};

CleanupArgument ParseCleanupArgument(std::string_view text);

// What lstat (for a path) or stat (for a process's executable) found.
struct FileIdentity {
    bool found = false;
    bool regular = false;   // a regular file; a symbolic link never is
    dev_t device = 0;
    ino_t inode = 0;
};

// A file may be deleted only when the path names a regular file itself (never
// through a link) and that file is the one the process was started from.
bool IsExecutableOf(const FileIdentity& file, const FileIdentity& executable);

} // namespace dlm::cleanup
