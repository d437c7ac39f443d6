/*
 * Builds the words of the engine's failures: a URL is shown only as host and port, text from
 * outside is cut to one printable line, and a failed local write or move becomes a disk-full
 * failure or a write failure carrying the system's own error text.
 */
#include "engine/FailureText.h"

#include "platform/LocalFile.h"

#include <QUrl>

namespace dlm::engine {

QString HostAndPort(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return QString();
    const QString scheme = parsed.scheme().toLower();
    const QString host = parsed.host();
    const int port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    // QUrl::host returns an IPv6 address without brackets; adding them keeps the port apart, so
    // "::1" is shown as "[::1]:80".
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

QString FromHost(const QString& url)
{
    const QString origin = HostAndPort(url);
    return origin.isEmpty() ? QString() : QLatin1String(" from ") + origin;
}

QString OneLine(const QByteArray& text, qsizetype limit)
{
    QString line;
    for (const char c : text) {
        if (line.size() >= limit)
            break;
        // Control bytes and bytes above 0x7e (negative as char) become spaces; simplified() then
        // collapses the runs and trims the ends, so the limit counts characters before collapsing.
        line += c >= 0x20 && c < 0x7f ? QLatin1Char(c) : QLatin1Char(' ');
    }
    return line.simplified();
}

namespace {

core::SFailure LocalFailure(int systemError, const QString& path, const QString& doing)
{
    if (platform::IsDiskFullError(systemError))
        return {core::FailureKind::DiskFull, QStringLiteral("no space left on the device for %1").arg(path)};
    QString message = doing.arg(path);
    if (systemError != 0)
        message += QStringLiteral(": ") + platform::SystemErrorText(systemError);
    return {core::FailureKind::Write, message};
}

} // namespace

core::SFailure WriteFailure(int systemError, const QString& path)
{
    return LocalFailure(systemError, path, QStringLiteral("cannot write %1"));
}

core::SFailure MoveFailure(int systemError, const QString& path)
{
    return LocalFailure(systemError, path, QStringLiteral("cannot move the download to %1"));
}

} // namespace dlm::engine
