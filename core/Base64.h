// Base64 as the server's texts and download instructions carry it.
#pragma once

#include <QByteArray>
#include <QString>

namespace dlm::core {

// Strict base64 decoding that skips characters outside the alphabet, as the
// server's texts may carry line breaks. Sets ok to false on malformed input.
QByteArray DecodeBase64Lenient(const QString& text, bool* ok);

} // namespace dlm::core
