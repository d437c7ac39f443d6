// An exclusive lock on a folder for the process that works in it. The system
// drops it when the process ends in any way, so a killed process never leaves
// a folder locked, and nothing is written into the folder for it.
#pragma once

#include <QString>

#include <memory>

namespace dlm::platform {

class CFolderLock {
public:
    enum class Result {
        Locked,  // this process now holds the folder
        InUse,   // another process (or another lock of this one) holds it
        Failed,  // the folder cannot be opened or locked at all (missing, or a file system without locks)
    };

    // The lock, or null with the reason in `result`. Never waits.
    static std::unique_ptr<CFolderLock> Acquire(const QString& folder, Result& result);
    ~CFolderLock();
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

private:
    explicit CFolderLock(int descriptor) : m_descriptor(descriptor) {}
    int m_descriptor;
};

} // namespace dlm::platform
