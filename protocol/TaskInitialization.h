// The initialization task: asks the transaction server for the order's
// product and reseller (step 1), fetches their pictures and stores all of it
// in the downloader record, then sets InitStatus.
#pragma once

#include "protocol/InternetRequest.h"
#include "protocol/ThreadPool.h"

#include <QString>

#include <memory>

namespace dlm::protocol {

class CDownloaderInfo;
class CPicture;

class CMLThreadPoolTaskInitialization : public CMLThreadPoolTask {
public:
    // `url` is the expanded step-1 URL (GetStep1Url); it is protected here.
    CMLThreadPoolTaskInitialization(CDownloaderInfo& info, const QString& url);

    void Execute(void* pool, void* overlapped) override;
    void Cancel(void* pool, int flag) override;

private:
    enum class Fetch { Loaded, Failed, Stopped };
    Fetch FetchPicture(const QString& url, QString& urlField, std::unique_ptr<CPicture>& picture);

    CDownloaderInfo& m_info;
    QString m_url;
    QString m_agent = QString::fromLatin1(DownloaderAgent);
    CInternetRequest m_request;
};

} // namespace dlm::protocol
