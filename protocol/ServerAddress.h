// Whether a transaction server address may be used. The server's file list
// decides which files are fetched, their digests and which program runs as
// the installer; the text cipher authenticates nothing, so over plain http
// anyone on the customer's network path could answer with a list of their
// own. Only loopback is exempt, and builds that say so explicitly.
#pragma once

#include "BuildSettings.h"

#include <QString>

namespace dlm::protocol {

// Why `url` must not be the transaction server, in words; empty when it may.
// Decided from the text alone, before any name is resolved: loopback is
// "localhost", 127.0.0.0/8 and ::1 in the form libcurl reads from the
// address (so "127.1" is loopback, "localhost.example.com" is not).
QString ServerAddressProblem(const QString& url, bool allowPlainHttp = settings::AllowPlainHttp);

} // namespace dlm::protocol
