// Byte counts as the download list shows them ("1.4 MB"), in the user's
// number format.
#pragma once

#include <QString>

namespace dlm::core {

// `value` bytes scaled by decimal thresholds (1000, 1000000, 1000000000) but
// binary divisors, formatted with the printf-style `format` (for example
// "%.1f") and the unit " Byte", " KB", " MB" or " GB" appended. The decimal
// point is that of the default QLocale (the user's, unless a test sets one).
// A value that is not a number gives an empty text.
QString FormatSize(const char* format, double value);

} // namespace dlm::core
