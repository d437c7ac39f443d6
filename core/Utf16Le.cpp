/*
 * Converts QString to and from UTF-16LE one code unit at a time, so surrogate pairs pass through
 * unchanged.
 */
#include "core/Utf16Le.h"

namespace dlm::core {

QByteArray ToUtf16Le(const QString& text)
{
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        bytes[2 * i] = char(c & 0xff);
        // Low byte first: U+00E4 becomes E4 00.
        bytes[2 * i + 1] = char(c >> 8);
    }
    return bytes;
}

QString FromUtf16Le(const QByteArray& bytes)
{
    const qsizetype units = bytes.size() / 2;
    QString text(units, Qt::Uninitialized);
    for (qsizetype i = 0; i < units; ++i)
        text[i] = QChar(char16_t(uchar(bytes[2 * i]) | (uchar(bytes[2 * i + 1]) << 8)));
    return text;
}

} // namespace dlm::core
