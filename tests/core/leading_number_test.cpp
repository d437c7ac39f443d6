// Numbers read from outside texts.
#include "core/LeadingNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

using namespace dlm::core;

// Leading whitespace and one sign are accepted, parsing stops at the first non-digit, text without
// digits gives 0, and a value beyond 64 bits clamps to INT64_MAX.
TEST(LeadingNumber, DigitsUpToTheFirstOtherCharacter)
{
    const std::pair<QString, std::int64_t> cases[] = {
        {"42", 42}, {"  -7x", -7}, {"+5", 5}, {"abc", 0}, {"", 0}, {"\t12 34", 12},
        {"3000000000", 3000000000LL}, {"99999999999999999999999", INT64_MAX},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ParseLeadingInt64(text), value) << text.toStdString();
    // 3000000000 exceeds the 32-bit range, so the 32-bit parser clamps it instead of wrapping.
    EXPECT_EQ(ParseLeadingInt32("3000000000"), INT32_MAX);
    EXPECT_EQ(ParseLeadingInt32("-3000000000"), INT32_MIN);
}
