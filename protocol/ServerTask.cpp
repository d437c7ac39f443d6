/*
 * Gives every transaction-server task the same start: a stop set before sending cancels without
 * any request, otherwise the protected URL goes out and a failure records why.
 */
#include "protocol/ServerTask.h"

#include "protocol/DownloaderInfo.h"

namespace dlm::protocol {

CServerTask::CServerTask(const QString& url) : m_url(url) {}

void CServerTask::Cancel()
{
    m_request.Close();
}

bool CServerTask::SendToServer(SServerResult& result, int verb, const QByteArray* body)
{
    if (stopEvent().isSet()) {
        result.Status = StatusCancelled;
        return false;
    }
    result.Status = StatusRunning;
    // Only a return of 1 counts as an answer; passing the stop event lets Cancel or a pool stop
    // end the attempts.
    if (m_request.Send(m_agent, ProtectQuery(m_url), verb, QString(), body, 3, &stopEvent()) != 1) {
        result.Failure = m_request.LastFailure();
        result.Status = StatusRequestFailed;
        return false;
    }
    return true;
}

} // namespace dlm::protocol
