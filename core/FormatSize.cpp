#include "core/FormatSize.h"

#include <QLocale>

#include <cmath>

namespace dlm::core {

QString FormatSize(const char* format, double value)
{
    if (std::isnan(value))
        return {};
    // Scaled in single precision on purpose: at a rounding edge float and
    // double give different last digits, and the list's figures are float's.
    float scaled = static_cast<float>(value);
    const char* unit = " Byte";
    if (value >= 1000000000.0) {
        scaled = static_cast<float>(value) * (1.0f / 1073741824.0f);
        unit = " GB";
    } else if (value >= 1000000.0) {
        scaled = static_cast<float>(value) * (1.0f / 1048576.0f);
        unit = " MB";
    } else if (value >= 1000.0) {
        scaled = static_cast<float>(value) * (1.0f / 1024.0f);
        unit = " KB";
    }
    // printf gives the digits; the locale gives the decimal point. No group
    // separators, as printf would not write any either.
    QString text = QString::asprintf(format, static_cast<double>(scaled));
    const QLocale locale;
    if (locale.decimalPoint() != QLatin1String("."))
        text.replace(QLatin1Char('.'), locale.decimalPoint());
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text + QLatin1String(unit);
}

} // namespace dlm::core
