/*
 * Returns the first candidate file whose first 1024 bytes, trimmed and lower-cased, are exactly 32
 * hex digits, regrouped with hyphens. Unreadable or malformed candidates are skipped.
 */
#include "platform/MachineId.h"

#include <QFile>
#include <QRegularExpression>

namespace dlm::platform {

std::optional<QString> ReadMachineId(const QStringList& candidates)
{
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-fA-F]{32}$"));
    for (const QString& path : candidates) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString id = QString::fromLatin1(file.read(1024)).trimmed().toLower();
        if (!hex32.match(id).hasMatch())
            continue;
        // For example, 0123456789abcdef0123456789abcdef becomes
        // 01234567-89ab-cdef-0123-456789abcdef.
        return id.mid(0, 8) + u'-' + id.mid(8, 4) + u'-' + id.mid(12, 4) + u'-' + id.mid(16, 4) + u'-'
            + id.mid(20, 12);
    }
    return std::nullopt;
}

} // namespace dlm::platform
