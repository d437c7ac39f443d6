// After a completed run the program removes its own file: a small helper is
// written next to the settings and started detached; it waits for this
// process to end, then deletes the program and itself.
#pragma once

#include <QString>

namespace dlm::app {

// Starts the helper for this process; false when it could not be written or
// started.
bool StartSelfRemoval(const QString& settingsDirectory);

// The same for any program file and the process running it. The helper is
// "KZW_CleanUp" in `settingsDirectory` (ending in '/'), which is created when
// missing; whatever had that name is replaced.
bool StartCleanupHelper(const QString& settingsDirectory, const QString& programPath, qint64 processId);

} // namespace dlm::app
