// What the run knows of one file of its list beyond what the server's list
// says: where its last start came from, which sources failed it and how,
// how long it waits, and why it failed.
#pragma once

#include "core/Failure.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace dlm::run {

struct SRunFile {
    int lastStatus = 0;      // the engine's status at its last poll; 0 before the first
    QString source;          // URL of its last start
    bool splitOverSources = false;  // its last start passed other sources too
    // From its first copy with a wrong digest on, until play: then the URLs
    // whose attempt of their own gave such a copy are in badSources. Flags
    // beside plain containers, not optionals of them: GCC's sanitizer builds
    // warn about moving an empty optional of a Qt container.
    bool hadBadCopy = false;
    QSet<QString> badSources;
    QHash<QString, qint64> retryWaited;  // source URL -> seconds it asked to wait in all
    QSet<QString> waitedOut;             // URLs given up for keeping it waiting too long
    // When the server lets it be tried again; it is not started before.
    std::optional<QDeadlineTimer> retryNotBefore;
    bool heldBack = false;   // stopped only because another file of its pass failed
    int writeError = 0;      // errno of a write that failed for another reason than space
    bool unpackedHere = false;  // its archive was unpacked in this run
    QStringList extracted;      // the files that unpacking wrote
    core::SFailure failure;  // why it failed last; kind None unless it failed
};

} // namespace dlm::run
