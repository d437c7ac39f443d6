// What the order's flow and its views need of the application object. The
// application object lives above them (it creates them), so they reach it
// through this interface; the process has exactly one.
#pragma once

#include <QString>

namespace dlm::core {
class WorkerPool;
}
namespace dlm::protocol {
class CDownloaderInfo;
class CDownloaderStorage;
}

namespace dlm::run {

class IOrderHost {
public:
    virtual ~IOrderHost() = default;

    virtual protocol::CDownloaderInfo& DownloaderInfo() = 0;
    virtual protocol::CDownloaderStorage& Settings() = 0;
    // The shared task pool of the server tasks (4 threads).
    virtual core::WorkerPool& GetTaskPool() = 0;

    // The program's version as "major.minor.build.revision".
    virtual QString VersionText() const = 0;
    // "EN" or "DE".
    virtual QString ProductLanguage() const = 0;
    // The order token; empty when the program has no order.
    virtual QString LoadOrderToken() = 0;

    // Files the exit routine deletes after a completed run.
    virtual void AddFileToDeleteList(const QString& path) = 0;
    // The process's exit code (0 unless an answerer sets another).
    virtual void SetExitCode(int code) = 0;
};

} // namespace dlm::run
