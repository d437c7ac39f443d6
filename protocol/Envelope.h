// The envelope of every transaction-server reply: one XML property document
// with the root "transactionserver", sent plain (it contains "<?xml") or as
// encrypted base64 text, with the envelope values "status" and "message".
#pragma once

#include "protocol/DownloaderInfo.h"
#include "protocol/PropertyDocument.h"

#include <QString>

namespace dlm::protocol {

class CInternetRequest;

inline constexpr char EnvelopeRoot[] = "transactionserver";

// Status record of the envelope: code 0 not set, 1 OK.
class CVerification {
public:
    int Code = 0;
    QString Message;

    // True (code 1, empty message) when `status` is "OK" in any case;
    // otherwise false and the record stays as it was.
    bool ParseStatus(const QString& status, const QString& message);
};

// Turns a reply text into a document. Returns StatusDone (2) with the document
// loaded, or the failure status: -2 empty, -3 does not decrypt, -4 not XML
// (also for documents refused as hostile: DTDs, entities, deep nesting).
int ReadEnvelopeText(const QString& replyText, CPropertyDocument& document);
// The same for the response of `request`; a failure is stored in `status`.
bool ReadEnvelope(const CInternetRequest& request, StatusWord& status, CPropertyDocument& document);

} // namespace dlm::protocol
