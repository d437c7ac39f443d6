// What the order's flow needs of the application, held by a test: the
// record, the settings, a task pool of its own and the order token it is given.
#pragma once

#include "core/WorkerPool.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "run/OrderHost.h"

namespace dlm::test {

class FakeOrderHost : public run::IOrderHost {
public:
    explicit FakeOrderHost(QString token, int threads = 1) : m_token(std::move(token)) { m_pool.Initialize(threads); }
    ~FakeOrderHost() override { m_pool.Shutdown(1000); }

    protocol::CDownloaderInfo& DownloaderInfo() override { return info; }
    protocol::CDownloaderStorage& Settings() override { return settings; }
    core::WorkerPool& GetTaskPool() override { return m_pool; }
    QString VersionText() const override { return QStringLiteral("1.0.0.0"); }
    QString ProductLanguage() const override { return QStringLiteral("EN"); }
    QString LoadOrderToken() override { return m_token; }
    void AddFileToDeleteList(const QString&) override {}
    void SetExitCode(int code) override { exitCode = code; }

    protocol::CDownloaderInfo info;
    protocol::CDownloaderStorage settings;
    int exitCode = 0;

private:
    QString m_token;
    core::WorkerPool m_pool;
};

} // namespace dlm::test
