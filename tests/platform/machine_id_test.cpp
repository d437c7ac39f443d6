/*
 * Checks that ReadMachineId takes the first candidate file holding a 32-hex-digit id, skipping
 * missing or malformed files, and returns it in lower case split 8-4-4-4-12 like a GUID. When no
 * candidate is usable, it returns no value.
 */
#include "platform/MachineId.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

TEST(MachineId, BecomesALowerCaseGuid)
{
    QTemporaryDir dir;
    auto write = [&](const char* name, const QByteArray& content) {
        // The EXPECT records a failed write without ending the test, so the path is still returned
        // and the later checks still run.
        EXPECT_TRUE(dlm::test::writeFile(dir.filePath(name), content));
        return dir.filePath(name);
    };
    // Mixed case on input, with a trailing newline, shows that case is folded and the line end
    // dropped: "0123456789ABCDEF…" comes back as "01234567-89ab-cdef-…".
    const QString good = write("good", "0123456789ABCDEF0123456789abcdef\n");
    const QString bad = write("bad", "not an id\n");
    EXPECT_EQ(dlm::platform::ReadMachineId({good}), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(dlm::platform::ReadMachineId({dir.filePath("missing"), bad, good}),
              "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_FALSE(dlm::platform::ReadMachineId({bad, dir.filePath("missing")}).has_value());
}
