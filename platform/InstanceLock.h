// One running instance per order: a lock file in the user's runtime folder
// that the system frees when its holder dies, and the check that a local
// connection comes from the same user.
#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

namespace dlm::platform {

class CInstanceLock {
public:
    // `path` of the lock file; see RuntimeFolder().
    explicit CInstanceLock(const QString& path);
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // Takes the lock without waiting. A lock left by a process that no longer
    // runs is taken over; a live holder keeps it however long it runs.
    bool TryLock();
    bool IsLocked() const;
    void Unlock();
    // True when the last TryLock failed for another reason than a live holder.
    bool LastAttemptFailed() const { return m_failed; }

    // The user's private runtime folder, ending in '/'.
    static QString RuntimeFolder();

private:
    QLockFile m_file;
    bool m_failed = false;
};

// True when the peer of the connected local socket `descriptor` runs as the
// same user as this process.
bool PeerIsSameUser(qintptr descriptor);

} // namespace dlm::platform
