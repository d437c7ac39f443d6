// How Google Test prints Qt's texts in a failure: as the text itself, not as
// a list of 2-byte objects. Included into every test source by the build, so
// that each test program prints a QString the same way everywhere.
#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    // Short printable data as text, anything else as hex with its size.
    const bool printable = bytes.size() <= 200 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f);
    });
    if (printable)
        *out << '"' << bytes.toStdString() << '"';
    else
        *out << bytes.size() << " bytes " << bytes.left(64).toHex().toStdString() << (bytes.size() > 64 ? "..." : "");
}
