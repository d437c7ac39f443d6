// Words for the engine's failures that the transfers and the batch share.
#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QString>

namespace dlm::engine {

// "host:port" of an http or https URL (an IPv6 host in brackets), the port
// filled in from the scheme; empty when it has no host. Never user, path or
// query: a query may carry protected data.
QString HostAndPort(const QString& url);

// " from host:port" for the URL, or nothing when it names no host.
QString FromHost(const QString& url);

// Text from outside (a server's reason phrase, libcurl's error text) fit for
// one line of a message: printable ASCII only, at most `limit` characters.
QString OneLine(const QByteArray& text, qsizetype limit = 200);

// Writing `path` failed with the system error: a full disk names the path,
// anything else adds the error's own words.
core::SFailure WriteFailure(int systemError, const QString& path);
// Moving a finished download to `path` failed with the system error.
core::SFailure MoveFailure(int systemError, const QString& path);

} // namespace dlm::engine
