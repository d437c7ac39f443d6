/*
 * Checks how an order token and a machine id are read. TokenFromResourceText takes the resource
 * text that follows its leading marker. LoadMetaInformation uses the resource only when the
 * built-in token is empty. ReadMachineId tries candidate files in order and returns the first
 * valid id as a lower-case GUID. The tables and temporary files keep the tests off the real
 * system, except the last ReadMachineGuid call, which is checked only for its result's shape.
 */
#include "app/OrderIdentity.h"

#include "platform/MachineId.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace dlm::app;

TEST(OrderIdentity, TokenFromResourceText)
{
    // The marker is 19 characters long, and the last case shows that the first 19 characters are
    // dropped by position, whether or not they match the marker.
    const QString marker = QStringLiteral("IDS_METAINFORMATION");
    const QString token = QStringLiteral("QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB");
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
    // Trailing padding is stripped but leading spaces are kept, and an all-space body yields an
    // empty string. For example, marker + "  " + token + 2014 spaces gives "  " + token.
    for (const auto& c : cases)
        EXPECT_EQ(TokenFromResourceText(c.resource), c.expected) << c.name;
}

TEST(OrderIdentity, BuiltinTokenWinsOverTheResource)
{
    const QString resource = MetaInformationResourceText();
    // 2067 is the 19-character marker plus a 2048-character body, the same size the padded cases
    // above use.
    ASSERT_EQ(resource.size(), 2067);
    EXPECT_TRUE(resource.startsWith("IDS_METAINFORMATION"));

    QString token = "stale";
    // An empty built-in token makes the resource the source, so "stale" is replaced by whatever
    // the resource holds.
    EXPECT_TRUE(LoadMetaInformation(token, QString()));
    EXPECT_EQ(token, TokenFromResourceText(resource));
    EXPECT_TRUE(LoadMetaInformation(token, "BUILTIN"));
    EXPECT_EQ(token, "BUILTIN");
}

TEST(OrderIdentity, MachineIdBecomesALowerCaseGuid)
{
    QTemporaryDir dir;
    auto write = [&](const char* name, const QByteArray& content) {
        EXPECT_TRUE(dlm::test::writeFile(dir.filePath(name), content));
        return dir.filePath(name);
    };
    const QString good = write("good", "0123456789ABCDEF0123456789abcdef\n");
    const QString bad = write("bad", "not an id\n");
    // The 32 hex digits, mixed in case, come back in lower case as 8-4-4-4-12 groups.
    EXPECT_EQ(dlm::platform::ReadMachineId({good}), "01234567-89ab-cdef-0123-456789abcdef");
    // The missing file and the file that holds no id are skipped, so the good file, third in the
    // list, still gives the result.
    EXPECT_EQ(dlm::platform::ReadMachineId({dir.filePath("missing"), bad, good}),
              "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_FALSE(dlm::platform::ReadMachineId({bad, dir.filePath("missing")}).has_value());

    // On failure ReadMachineGuid must leave its argument untouched; on success it must give 36
    // characters, which is 32 hex digits and 4 hyphens.
    QString id = "unchanged";
    if (!ReadMachineGuid(id))
        EXPECT_EQ(id, "unchanged");
    else
        EXPECT_EQ(id.size(), 36);
}
