/*
 * Keeps idle HTTP body readers for reuse, keyed by origin, plus one curl share handle so the
 * readers it creates share DNS results and TLS sessions. Take hands out the newest idle reader for
 * an origin, or a new one; Give parks a reusable reader back, capped per origin and in total. Each
 * Take and Give drops entries older than MaxIdleAge. Discarded readers are moved out under the
 * lock and destroyed after it is released, so closing connections never happens while the lock is
 * held.
 */
#include "engine/ConnectionCache.h"

#include "engine/HttpBodyReader.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>

namespace dlm::engine {
namespace {

std::mutex& lockOf(void* cache, curl_lock_data data)
{
    auto* locks = static_cast<std::mutex*>(cache);
    // Curl asks for a lock per kind of shared data; each kind maps to one of eight mutexes by its
    // number modulo 8.
    return locks[std::size_t(data) % 8];
}

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks)
{
    lockOf(locks, data).lock();
}

void unlockShare(CURL*, curl_lock_data data, void* locks)
{
    lockOf(locks, data).unlock();
}

} // namespace

CConnectionCache::CConnectionCache()
{
    CURLSH* share = curl_share_init();
    if (!share)
        return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
    // The mutex array reaches the callbacks as their user data.
    curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(m_shareLocks));
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    m_share = share;
}

CConnectionCache::~CConnectionCache()
{
    // The idle readers go first, before the share they were created with is cleaned up.
    Clear();
    if (m_share)
        curl_share_cleanup(static_cast<CURLSH*>(m_share));
}

CConnectionCache& CConnectionCache::Instance()
{
    static CConnectionCache cache;
    return cache;
}

void CConnectionCache::ExpireLocked(std::deque<SIdle>& expired)
{
    const auto now = std::chrono::steady_clock::now();
    // m_idle is oldest first, so popping the front drops the expired entries, then the oldest ones
    // while more than MaxIdle remain.
    while (!m_idle.empty() && (now - m_idle.front().since > MaxIdleAge || int(m_idle.size()) > MaxIdle)) {
        expired.push_back(std::move(m_idle.front()));
        m_idle.pop_front();
    }
}

std::unique_ptr<CHttpBodyReader> CConnectionCache::Take(const QByteArray& origin, const std::atomic<bool>* abortFlag)
{
    std::unique_ptr<CHttpBodyReader> reader;
    std::deque<SIdle> expired;  // closed after the lock is let go
    {
        std::lock_guard lock(m_lock);
        ExpireLocked(expired);
        // The newest is the likeliest to be still open.
        const auto found = std::find_if(m_idle.rbegin(), m_idle.rend(),
                                        [&](const SIdle& idle) { return idle.origin == origin; });
        if (found != m_idle.rend()) {
            reader = std::move(found->reader);
            // std::next(found).base() is the forward iterator to the element that was found.
            m_idle.erase(std::next(found).base());
        }
    }
    // A new reader is built on the share handle; a reused one takes the new caller's abort flag in
    // place of its previous owner's.
    if (!reader)
        reader = std::make_unique<CHttpBodyReader>(abortFlag, m_share);
    else
        reader->SetAbortFlag(abortFlag);
    return reader;
}

void CConnectionCache::Give(std::unique_ptr<CHttpBodyReader> reader)
{
    if (!reader || !reader->CanBeReused())
        return;  // closes its connection
    reader->Park();
    std::deque<SIdle> expired;
    {
        std::lock_guard lock(m_lock);
        const QByteArray origin = reader->Origin();
        const auto same = std::count_if(m_idle.begin(), m_idle.end(),
                                        [&](const SIdle& idle) { return idle.origin == origin; });
        // At the per-origin cap, the oldest reader of that origin makes room for this one.
        if (same >= MaxIdlePerOrigin) {
            const auto oldest = std::find_if(m_idle.begin(), m_idle.end(),
                                             [&](const SIdle& idle) { return idle.origin == origin; });
            expired.push_back(std::move(*oldest));
            m_idle.erase(oldest);
        }
        m_idle.push_back({origin, std::move(reader), std::chrono::steady_clock::now()});
        ExpireLocked(expired);
    }
}

void CConnectionCache::Clear()
{
    std::deque<SIdle> idle;
    {
        std::lock_guard lock(m_lock);
        // The readers are destroyed when the local deque goes out of scope, after the lock is
        // released.
        idle.swap(m_idle);
    }
}

} // namespace dlm::engine
