/*
 * Checks how an order token is cut from a resource text, that a non-empty built-in token replaces
 * the resource's one, and that reading the machine GUID either fails without touching its output
 * or gives 36 characters.
 */
#include "core/OrderIdentity.h"

#include <gtest/gtest.h>

using namespace dlm::core;

TEST(OrderIdentity, TokenFromResourceText)
{
    const QString marker = QStringLiteral("IDS_METAINFORMATION");
    const QString token = QStringLiteral("QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB");
    // The last case shows that the first 19 characters are skipped by position, not by matching
    // the marker; trailing spaces are cut, and leading ones are kept.
    const struct {
        const char* name;
        QString resource;
        QString expected;
    } cases[] = {
        {"unstamped", marker + QString(2048, ' '), QString()},
        {"stamped", marker + token + QString(2048 - 32, ' '), token},
        {"leading spaces stay", marker + "  " + token + QString(2046 - 32, ' '), "  " + token},
        {"first 19 characters are dropped whatever they are", QString(19, 'x') + "T1" + QString(10, ' '), "T1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TokenFromResourceText(c.resource), c.expected) << c.name;
}

TEST(OrderIdentity, BuiltinTokenWinsOverTheResource)
{
    const QString resource = MetaInformationResourceText();
    // The 19-character marker plus 2048 characters, the same layout the cases above use.
    ASSERT_EQ(resource.size(), 2067);
    EXPECT_TRUE(resource.startsWith("IDS_METAINFORMATION"));

    QString token = "stale";
    // An empty built-in token makes the resource the source and overwrites the old value.
    EXPECT_TRUE(LoadMetaInformation(token, QString()));
    EXPECT_EQ(token, TokenFromResourceText(resource));
    EXPECT_TRUE(LoadMetaInformation(token, "BUILTIN"));
    EXPECT_EQ(token, "BUILTIN");
}

TEST(OrderIdentity, MachineGuidIsUntouchedOrAGuid)
{
    QString id = "unchanged";
    if (!ReadMachineGuid(id))
        EXPECT_EQ(id, "unchanged");
    else
        EXPECT_EQ(id.size(), 36);
}
