// What the reference server serves, built the same way in the tests: the
// encrypted file format and the digest of a file's bytes.
#pragma once

#include <QByteArray>
#include <QString>

namespace dlm::test {

// The bytes with zero padding to a multiple of 8: what an encrypted file
// decrypts to.
QByteArray padded(QByteArray plain);

// Zero padding to 8 bytes, then independent Triple DES CBC segments of
// 524 288 bytes, each from the IV, with the build's file key.
QByteArray encryptSegments(QByteArray plain);

// The MD5 of the bytes as the engine writes it (hex).
QString md5Of(const QByteArray& data);

} // namespace dlm::test
