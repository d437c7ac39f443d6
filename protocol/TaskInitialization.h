// The initialization task: asks the transaction server for the order's
// product and reseller (step 1), fetches their pictures and stores all of it
// in the downloader record, then sets InitStatus.
#pragma once

#include "protocol/ServerTask.h"

#include <QString>

#include <memory>

namespace dlm::protocol {

class CPicture;
struct SInitializationResult;

class CMLThreadPoolTaskInitialization : public CServerTask {
public:
    // `url` is the expanded step-1 URL (GetStep1Url); it is protected here.
    // Status and results go to `result` (CDownloaderInfo::NewInitialization).
    CMLThreadPoolTaskInitialization(std::shared_ptr<SInitializationResult> result, const QString& url);

    void Execute() override;

    // Limits of the step-1 request and of each picture's fetch; tests
    // shorten them. Before the task is queued.
    void SetReplyLimits(const CInternetRequest::Limits& limits) { m_replyLimits = limits; }
    void SetPictureLimits(const CInternetRequest::Limits& limits) { m_pictureLimits = limits; }

protected:
    // The picture the bytes hold, or none when they do not decode.
    virtual std::unique_ptr<CPicture> DecodePicture(const QByteArray& bytes);

private:
    enum class Fetch { Loaded, Failed, Stopped };
    Fetch FetchPicture(const QString& url, QString& urlField, std::unique_ptr<CPicture>& picture);

    std::shared_ptr<SInitializationResult> m_result;
    CInternetRequest::Limits m_replyLimits;
    CInternetRequest::Limits m_pictureLimits;
};

} // namespace dlm::protocol
