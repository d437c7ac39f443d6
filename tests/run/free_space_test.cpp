// The room a download needs before it starts: what is still to come plus
// what the archives unpack to, and what already lies in the folder.
#include "protocol/DownloadFile.h"
#include "tests/support/TestSupport.h"
#include "run/FreeSpace.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using dlm::run::SFileSpace;

TEST(FreeSpace, NeededIsWhatIsLeftToDownloadPlusWhatArchivesUnpackTo)
{
    constexpr std::int64_t GiB = 1LL << 30;
    // Each SFileSpace gives the size, the bytes already present, whether the file unpacks, and the
    // unpacked size or -1 when unknown. Need is size minus present, never below 0, plus for an
    // archive its unpacked size, or its own size again when that is unknown. For example, 5 GiB
    // with 1 GiB present that unpacks gives 4 + 5 GiB, and a plain 3 GiB file adds 3 GiB.
    struct Case {
        const char* name;
        std::vector<SFileSpace> files;
        std::int64_t needed;
    } cases[] = {
        {"nothing", {}, 0},
        {"one plain file", {{1000, 0, false, -1}}, 1000},
        {"half of it there", {{1000, 400, false, -1}}, 600},
        {"all of it there", {{1000, 1000, false, -1}}, 0},
        {"more there than it has", {{1000, 5000, false, -1}}, 0},
        {"an archive of unknown content counts twice", {{1000, 0, true, -1}}, 2000},
        {"an archive whose content is known", {{1000, 0, true, 3500}}, 4500},
        {"a downloaded archive still unpacks", {{1000, 1000, true, -1}}, 1000},
        {"sizes beyond 32 bits", {{5 * GiB, GiB, true, -1}, {3 * GiB, 0, false, -1}}, 4 * GiB + 5 * GiB + 3 * GiB},
        {"a negative size from a broken list counts nothing", {{-7, 0, true, -1}}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dlm::run::SpaceNeeded(c.files), c.needed) << c.name;
}

TEST(FreeSpace, OnlyARegularFileOfAtMostItsSizeCountsAsPresent)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    dlm::protocol::CDownloadInstructions list;
    // Appends a list entry with just a name, a size and the unpack flag; FileSpaces reads nothing
    // else here.
    const auto add = [&](const QString& name, std::int64_t size, bool unpack) {
        auto file = std::make_unique<dlm::protocol::CDownloadFile>();
        file->Name = name;
        file->FileSize = size;
        file->Unpack = unpack;
        list.Files.Add(std::move(file));
    };
    add("partial.bin", 100, false);
    add("too-big.bin", 10, false);
    add("linked.bin", 100, false);
    add("missing.zip", 50, true);
    ASSERT_TRUE(dlm::test::writeFile(folder.filePath("partial.bin"), QByteArray(40, 'x')));
    ASSERT_TRUE(dlm::test::writeFile(folder.filePath("too-big.bin"), QByteArray(20, 'x')));
    ASSERT_TRUE(dlm::test::writeFile(folder.filePath("elsewhere"), QByteArray(100, 'x')));
    // linked.bin is a symbolic link to a full 100-byte file, so only its target has the right
    // size.
    ASSERT_TRUE(QFile::link(folder.filePath("elsewhere"), folder.filePath("linked.bin")));

    // One entry per list file, in list order, with present taken from the file of that name in the
    // folder.
    const auto spaces = dlm::run::FileSpaces(list, folder.path() + "/");
    ASSERT_EQ(spaces.size(), 4u);
    EXPECT_EQ(spaces[0].present, 40);
    EXPECT_EQ(spaces[1].present, 0) << "not the file of the list";
    EXPECT_EQ(spaces[2].present, 0) << "a link is not the download";
    EXPECT_TRUE(spaces[3].unpack);
    // 100-40 for partial, 10 because the 20-byte file is ignored, 100 for the link, and 50+50 for
    // the missing archive.
    EXPECT_EQ(dlm::run::SpaceNeeded(spaces), 60 + 10 + 100 + 100);
    EXPECT_GT(dlm::run::FreeSpace(folder.path()), 0);
    // A folder that does not exist gives -1 instead of a size.
    EXPECT_EQ(dlm::run::FreeSpace(folder.filePath("no/such/folder")), -1);
}
