// What every HTTP transfer of the program shares, whatever it fetches: the
// low-speed limit that ends a transfer a server only drips, and failure texts
// that say what happened.
#pragma once

#include <QByteArray>

#include <curl/curl.h>

namespace dlm::platform {

// A transfer that receives fewer than `bytes` bytes in `seconds` seconds, at
// any point, fails as a transient error. Process-wide; tests shorten it.
struct LowSpeedLimit {
    int bytes = 1024;
    int seconds = 60;
};
LowSpeedLimit GetLowSpeedLimit();
void SetLowSpeedLimit(LowSpeedLimit limit);
// Sets the limit on a transfer.
void ApplyLowSpeedLimit(CURL* easy);

// The failure of a finished transfer in words. `bodyStarted` says whether
// any body byte arrived (a failure before it may be a header limit).
QByteArray DescribeTransferFailure(CURL* easy, CURLcode code, const char* errorBuffer, bool bodyStarted);

} // namespace dlm::platform
