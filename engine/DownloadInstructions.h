// The instructions text that tells the engine how to treat one file: lines of
// key=value separated by line feeds, keys compared without regard to case.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace dlm::engine {

// Processing states of a file after its download; the instructions give the
// first one, the batch moves it on.
enum ItemProcessingState : std::int32_t {
    ProcessingWaiting = 0,  // extraction pending
    ProcessingExtracting = 3,
    ProcessingDone = 20,    // done, or nothing to do
    ProcessingIncomplete = 35,
    ProcessingFailed = 36,
};

struct SDownloadInstructions {
    QString codecPassword;        // base64 Triple DES key; empty: not encrypted
    QString codecIV;              // base64 IV
    QString fileHash;             // MD5 of the data as downloaded
    QString fileHashUnencrypted;  // MD5 of the finished file
    std::int32_t unzipFlag = 0;
    QString unzipFolder;
    QString offsetPattern;        // usePhpOffsetFlag, one "%s" placeholder
    QStringList mirrors;          // mirrorUrl, one line each: other sources of the file
    // ProcessingDone unless an unzipFlag line was present, which makes it
    // ProcessingWaiting whatever its number.
    std::int32_t processingState = ProcessingDone;
};

// Unknown keys and lines without '=' are ignored; a later line wins, except
// that every mirrorUrl line adds a source. A carriage return before a line
// feed is dropped (the page writes line feeds only, and a stray CR would
// otherwise end up inside a digest or a path).
SDownloadInstructions ParseDownloadInstructions(const QString& text);

// The text the download page writes for a file, in its order.
QString FormatDownloadInstructions(const SDownloadInstructions& instructions);

} // namespace dlm::engine
