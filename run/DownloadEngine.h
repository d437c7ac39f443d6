// What the run needs of the download engine: its flat, handle-based
// operations behind an interface, so that a run can be driven by a test
// engine where that shows a fault better than a server can.
#pragma once

#include "core/Failure.h"
#include "engine/DownloadMetaInfo.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace dlm::run {

class IDownloadEngine {
public:
    virtual ~IDownloadEngine() = default;

    virtual bool StartDownload(const engine::SFileRequest& request, int& handle) = 0;
    virtual int GetDownloadStatus(int handle, double& percent, std::int64_t& bytes) = 0;
    virtual int GetDownloadSystemError(int handle) = 0;
    // Why the handle's file failed, in words; false for an unknown handle.
    virtual bool GetDownloadFailure(int handle, core::SFailure& failure) = 0;
    virtual bool IsWaitingForPass(int handle) = 0;
    // Seconds the server asked the failed transfer to wait before the next
    // attempt (at most a minute); -1 when it did not ask.
    virtual int GetRetryAfterSeconds(int handle) = 0;
    virtual bool GetExtractedFiles(int handle, QStringList& files) = 0;
    virtual int PauseDownload(int handle) = 0;
    virtual int ResumeDownload(int handle) = 0;
    virtual int CancelDownload(int handle) = 0;
    virtual double GetDirectoryProgress(const QString& directory) = 0;
    virtual int SetBatchHook(engine::BatchHook hook) = 0;
};

// The program's engine, through its flat operations.
class CEngineOperations : public IDownloadEngine {
public:
    bool StartDownload(const engine::SFileRequest& request, int& handle) override
    {
        return engine::StartDownload(request, handle);
    }
    int GetDownloadStatus(int handle, double& percent, std::int64_t& bytes) override
    {
        return engine::GetDownloadStatus(handle, percent, bytes);
    }
    int GetDownloadSystemError(int handle) override { return engine::GetDownloadSystemError(handle); }
    bool GetDownloadFailure(int handle, core::SFailure& failure) override
    {
        return engine::GetDownloadFailure(handle, failure);
    }
    bool IsWaitingForPass(int handle) override { return engine::IsWaitingForPass(handle); }
    int GetRetryAfterSeconds(int handle) override { return engine::GetRetryAfterSeconds(handle); }
    bool GetExtractedFiles(int handle, QStringList& files) override { return engine::GetExtractedFiles(handle, files); }
    int PauseDownload(int handle) override { return engine::PauseDownload(handle); }
    int ResumeDownload(int handle) override { return engine::ResumeDownload(handle); }
    int CancelDownload(int handle) override { return engine::CancelDownload(handle); }
    double GetDirectoryProgress(const QString& directory) override { return engine::GetDirectoryProgress(directory); }
    int SetBatchHook(engine::BatchHook hook) override { return engine::SetBatchHook(std::move(hook)); }
};

} // namespace dlm::run
