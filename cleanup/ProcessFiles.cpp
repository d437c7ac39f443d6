#include "cleanup/ProcessFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace dlm::cleanup {

namespace {

FileIdentity IdentityOf(const struct stat& status)
{
    return {true, S_ISREG(status.st_mode), status.st_dev, status.st_ino};
}

// stat follows /proc/PID/exe to the file the process runs, even a deleted one.
FileIdentity IdentityOfExecutable(const std::string& procLink)
{
    struct stat status {};
    return stat(procLink.c_str(), &status) == 0 ? IdentityOf(status) : FileIdentity{};
}

// Through syscall: the C library's own wrappers are missing from some versions
// and their header lacks C linkage in others.
int OpenProcessDescriptor(pid_t id)
{
    return static_cast<int>(syscall(SYS_pidfd_open, id, 0));
}

void KillByDescriptor(int descriptor)
{
    syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
}

std::string ExecutableLink(pid_t id)
{
    return "/proc/" + std::to_string(id) + "/exe";
}

} // namespace

FileIdentity IdentityOfPath(const std::string& path)
{
    struct stat status {};
    return !path.empty() && lstat(path.c_str(), &status) == 0 ? IdentityOf(status) : FileIdentity{};
}

WatchedProcess::WatchedProcess(pid_t id)
    : m_id(id)
{
    m_descriptor = OpenProcessDescriptor(id);
    if (m_descriptor < 0 && errno == ESRCH)
        return;
    // Read after taking hold: if the process still runs afterwards, the file
    // read is the one of the process held.
    m_executable = IdentityOfExecutable(ExecutableLink(id));
    if (!IsRunning())
        m_executable = {};
}

WatchedProcess::~WatchedProcess()
{
    if (m_descriptor >= 0)
        close(m_descriptor);
}

bool WatchedProcess::IsRunning() const
{
    if (!m_executable.found)
        return false;
    if (m_descriptor >= 0) {
        pollfd ended{m_descriptor, POLLIN, 0};
        return poll(&ended, 1, 0) == 0;
    }
    // Without a descriptor: the id still runs the same file (a process that has
    // ended but is not yet reaped has no executable any more).
    const FileIdentity now = IdentityOfExecutable(ExecutableLink(m_id));
    return now.found && now.device == m_executable.device && now.inode == m_executable.inode;
}

bool WatchedProcess::WaitForEnd(std::chrono::milliseconds limit, std::chrono::milliseconds interval) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (IsRunning()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (m_descriptor >= 0) {
            pollfd ended{m_descriptor, POLLIN, 0};
            poll(&ended, 1, static_cast<int>(interval.count()));
        } else {
            std::this_thread::sleep_for(interval);
        }
    }
    return true;
}

FileIdentity WatchedProcess::StartedFrom(const FileIdentity& file) const
{
    if (IsExecutableOf(file, m_executable))
        return m_executable;
    if (!file.found || !file.regular || !IsRunning())
        return {};
    const std::string folder = "/proc/" + std::to_string(m_id) + "/fd";
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return {};
    FileIdentity found;
    while (const dirent* item = readdir(listing)) {
        const FileIdentity open = IdentityOfExecutable(folder + "/" + item->d_name);
        if (IsExecutableOf(file, open)) {
            found = open;
            break;
        }
    }
    closedir(listing);
    return found;
}

void WatchedProcess::Kill() const
{
    if (m_descriptor >= 0)
        KillByDescriptor(m_descriptor);
    else if (IsRunning())
        kill(m_id, SIGKILL);
}

bool DeleteExecutableFile(const std::string& path, const FileIdentity& executable,
                          int attempts, std::chrono::milliseconds pause)
{
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!IsExecutableOf(IdentityOfPath(path), executable))
            return false;
        if (unlink(path.c_str()) == 0)
            return true;
        if (attempt < attempts)
            std::this_thread::sleep_for(pause);
    }
    return false;
}

LinkState InspectLink(const std::string& path)
{
    LinkState link;
    struct stat status {};
    if (path.empty() || lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return link;
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof buffer))
        return link;
    link.isLink = true;
    link.text.assign(buffer, static_cast<size_t>(length));
    std::string named = link.text;
    if (named.front() != '/') {
        const auto slash = path.rfind('/');
        named = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + named;
    }
    link.target = IdentityOfPath(named);
    return link;
}

void DeleteLinkIfUnchanged(const std::string& path, const LinkState& checked)
{
    if (IsSameLink(checked, InspectLink(path)))
        unlink(path.c_str());
}

namespace {

void RemoveBelow(int folder)
{
    const int listed = dup(folder);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0)
            close(listed);
        return;
    }
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(folder, name.c_str(), 0) == 0 || errno != EISDIR)
            continue;
        const int child = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            RemoveBelow(child);
            close(child);
        }
        unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    closedir(listing);
}

} // namespace

void RemoveUnpackedFolder(const std::string& folder)
{
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
        return;
    const std::string parentPath = path.substr(0, slash), name = path.substr(slash + 1);
    const int parent = open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    const int held = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    // Each launcher holds a shared lock for as long as its program runs.
    if (held >= 0 && fstat(held, &status) == 0 && status.st_uid == getuid()
        && flock(held, LOCK_EX | LOCK_NB) == 0) {
        // Out of the way first, so that no launcher starting now finds it
        // half removed; one that waited for the lock sees the name is gone.
        const std::string aside = "." + name + ".removed." + std::to_string(getpid());
        if (renameat(parent, name.c_str(), parent, aside.c_str()) == 0) {
            RemoveBelow(held);
            unlinkat(parent, aside.c_str(), AT_REMOVEDIR);
            // The cache's folder of the program was made for these; left
            // empty it is clutter.
            rmdir(parentPath.c_str());
        }
    }
    if (held >= 0)
        close(held);
    close(parent);
}

void DeleteOwnFile()
{
    const std::string link = "/proc/self/exe";
    char buffer[4096];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof buffer))
        return;
    const std::string own(buffer, static_cast<size_t>(length));
    if (!DeleteExecutableFile(own, IdentityOfExecutable(link), 1, {}))
        return;
    // The folder was made to hold this file; left empty it is clutter. rmdir
    // takes it only when nothing else is in it.
    const std::string::size_type slash = own.rfind('/');
    if (slash != std::string::npos && slash > 0)
        rmdir(own.substr(0, slash).c_str());
}

} // namespace dlm::cleanup
