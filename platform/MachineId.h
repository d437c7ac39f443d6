#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace dlm::platform {

// The systemd/D-Bus machine id (32 hex digits) as a lower-case GUID
// 8-4-4-4-12; nothing when no candidate file holds a valid id.
std::optional<QString> ReadMachineId(const QStringList& candidates = {
    QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")});

} // namespace dlm::platform
