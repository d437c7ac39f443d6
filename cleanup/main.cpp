// dlm-cleanup "program path|process id": removes the program after a completed
// run. It waits until the program's process has ended, deletes the program file,
// deletes its own file and exits 0. It deletes the program file only when that is
// the file the process was started from, and kills nothing else.
#include "cleanup/CleanupRules.h"
#include "cleanup/ProcessFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr auto NoProcessWait = 2000ms;
constexpr auto WaitLimit = 15000ms;
constexpr auto PollInterval = 200ms;
constexpr int DeleteAttempts = 10;
constexpr auto DeletePause = 300ms;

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

    // The program passes one argument; a path with spaces that reached us
    // unquoted is joined again.
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += (i > 1 ? " " : "") + std::string(argv[i]);
    const CleanupArgument argument = ParseCleanupArgument(text);

    std::optional<WatchedProcess> program;
    bool programFileOfProcess = false;
    if (argument.processId > 0 && argument.processId != getpid()) {
        program.emplace(argument.processId);
        programFileOfProcess = program->IsRunning()
            && IsExecutableOf(IdentityOfPath(argument.programPath), program->Executable());
    }
    CloseStandardOutput();

    if (argument.processId <= 0)
        std::this_thread::sleep_for(NoProcessWait);
    else if (programFileOfProcess && !program->WaitForEnd(WaitLimit, PollInterval))
        program->Kill();

    if (programFileOfProcess)
        DeleteExecutableFile(argument.programPath, program->Executable(), DeleteAttempts, DeletePause);
    DeleteOwnFile();
    return 0;
}
