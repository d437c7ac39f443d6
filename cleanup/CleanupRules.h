// What the self-removal helper reads from its arguments and what it may delete.
// No system calls here, so every rule can be tried with plain values.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

namespace dlm::cleanup {

// dlm-cleanup PROGRAM PROCESS-ID [LINK [UNPACKED]]: the program file, the
// process running it and, when the program was started through one, the
// symbolic link to it (may be empty); for the file a customer receives, the
// folder it was unpacked into. Each value is one argument as it stands, so a
// path may hold any character. The process id is 0 (nothing is deleted but
// the helper) unless it is made of decimal digits alone and is a valid id,
// and unless there are two to four arguments.
struct CleanupArguments {
    std::string programPath;
    pid_t processId = 0;
    std::string linkPath;         // empty: no link
    std::string unpackedFolder;   // empty: a plain program
};

// `arguments` without the helper's own name.
CleanupArguments ParseCleanupArguments(std::span<const char* const> arguments);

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

// A symbolic link as it stands: its text, and what the path that text names
// is itself (lstat: a further link is not followed).
struct LinkState {
    bool isLink = false;
    std::string text;
    FileIdentity target;
};

// The link may go with the program only when its own text names the program
// file itself: a link to a link, or to another file, stays.
bool IsLinkToExecutable(const LinkState& link, const FileIdentity& executable);
// And only while it is still the link that was checked.
bool IsSameLink(const LinkState& checked, const LinkState& now);

} // namespace dlm::cleanup
