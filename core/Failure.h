// Why something failed, in words, from where it happens to whoever reports
// it. The status numbers stay what they are; this travels beside them.
#pragma once

#include <QString>

namespace dlm::core {

enum class FailureKind {
    None,
    Http,         // the server answered with an error status
    Connection,   // no answer: refused, unreachable, timed out, broken off
    Digest,       // the data does not have its digest
    DiskFull,     // no space left where the file is written
    Write,        // the local file could not be written for another reason
    Unpack,       // the archive could not be unpacked
    Refused,      // a name, folder or source this program will not use
    HeldBack,     // stopped because another file of its pass failed
    Cancelled,
};

struct SFailure {
    FailureKind kind = FailureKind::None;
    QString message;  // for a person: what, where, and the cause's own words

    bool IsFailure() const { return kind != FailureKind::None; }
};

} // namespace dlm::core
