// What the three tasks that talk to the transaction server share: the
// request, its agent, and the way each one starts (a stop before the start
// cancels, then the protected URL is sent and a failure says why).
#pragma once

#include "protocol/InternetRequest.h"
#include "core/WorkerPool.h"

#include <QByteArray>
#include <QString>

namespace dlm::protocol {

struct SServerResult;

class CServerTask : public core::WorkerTask {
public:
    // Aborts the request in progress.
    void Cancel() override;

protected:
    // `url` is the expanded step URL; it is protected when sent.
    explicit CServerTask(const QString& url);

    // Sends the request; true when the server answered. Otherwise the status
    // is stored in `result` (cancelled, or the request failed with its
    // failure beside it) and the task ends.
    bool SendToServer(SServerResult& result, int verb = CInternetRequest::VerbGet, const QByteArray* body = nullptr);

    const QString m_agent = QString::fromLatin1(DownloaderAgent);
    CInternetRequest m_request;

private:
    QString m_url;
};

} // namespace dlm::protocol
