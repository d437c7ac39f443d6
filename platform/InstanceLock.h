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

    // The user's private runtime folder, ending in '/': $XDG_RUNTIME_DIR when
    // it is a folder (not a link) of this user that no one else may enter,
    // else "DownloadManager-runtime" in the user's cache folder, made with
    // mode 0700 when missing and checked the same way. Empty, with the
    // reason in `reason`, when neither is private: a shared folder such as
    // /tmp is never used, since anyone could plant a lock or a socket there.
    static QString RuntimeFolder(QString* reason = nullptr);
    // The name of the folder RuntimeFolder makes in the cache folder.
    static constexpr char FallbackFolderName[] = "DownloadManager-runtime";

private:
    QLockFile m_file;
    bool m_failed = false;
};

// True when the peer of the connected local socket `descriptor` runs as the
// same user as this process. For a client socket the peer is the process that
// listens; for an accepted one, the process that connected.
bool PeerIsSameUser(qintptr descriptor);

// True when `path` itself (a link is never followed) is a folder owned by
// this process's user with no access for group or others.
bool IsPrivateFolder(const QString& path);

} // namespace dlm::platform
