// Starting a program that outlives this process.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace dlm::platform {

// Starts `program` with `arguments` in a session of its own, its input on
// /dev/null and none of our other files open in it. Returns its process id
// once it has closed its standard output (or `readyWait` has passed), never
// waiting for it to end; nothing when it could not be started.
std::optional<qint64> StartDetachedProcess(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds readyWait);

// True while the process `pid` runs. A child of ours that ended is reaped
// here, so an ended child never reads as running.
bool ProcessIsRunning(qint64 pid);

} // namespace dlm::platform
