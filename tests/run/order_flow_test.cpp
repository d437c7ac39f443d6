// The order's flow driven without any window, as the unattended policy
// drives it: its questions come as typed requests, the answers go back by
// Reply, and what it asks depends on the server and the chosen folder.
#include "core/LanguageTable.h"
#include "core/WorkerPool.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/DownloaderStorage.h"
#include "protocol/Product.h"
#include "run/OrderFlow.h"
#include "run/OrderHost.h"
#include "tests/run/FakeOrderHost.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <memory>

using namespace dlm;
using dlm::test::waitUntil;
using Kind = run::SQuestion::Kind;

namespace {

// The order the reference server knows.
constexpr char DemoOrder[] = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB";

class OrderFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(core::CLanguageTable::instance().LoadLanguage(core::LanguageEnglish));
        // The flow keeps the order's settings file below the data folder.
        qputenv("XDG_DATA_HOME", m_root.filePath("data").toUtf8());
        QObject::connect(&m_flow, &run::COrderFlow::Asked, [this](const run::SQuestion& q) { m_asked << q; });
    }

    // The last question, which must be of `kind`; answered with `answer`.
    void Answer(Kind kind, run::Answer answer)
    {
        ASSERT_FALSE(m_asked.isEmpty());
        const run::SQuestion question = m_asked.last();
        ASSERT_EQ(question.kind, kind) << question.key.toStdString();
        EXPECT_TRUE(m_flow.IsAsking());
        m_flow.Reply(question.id, answer);
        // An answer counts once.
        m_flow.Reply(question.id, answer);
    }

    QTemporaryDir m_root;
    test::FakeOrderHost m_host{QString::fromLatin1(DemoOrder), 2};
    run::COrderFlow m_flow{m_host};
    QList<run::SQuestion> m_asked;
};

} // namespace

TEST_F(OrderFlow, AFolderThatHoldsListedFilesOrLacksRoomIsAskedAboutBeforeItIsStored)
{
    m_host.info.Product = std::make_unique<protocol::CProduct>();
    m_host.info.Product->Name = QStringLiteral("Tools");
    m_host.info.FileList = std::make_unique<protocol::CDownloadInstructions>();
    auto file = std::make_unique<protocol::CDownloadFile>();
    file->Id = 1;
    file->Name = QStringLiteral("setup.bin");
    file->FileSize = 5000;
    m_host.info.FileList->Files.Add(std::move(file));
    const QString chosen = m_root.filePath("chosen") + QLatin1Char('/');
    const QString product = chosen + QStringLiteral("Tools/");
    ASSERT_TRUE(QDir().mkpath(product));
    ASSERT_TRUE(test::writeFile(product + QStringLiteral("SETUP.BIN"), "x"));
    std::int64_t free = 10;
    m_flow.SetFreeSpaceProbe([&](const QString&) { return free; });
    QStringList chosenTargets;
    QList<bool> notChosen;   // per time: whether the customer wants to browse
    QObject::connect(&m_flow, &run::COrderFlow::TargetChosen, [&](const QString& d) { chosenTargets << d; });
    QObject::connect(&m_flow, &run::COrderFlow::TargetNotChosen, [&](bool browse) { notChosen << browse; });

    // Files the download would replace: No stays.
    m_flow.ChooseTarget(chosen);
    Answer(Kind::FoundInstallation, run::Answer::No);
    EXPECT_EQ(m_asked.last().arguments, QStringList{QDir::toNativeSeparators(product)});
    EXPECT_EQ(notChosen, QList<bool>{false});

    // Yes goes on to the room, which is too little: No chooses another folder.
    m_flow.ChooseTarget(chosen);
    Answer(Kind::FoundInstallation, run::Answer::Yes);
    Answer(Kind::NotEnoughSpace, run::Answer::No);
    EXPECT_TRUE(m_asked.last().Text().contains(QDir::toNativeSeparators(product))) << m_asked.last().Text().toStdString();
    EXPECT_EQ(notChosen, (QList<bool>{false, true}));
    EXPECT_TRUE(chosenTargets.isEmpty());
    EXPECT_TRUE(m_host.settings.GetTargetPath().isEmpty());

    // Room enough: the folder is stored without a question about room.
    free = 1 << 20;
    m_flow.ChooseTarget(chosen);
    Answer(Kind::FoundInstallation, run::Answer::Yes);
    EXPECT_FALSE(m_flow.IsAsking());
    EXPECT_EQ(m_asked.size(), 4);
    EXPECT_EQ(chosenTargets, QStringList{product});
    EXPECT_EQ(m_host.settings.GetTargetPath(), product);
}

TEST_F(OrderFlow, AStartThatCannotReachTheServerSaysWhyAndRetryAsksAgain)
{
    m_host.info.SetBaseUrl(QStringLiteral("http://127.0.0.1:9/"));
    bool ended = false;
    QObject::connect(&m_flow, &run::COrderFlow::Ended, [&] { ended = true; });
    m_flow.Start();
    ASSERT_TRUE(waitUntil([&] { return m_asked.size() == 1; }));
    EXPECT_EQ(m_asked.last().key, QStringLiteral("T_MsgBox_ErrorInitialization"));
    EXPECT_TRUE(m_asked.last().reason.startsWith("the server could not be reached: Failed to connect to 127.0.0.1 port 9"))
        << m_asked.last().reason.toStdString();
    EXPECT_EQ(m_host.info.DialogState.load(), run::StateInitializing);

    Answer(Kind::StartFailed, run::Answer::Retry);
    ASSERT_TRUE(waitUntil([&] { return m_asked.size() == 2; }));
    EXPECT_NE(m_asked[1].id, m_asked[0].id);
    Answer(Kind::StartFailed, run::Answer::Close);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(m_flow.IsStopped());
}

TEST_F(OrderFlow, TheDemoOrderReachesItsListAndOffersTheFolderChoice)
{
    test::DemoServer server;
    ASSERT_TRUE(server.isRunning());
    m_host.info.SetBaseUrl(server.baseUrl());
    int productKnown = 0;
    QList<bool> ready;
    QObject::connect(&m_flow, &run::COrderFlow::ProductKnown, [&] { ++productKnown; });
    QObject::connect(&m_flow, &run::COrderFlow::ListReady, [&](bool resume) { ready << resume; });
    m_flow.Start();
    ASSERT_TRUE(waitUntil([&] { return !ready.isEmpty() || !m_asked.isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(m_asked.isEmpty()) << m_asked.first().Text().toStdString();
    EXPECT_EQ(productKnown, 1);
    EXPECT_EQ(ready, QList<bool>{false});   // no earlier download to resume
    EXPECT_EQ(m_host.info.DialogState.load(), run::StatePagesInCharge);
    ASSERT_TRUE(m_host.info.FileList);
    EXPECT_GT(m_host.info.FileList->Files.GetSize(), 0);
}
