// dlm-cleanup PROGRAM PROCESS-ID [LINK [UNPACKED]]: removes the program after a
// completed run. It waits until the program's process has ended, deletes the
// program file and the symbolic link the program was started through (and the
// folder a packaged program was unpacked into, unless another program runs
// from it), deletes its own file and exits 0. It deletes the program file only
// when that is the file the process was started from, the link only when it
// names that file itself, the folder only when the process ran from it, and
// kills nothing else.
#include "cleanup/CleanupRules.h"
#include "cleanup/ProcessFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr auto NoProcessWait = 2000ms;
constexpr auto WaitLimit = 15000ms;
constexpr auto PollInterval = 200ms;
constexpr int DeleteAttempts = 10;
constexpr auto DeletePause = 300ms;

// How long the program may take to end; DLM_CLEANUP_WAIT_MS shortens it, so
// that a test need not wait the whole limit.
std::chrono::milliseconds WaitLimitFromEnvironment()
{
    const char* text = std::getenv("DLM_CLEANUP_WAIT_MS");
    if (!text || !*text)
        return WaitLimit;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > WaitLimit.count())
        return WaitLimit;
    return std::chrono::milliseconds(value);
}

// The end of our output tells whoever started us that the program's identity
// has been taken and the program may end now.
void CloseStandardOutput()
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    } else {
        close(STDOUT_FILENO);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace dlm::cleanup;

    const CleanupArguments argument =
        ParseCleanupArguments(std::span<const char* const>(argv + 1, argc > 1 ? std::size_t(argc - 1) : 0));

    std::optional<WatchedProcess> program;
    FileIdentity startedFrom;
    bool programFileOfProcess = false;
    bool ranFromUnpacked = false;
    LinkState link;
    if (argument.processId > 0 && argument.processId != getpid()) {
        program.emplace(argument.processId);
        startedFrom = program->StartedFrom(IdentityOfPath(argument.programPath));
        programFileOfProcess = program->IsRunning() && startedFrom.found;
        // Checked while the program file is still there to compare with.
        if (programFileOfProcess) {
            link = InspectLink(argument.linkPath);
            if (!IsLinkToExecutable(link, startedFrom))
                link = {};
            ranFromUnpacked = !argument.unpackedFolder.empty()
                && IsExecutableOf(IdentityOfPath(argument.unpackedFolder + "/downloadmanager"), program->Executable());
        }
    }
    CloseStandardOutput();

    if (argument.processId <= 0)
        std::this_thread::sleep_for(NoProcessWait);
    else if (programFileOfProcess && !program->WaitForEnd(WaitLimitFromEnvironment(), PollInterval))
        program->Kill();

    // A link goes only with the file it names: otherwise it still leads to a program.
    if (programFileOfProcess
        && DeleteExecutableFile(argument.programPath, startedFrom, DeleteAttempts, DeletePause)
        && link.isLink)
        DeleteLinkIfUnchanged(argument.linkPath, link);
    if (ranFromUnpacked)
        RemoveUnpackedFolder(argument.unpackedFolder);
    DeleteOwnFile();
    return 0;
}
