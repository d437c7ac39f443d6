// The installer at the end of a whole run: the right file, started as the
// system would open it, with its parameters as the server gave them.
#include "tests/e2e/CraftedCatalog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>

using namespace dlm::test;

namespace {

struct InstallerCase {
    const char* name;
    QJsonObject file;
    const char* folder;   // where the installer writes installed.txt
};

void PrintTo(const InstallerCase& c, std::ostream* out) { *out << c.name; }

const char* const WrongProgram = "#!/bin/sh\ntouch \"$HOME/wrong-program-ran\"\n";

class Installers : public CraftedRun, public ::testing::WithParamInterface<InstallerCase> {};

TEST_P(Installers, StartWithTheirParametersAsTheSystemWouldOpenThem)
{
    Serve({GetParam().file});
    ASSERT_EQ(RunToEnd({"--run-installer"}), 0) << qPrintable(m_run.report());
    const QString installed = m_run.target() + QLatin1String(GetParam().folder) + "installed.txt";
    ASSERT_TRUE(waitUntil([&] { return !readFile(installed).isEmpty(); })) << qPrintable(m_run.report());
    // One argument per line: the quoted words stay one argument.
    EXPECT_EQ(readFile(installed), "--welcome\ntwo words\n");
    EXPECT_FALSE(QFileInfo::exists(home() + "/wrong-program-ran"));
}

const QString Parameters = QStringLiteral("--welcome \"two words\"");

INSTANTIATE_TEST_SUITE_P(
    Files, Installers,
    ::testing::Values(
        // Downloaded files carry no run bit.
        InstallerCase{"AScriptDownloadedAsItIs", Installer(TextFile(1, "install.sh", InstallerScript), Parameters), ""},
        // Archives made on other systems carry no Unix modes.
        InstallerCase{"AScriptFromAnArchiveWithoutModes",
                      Installer(Archive(1, "Setup.zip", {Entry("setup.sh", InstallerScript, 0644),
                                                         Entry("README.txt", "read me")}, "Setup"), Parameters),
                      "Setup/"},
        // "setup" wins over programs that sort before it.
        InstallerCase{"SetupAmongOtherPrograms",
                      Installer(Archive(1, "Tools.zip", {Entry("another.sh", WrongProgram, 0755),
                                                         Entry("setup.sh", InstallerScript, 0755),
                                                         Entry("helper", WrongProgram, 0755)}), Parameters),
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CraftedRun, AnInstallerThatCannotBeStartedEndsWithItsOwnCode)
{
    Serve({Installer(Archive(1, "Setup.zip", {Entry("setup", "\x7f" "ELF not a program", 0755)}, "Setup"))});
    EXPECT_EQ(RunToEnd({"--run-installer"}), 5) << qPrintable(m_run.report());
    EXPECT_TRUE(m_run.err().contains("Error running installation file")) << qPrintable(m_run.report());
}

} // namespace
