/*
 * Converts Windows-1252 byte by byte: every byte outside 0x80-0x9F stands for the code point of
 * the same value, and 0x80-0x9F go through HighControls.
 */
#include "core/Windows1252.h"

#include <QHash>

namespace dlm::core {
namespace {

// 0x80-0x9F; 0 marks the five bytes the code page leaves undefined (kept as C1 controls).
constexpr char16_t HighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char16_t decodeByte(uchar byte)
{
    // 0x80 gives U+20AC; 0x81, an undefined slot, stays U+0081.
    if (byte >= 0x80 && byte <= 0x9F && HighControls[byte - 0x80] != 0)
        return HighControls[byte - 0x80];
    return byte;
}

} // namespace

QString FromWindows1252(const QByteArray& bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        text[i] = QChar(decodeByte(uchar(bytes[i])));
    return text;
}

QByteArray ToWindows1252(const QString& text)
{
    // Built once; the undefined slots are left out of the reverse map.
    static const QHash<char16_t, char> reverse = [] {
        QHash<char16_t, char> map;
        for (int i = 0; i < 32; ++i)
            if (HighControls[i] != 0)
                map.insert(HighControls[i], char(0x80 + i));
        return map;
    }();
    QByteArray bytes(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // The undefined C1 controls go back to their own byte, so they survive a round trip; a
        // defined slot's C1 code point, such as U+0080, is not in the map and becomes '?', while
        // U+20AC becomes 0x80.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF) || (c >= 0x80 && c <= 0x9F && HighControls[c - 0x80] == 0))
            bytes[i] = char(c);
        else
            bytes[i] = reverse.value(c, '?');
    }
    return bytes;
}

} // namespace dlm::core
