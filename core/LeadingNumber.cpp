/*
 * Scans a text's leading signed decimal number, saturating instead of wrapping; the 32-bit form
 * clamps the 64-bit result.
 */
#include "core/LeadingNumber.h"

#include <limits>

namespace dlm::core {

std::int64_t ParseLeadingInt64(const QString& text)
{
    qsizetype i = 0;
    // White space as C's isspace counts it: space and the codes 9 to 13.
    while (i < text.size() && (text.at(i) == u' ' || (text.at(i).unicode() >= 9 && text.at(i).unicode() <= 13)))
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // 2^63, the magnitude of the int64 minimum, so "-9223372036854775808" parses exactly.
    constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const unsigned digit = text.at(i).unicode() - u'0';
        // Once value*10+digit would pass the limit, value sticks at the limit:
        // "99999999999999999999" gives the int64 maximum.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    if (negative)
        return value >= limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
    return value >= limit ? std::numeric_limits<std::int64_t>::max() : std::int64_t(value);
}

std::int32_t ParseLeadingInt32(const QString& text)
{
    const std::int64_t value = ParseLeadingInt64(text);
    // Example: "3000000000" gives 2147483647.
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(value);
}

} // namespace dlm::core
