// What the engine is asked to do with one file: where it comes from, where
// it goes, how it is decrypted and judged, and whether it is unpacked.
#pragma once

#include <QString>
#include <QStringList>

namespace dlm::engine {

struct SFileRequest {
    int fileId = 0;
    QString url;                  // the source the file starts from
    QStringList mirrors;          // other sources a split download also reads ranges from
    QString offsetPattern;        // "%s" becomes the decimal offset, appended instead of a Range header
    QString directory;            // the target folder
    QString fileName;             // a plain name inside it
    QString keyBase64;            // Triple DES key; empty: the file is not encrypted
    QString ivBase64;
    QString digest;               // MD5 of the data as downloaded; empty: not judged
    QString finalDigest;          // MD5 of the finished file, where it differs
    bool unpack = false;          // an archive unpacked once its pass is verified
    QString unpackFolder;         // empty: next to the archive
};

} // namespace dlm::engine
