// A whole run against a transaction server that speaks only https, its
// authority given by SSL_CERT_FILE, whose list names plain-http mirrors: the
// digests came over TLS, so the mirrors need not.
#include "tests/e2e/CraftedCatalog.h"
#include "tests/support/TestAuthority.h"

#include <gtest/gtest.h>

#include <QFileInfo>

using namespace dlm::test;

namespace {

TEST_F(CraftedRun, AnHttpsServerWithPlainMirrorsCompletesTheRun)
{
    TestAuthority authority;
    ASSERT_TRUE(authority.isValid()) << qPrintable(authority.error());
    Serve({TextFile(1, "Data.bin"), Archive(2, "Setup.zip", {Entry("readme.txt", "read me\n")}, "Setup")},
          QLatin1String(ProductName), authority.serverArguments() + QStringList{"--plain-mirrors"});
    ASSERT_TRUE(m_server->baseUrl().startsWith("https://")) << qPrintable(m_server->baseUrl());
    ScopedEnvironment trusted("SSL_CERT_FILE", authority.certificate());
    ASSERT_EQ(RunToEnd(), 0) << qPrintable(m_run.report());
    EXPECT_EQ(readFile(m_run.target() + "Data.bin"), QByteArray("plain data\n"));
    EXPECT_TRUE(QFileInfo(m_run.target() + "Setup/readme.txt").isFile());
}

} // namespace
