// After a completed run the program removes its own file: a small helper is
// written next to the settings and started detached; it waits for this
// process to end, then deletes the program, the symbolic link the program was
// started through, and itself.
#pragma once

#include <QString>

namespace dlm::app {

// Starts the helper for this process; false when it could not be written or
// started.
bool StartSelfRemoval(const QString& settingsDirectory);

// The same for any program file and the process running it. The helper is
// "KZW_CleanUp" in `settingsDirectory` (ending in '/'), which is created when
// missing; whatever had that name is replaced. `launchLink`, when not empty,
// is a symbolic link to the program that goes with it (see LaunchLink); the
// helper checks it again and leaves any other file alone. `unpackedFolder`,
// when not empty, is the folder a packaged program was unpacked into and runs
// from; it goes too unless another program still holds it.
bool StartCleanupHelper(const QString& settingsDirectory, const QString& programPath, qint64 processId,
                        const QString& launchLink = {}, const QString& unpackedFolder = {});

// The symbolic link a process running `programPath` was started through:
// `startedAs` (its argv[0]) taken from `workingDirectory` when it names a
// folder, else found in PATH as a shell finds it. Empty unless that path is a
// symbolic link leading to `programPath`.
QString LaunchLink(const QString& startedAs, const QString& programPath, const QString& workingDirectory);

} // namespace dlm::app
