// The installers of a completed run: started as the system would open them,
// one after another, the next only once the one before it has ended.
#include "run/Installer.h"
#include "tests/support/TestSupport.h"
#include "ui/pages/InstallerSequence.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

using namespace dlm;
using dlm::test::readFile;
using dlm::test::waitUntil;
using dlm::test::writeFile;
using Kind = run::SInstallerStart::Kind;

namespace {

// Receives what the desktop's opener would be handed.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class InstallerSequence : public ::testing::Test {
protected:
    // A script without its run bit, as downloaded files are.
    QString Script(const QString& name, const QByteArray& body)
    {
        // Builds the path inside the temporary folder, so every script and the log it appends to
        // share one directory that each script finds through its own dirname.
        const QString path = m_folder.filePath(name);
        EXPECT_TRUE(writeFile(path, "#!/bin/sh\n" + body));
        // Leaves only owner read and write, so the script carries no execute permission when the
        // sequence is handed it.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }
    QString Log() const { return QString::fromUtf8(readFile(m_folder.filePath("log"))); }

    QTemporaryDir m_folder;
    ui::CInstallerSequence m_sequence;
    // The spies connect at construction, so every Done and CouldNotStart emission from the moment
    // the fixture exists is recorded.
    QSignalSpy m_done{&m_sequence, &ui::CInstallerSequence::Done};
    QSignalSpy m_failed{&m_sequence, &ui::CInstallerSequence::CouldNotStart};
};

TEST_F(InstallerSequence, TheNextStartsOnlyWhenTheOneBeforeHasEnded)
{
    // Logs its arguments, then polls every 0.02 s until a "go" file appears beside it; the folder
    // check also lets it end once the temporary directory is deleted at teardown, so a failed test
    // leaves no process waiting forever.
    const QString first = Script("first.sh", "echo \"first $*\" >> \"$(dirname \"$0\")/log\"\n"
                                             "while [ -d \"$(dirname \"$0\")\" ] && [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.02; done\n");
    const QString second = Script("second.sh", "echo \"second $*\" >> \"$(dirname \"$0\")/log\"\n");
    // The quoted part of the second argument string must reach the script without its quote marks,
    // as the expected log line "second --two and more" shows.
    m_sequence.Start({run::HowToStart(first, "--one"), run::HowToStart(second, "--two \"and more\"")});

    ASSERT_TRUE(waitUntil([&] { return Log() == "first --one\n"; })) << qPrintable(Log());
    // Waiting is reported while the first script is still running, before anything releases it.
    ASSERT_TRUE(waitUntil([&] { return m_sequence.IsWaiting(); }));
    // The first one still runs for as long as these events take.
    EXPECT_FALSE(waitUntil([&] { return !m_done.isEmpty() || Log() != "first --one\n"; }, std::chrono::milliseconds(300)));

    // Creating "go" ends the first script's loop; only after that may Done be emitted and the
    // second script write its line.
    ASSERT_TRUE(writeFile(m_folder.filePath("go"), ""));
    EXPECT_TRUE(waitUntil([&] { return !m_done.isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return Log() == "first --one\nsecond --two and more\n"; })) << qPrintable(Log());
    EXPECT_TRUE(m_failed.isEmpty());
}

TEST_F(InstallerSequence, OneThatCannotStartIsReportedAndStopsTheRest)
{
    const QString broken = m_folder.filePath("setup");
    // Given execute permission below, yet its content is not a runnable program, so starting it
    // has to fail.
    ASSERT_TRUE(writeFile(broken, "\x7f" "ELF not a program"));
    QFile::setPermissions(broken, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString after = Script("after.sh", "echo after >> \"$(dirname \"$0\")/log\"\n");
    m_sequence.Start({run::HowToStart(broken, {}), run::HowToStart(after, {})});

    // The failure carries the broken path as the signal's first argument; Done never fires, the
    // sequence is no longer waiting, and the second script never runs, so no log exists and Log()
    // reads empty.
    ASSERT_TRUE(waitUntil([&] { return !m_failed.isEmpty(); }));
    EXPECT_EQ(m_failed.first().first().toString(), broken);
    EXPECT_TRUE(m_done.isEmpty());
    EXPECT_FALSE(m_sequence.IsWaiting());
    EXPECT_EQ(Log(), QString());
}

TEST_F(InstallerSequence, ADocumentGoesToTheDesktopsOpenerAndTheNextFollows)
{
    OpenedUrls opened;
    // Routes file URLs given to QDesktopServices::openUrl to the local object instead of a real
    // application.
    QDesktopServices::setUrlHandler("file", &opened, "open");
    const QString document = m_folder.filePath("Setup.exe");
    ASSERT_TRUE(writeFile(document, "MZ"));
    const QString after = Script("after.sh", "echo after >> \"$(dirname \"$0\")/log\"\n");
    // The "--ignored" argument is expected not to travel with a document: only the bare file URL
    // reaches the handler.
    m_sequence.Start({run::HowToStart(document, "--ignored"), run::HowToStart(after, {})});

    EXPECT_TRUE(waitUntil([&] { return !m_done.isEmpty(); }));
    // Removed so that no later code sends file URLs to this local object, which is destroyed when
    // the test ends.
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(document)});
    EXPECT_TRUE(waitUntil([&] { return Log() == "after\n"; })) << qPrintable(Log());
}

} // namespace

#include "installer_sequence_test.moc"
