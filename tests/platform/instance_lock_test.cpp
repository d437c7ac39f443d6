// Where the instance lock and socket live: only in a folder of this user that
// no one else may enter, never in a shared one. "Another user" is uid 65534
// (nobody), which only root can give a file to.
#include "platform/InstanceLock.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace {

using dlm::platform::CInstanceLock;

// Used as both owner and group in lchown below.
constexpr uid_t OtherUser = 65534;

// Each test gets a fresh temporary root, with XDG_RUNTIME_DIR unset and XDG_CACHE_HOME pointed at
// root/cache. The fallback folder is therefore made inside the temporary root, and TearDown
// restores both variables.
class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Records whether each variable was set at all, not just its value, so TearDown can tell
        // unset from empty and restore exactly.
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
            m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        // Cleared so that a case setting nothing sees no runtime folder at all.
        qunsetenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(QDir().mkpath(cache()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache()));
    }

    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

public:
    // Public: the case tables' preparations call them.
    QString path(const QString& relative) const { return m_root.filePath(relative); }
    QString cache() const { return path("cache"); }
    // Ends in a slash like the paths RuntimeFolder returns. Callers use chopped(1) to name the
    // entry itself, which may be a link or a file.
    QString fallback() const { return cache() + "/DownloadManager-runtime/"; }

    // A folder with exactly `mode` (mkdir alone would apply the umask).
    QString folder(const QString& relative, mode_t mode) const
    {
        const QString made = path(relative);
        EXPECT_TRUE(QDir().mkpath(made));
        EXPECT_EQ(chmod(QFile::encodeName(made).constData(), mode), 0);
        return made;
    }

    // lstat reports a link itself rather than its target. The 07777 mask keeps permission, setuid,
    // setgid and sticky bits and drops the file type.
    static mode_t modeOf(const QString& path)
    {
        struct stat status {};
        EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
        return status.st_mode & 07777;
    }

    // lchown changes a link itself rather than its target. It returns false without root, which
    // the test uses to skip.
    static bool giveToOtherUser(const QString& path)
    {
        return lchown(QFile::encodeName(path).constData(), OtherUser, OtherUser) == 0;
    }

private:
    QTemporaryDir m_root;
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

TEST_F(RuntimeFolder, TheRuntimeFolderOnlyWhenItIsPrivateElseOneMadeInTheCache)
{
    struct Case {
        const char* name;
        // The value of XDG_RUNTIME_DIR it prepares; none leaves it unset.
        std::function<std::optional<QString>(RuntimeFolder&)> prepare;
        bool usesIt;
    };
    // Only a real folder of mode 0700 is used, with or without a trailing slash. Group or other
    // bits, a link even to a private folder, a file, a missing or relative path, empty, or unset
    // all lead to the fallback.
    const Case cases[] = {
        {"private", [](RuntimeFolder& f) { return f.folder("run-private", 0700); }, true},
        {"trailing slash", [](RuntimeFolder& f) { return f.folder("run-slash", 0700) + "/"; }, true},
        {"open to all", [](RuntimeFolder& f) { return f.folder("run-open", 0777); }, false},
        {"sticky and open to all", [](RuntimeFolder& f) { return f.folder("run-sticky", 01777); }, false},
        {"group may read", [](RuntimeFolder& f) { return f.folder("run-group", 0750); }, false},
        {"others may enter", [](RuntimeFolder& f) { return f.folder("run-enter", 0701); }, false},
        {"a link to a private folder",
         [](RuntimeFolder& f) {
             const QString link = f.path("run-link");
             EXPECT_TRUE(QFile::link(f.folder("run-target", 0700), link));
             return link;
         },
         false},
        {"a link with a trailing slash",
         [](RuntimeFolder& f) {
             const QString link = f.path("run-link-slash");
             EXPECT_TRUE(QFile::link(f.folder("run-target-slash", 0700), link));
             return link + "/";
         },
         false},
        {"a file",
         [](RuntimeFolder& f) {
             EXPECT_TRUE(dlm::test::writeFile(f.path("run-file"), "x"));
             return f.path("run-file");
         },
         false},
        {"missing", [](RuntimeFolder& f) { return f.path("run-missing"); }, false},
        {"relative", [](RuntimeFolder& f) { return QDir::current().relativeFilePath(f.folder("run-relative", 0700)); }, false},
        {"empty", [](RuntimeFolder&) { return QString(); }, false},
        {"unset", [](RuntimeFolder&) { return std::nullopt; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case prepares under its own name in the shared root, so earlier cases leave nothing
        // that a later one reads. The exception is the fallback folder, which is made once and
        // then reused.
        const std::optional<QString> runtime = c.prepare(*this);
        if (runtime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*runtime));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        QString reason;
        const QString folder = CInstanceLock::RuntimeFolder(&reason);
        if (c.usesIt) {
            // cleanPath drops a trailing slash and one is appended, so "run-slash/" and
            // "run-private" both compare as the path with exactly one slash.
            EXPECT_EQ(folder, QDir::cleanPath(*runtime) + "/");
        } else {
            EXPECT_EQ(folder, fallback()) << reason.toStdString();
            // The fallback must stay mode 0700 each time it is made or reused.
            EXPECT_EQ(modeOf(fallback()), mode_t(0700));
        }
        // Falling back is not a failure, so reason stays empty. Only a refusal fills it.
        EXPECT_TRUE(reason.isEmpty());
    }
}

TEST_F(RuntimeFolder, AFallbackThatIsNotPrivateIsRefusedNeverUsedNorRepaired)
{
    struct Case {
        const char* name;
        std::function<void(RuntimeFolder&)> plant;
    };
    const Case cases[] = {
        {"a planted link to a private folder",
         [](RuntimeFolder& f) { EXPECT_TRUE(QFile::link(f.folder("elsewhere", 0700), f.fallback().chopped(1))); }},
        {"a folder open to all",
         [](RuntimeFolder& f) { EXPECT_EQ(chmod(QFile::encodeName(f.folder("cache/DownloadManager-runtime", 0700)).constData(), 0777), 0); }},
        {"a folder the group may read",
         [](RuntimeFolder& f) { f.folder("cache/DownloadManager-runtime", 0750); }},
        {"a file", [](RuntimeFolder& f) { EXPECT_TRUE(dlm::test::writeFile(f.fallback().chopped(1), "x")); }},
    };
    // Even a runtime folder open to all is not used instead.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder("run-open", 0777)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(*this);
        // Taken after planting, so the checks below show that RuntimeFolder neither replaced nor
        // re-permissioned the bad entry.
        const QFileInfo before(fallback().chopped(1));
        QString reason;
        EXPECT_EQ(CInstanceLock::RuntimeFolder(&reason), QString());
        EXPECT_TRUE(reason.contains("DownloadManager-runtime")) << reason.toStdString();
        const QFileInfo after(fallback().chopped(1));
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(after.permissions(), before.permissions());
        // remove handles a planted link or file, and removeRecursively handles a folder. This
        // clears the way for the next case.
        ASSERT_TRUE(QFile::remove(fallback().chopped(1)) || QDir(fallback()).removeRecursively());
    }
    // No cache folder can be made: under a file.
    ASSERT_TRUE(dlm::test::writeFile(path("not-a-folder"), "x"));
    // The cache lies beneath a regular file, so no folder can be created there and the call fails
    // with a reason.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path("not-a-folder/cache")));
    QString reason;
    EXPECT_EQ(CInstanceLock::RuntimeFolder(&reason), QString());
    EXPECT_FALSE(reason.isEmpty());
}

TEST_F(RuntimeFolder, FoldersOfAnotherUserAreNotUsed)
{
    const QString runtime = folder("run-other", 0700);
    if (!giveToOtherUser(runtime))
        GTEST_SKIP() << "cannot give a folder to uid " << OtherUser << " (needs root)";
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // Mode 0700 is not enough: a runtime folder owned by another user falls back.
    EXPECT_EQ(CInstanceLock::RuntimeFolder(), fallback());

    // A fallback folder planted by another user, private to them.
    ASSERT_TRUE(QDir(fallback()).removeRecursively());
    folder("cache/DownloadManager-runtime", 0700);
    // A fallback owned by another user is refused rather than used.
    ASSERT_TRUE(giveToOtherUser(fallback()));
    QString reason;
    EXPECT_EQ(CInstanceLock::RuntimeFolder(&reason), QString());
    EXPECT_FALSE(reason.isEmpty());
}

TEST(PrivateFolder, OnlyAFolderItselfOfThisUserClosedToOthers)
{
    QTemporaryDir root;
    const QString own = root.filePath("own");
    ASSERT_TRUE(QDir().mkpath(own));
    // chmod after mkpath because mkpath applies the umask, which could leave the folder at another
    // mode.
    ASSERT_EQ(chmod(QFile::encodeName(own).constData(), 0700), 0);
    EXPECT_TRUE(dlm::platform::IsPrivateFolder(own));
    ASSERT_TRUE(QFile::link(own, root.filePath("link")));
    // A link to a private folder is refused even though its target qualifies.
    EXPECT_FALSE(dlm::platform::IsPrivateFolder(root.filePath("link")));
    EXPECT_FALSE(dlm::platform::IsPrivateFolder(root.filePath("missing")));
    EXPECT_FALSE(dlm::platform::IsPrivateFolder(QString()));
}

} // namespace
