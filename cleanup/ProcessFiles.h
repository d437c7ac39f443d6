// The system side of the self-removal helper: file identities, the watched
// process and deleting a program file.
#pragma once

#include "cleanup/CleanupRules.h"

#include <chrono>
#include <string>

namespace dlm::cleanup {

// lstat of the path itself: a symbolic link is reported as such, never followed.
FileIdentity IdentityOfPath(const std::string& path);

// The process whose program file the helper removes. It is held through a
// process file descriptor where the kernel offers one, so that neither the wait
// nor the kill can reach a later process that was given the same id.
class WatchedProcess {
public:
    // Takes hold of the process and reads the identity of the file it was
    // started from; IsRunning is false when it has ended already.
    explicit WatchedProcess(pid_t id);
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    const FileIdentity& Executable() const { return m_executable; }
    // The file the process was started from, when that is `file`: the file it
    // runs, or, for the file a customer receives, whose launcher unpacked the
    // program and started it, the file the launcher left open in it.
    FileIdentity StartedFrom(const FileIdentity& file) const;
    bool IsRunning() const;
    // True once the process has ended; false when it still runs after `limit`.
    bool WaitForEnd(std::chrono::milliseconds limit, std::chrono::milliseconds interval) const;
    void Kill() const;

private:
    pid_t m_id;
    int m_descriptor = -1;   // -1 where the kernel has no process descriptors
    FileIdentity m_executable;
};

// Deletes `path` while it is still the regular file `executable` names: up to
// `attempts` tries, `pause` apart. A file replaced meanwhile stays. True when
// this call deleted it.
bool DeleteExecutableFile(const std::string& path, const FileIdentity& executable,
                          int attempts, std::chrono::milliseconds pause);

// The symbolic link at `path`: its text, and lstat of the path the text names
// (a relative text counts from the link's folder).
LinkState InspectLink(const std::string& path);

// Deletes the link at `path` (never what it names) while it is still `checked`.
void DeleteLinkIfUnchanged(const std::string& path, const LinkState& checked);

// Removes the folder a packaged program was unpacked into, and its parent
// when that is left empty, unless a running program still holds it (its
// launcher keeps a shared lock on it) or it is not a folder of this user.
// Never follows a link.
void RemoveUnpackedFolder(const std::string& folder);

// Deletes the file this process was started from, then its folder when that
// is left empty.
void DeleteOwnFile();

} // namespace dlm::cleanup
