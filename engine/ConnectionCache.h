// Keeps the requests of finished transfers together with the keep-alive
// connection each leaves open, per server, so that the next transfer to the
// same server goes on over that connection instead of opening another: a
// batch of many small files from one host then uses a few connections, not
// one per file. libcurl cannot share one connection cache between threads
// that transfer at the same time, so a connection travels with its request,
// which one thread uses at a time; DNS answers and TLS sessions are shared
// through a libcurl share handle.
#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace dlm::engine {

class CHttpBodyReader;

class CConnectionCache {
public:
    // Idle connections kept per server and in all; older ones are closed.
    static constexpr int MaxIdlePerOrigin = 8;
    static constexpr int MaxIdle = 32;
    static constexpr std::chrono::seconds MaxIdleAge{30};

    CConnectionCache();
    ~CConnectionCache();
    CConnectionCache(const CConnectionCache&) = delete;
    CConnectionCache& operator=(const CConnectionCache&) = delete;

    // The process's cache.
    static CConnectionCache& Instance();

    // A request for `origin` ("scheme://host:port"): one whose last transfer
    // to it ended cleanly when there is one, with its connection; a new one
    // otherwise. Null when libcurl cannot make one.
    std::unique_ptr<CHttpBodyReader> Take(const QByteArray& origin, const std::atomic<bool>* abortFlag);
    // Keeps a request whose transfer ended cleanly (see
    // CHttpBodyReader::CanBeReused); any other is closed.
    void Give(std::unique_ptr<CHttpBodyReader> reader);
    // Closes every idle connection.
    void Clear();

private:
    struct SIdle {
        QByteArray origin;
        std::unique_ptr<CHttpBodyReader> reader;
        std::chrono::steady_clock::time_point since;
    };
    // Moves what has waited too long into `expired`; the caller holds m_lock.
    void ExpireLocked(std::deque<SIdle>& expired);

    void* m_share = nullptr;  // CURLSH*, first made, last freed
    std::mutex m_shareLocks[8];  // one per kind of shared data libcurl locks
    mutable std::mutex m_lock;
    std::deque<SIdle> m_idle;  // oldest first
};

} // namespace dlm::engine
