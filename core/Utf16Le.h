// UTF-16 little-endian bytes, the encoding of the program's stored texts
// (language tables, settings file, the order token space), independent of
// the host's byte order and of wchar_t's width.
#pragma once

#include <QByteArray>
#include <QString>

namespace dlm::core {

QByteArray ToUtf16Le(const QString& text);
// An odd last byte is ignored.
QString FromUtf16Le(const QByteArray& bytes);

} // namespace dlm::core
