/*
 * Checks that all 256 bytes survive the round trip, that 0x80 to 0x9F map to punctuation, and that
 * a character outside the code page becomes '?'.
 */
#include "core/Windows1252.h"

#include <gtest/gtest.h>

using namespace dlm::core;

TEST(Windows1252, RoundTripsEveryByte)
{
    QByteArray all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    EXPECT_EQ(ToWindows1252(FromWindows1252(all)), all);
}

TEST(Windows1252, TheHighControlRangeHoldsPunctuation)
{
    EXPECT_EQ(FromWindows1252("\x80\x93\x94\x9F"), QStringLiteral("\u20AC\u201C\u201D\u0178"));
    EXPECT_EQ(ToWindows1252(QStringLiteral("\u00e4\u20ac\u4e2d")), QByteArray("\xE4\x80?"));
}
