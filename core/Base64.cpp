/*
 * Drops every character outside the base64 alphabet and padding, then decodes the rest strictly
 * with Qt, reporting failure through ok and returning an empty array on it.
 */
#include "core/Base64.h"

namespace dlm::core {
namespace {

bool isBase64Character(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
        || c == '/' || c == '=';
}

} // namespace

QByteArray DecodeBase64Lenient(const QString& text, bool* ok)
{
    QByteArray filtered;
    filtered.reserve(text.size());
    for (const QChar c : text)
        if (isBase64Character(c.unicode()))
            filtered.append(char(c.unicode()));
    auto result = QByteArray::fromBase64Encoding(filtered, QByteArray::AbortOnBase64DecodingErrors);
    if (ok)
        *ok = bool(result);
    return result ? *result : QByteArray();
}

} // namespace dlm::core
