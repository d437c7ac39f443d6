/*
 * Checks that SanitizeName keeps printable characters, non-ASCII included, and drops colons,
 * slashes, control characters and the spaces around the name, so a dots-only name becomes empty.
 * It also checks that the directory helpers create every missing level, fail below a file or on an
 * empty path, and normalise a trailing separator.
 */
#include "core/PathHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace dlm::core;

TEST(PathHelpers, SanitizeName)
{
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {"", ""},
        {"My.Product 1,5", "My.Product 1,5"},
        {"My.Product: 1,5", "MyProduct 15"},
        {"ab+c/de=", "ab+cde="},          // base64 with a slash loses only the slash
        {"ab+cde==", "ab+cde=="},
        {"  spaced\tname  ", "spacedname"},  // the tab is not printable
        {QStringLiteral("Gr\u00f6\u00dfe \u20ac"), QStringLiteral("Gr\u00f6\u00dfe \u20ac")},
        {"..", ""},                        // never a way out of a folder
        {".", ""},
        {" ... ", ""},
        {"../../etc", "etc"},
        {"a\nb\x01" "c", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SanitizeName(c.input), c.expected) << c.input.toStdString();
}

TEST(PathHelpers, DirectoriesAndFiles)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    // A trailing separator makes the last part a directory to create.
    EXPECT_TRUE(CreateDirectoryPath(root + "/a/b/c/"));
    EXPECT_TRUE(DirectoryExists(root + "/a/b/c"));

    // Without a trailing separator, the last part is taken as a file name and only its parent
    // folders are made.
    EXPECT_TRUE(CreateDirectoryPath(root + "/x/y/file.dlm"));
    EXPECT_TRUE(DirectoryExists(root + "/x/y"));
    EXPECT_FALSE(QFile::exists(root + "/x/y/file.dlm")) << "the last part is a file name";

    QFile file(root + "/plain");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(DirectoryExists(file.fileName()));
    EXPECT_FALSE(DirectoryExists(QString()));
    EXPECT_FALSE(CreateDirectoryPath(root + "/plain/sub/")) << "cannot create below a file";

    // Repeated trailing separators collapse to one, and the root alone stays as it is.
    EXPECT_EQ(WithTrailingSeparator("/opt/x"), "/opt/x/");
    EXPECT_EQ(WithTrailingSeparator("/opt/x//"), "/opt/x/");
    EXPECT_EQ(WithTrailingSeparator("/"), "/");
}
