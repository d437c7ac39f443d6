// Crafted catalogs served by the reference server, and a program run of
// its own against them: a product is a list of files written as JSON for
// tests/e2e/make_catalog.py.
#pragma once

#include "tests/e2e/ProgramRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace dlm::test {

inline constexpr char ProductName[] = "Crafted Tool";

inline const char* const InstallerScript = "#!/bin/sh\ncd \"$(dirname \"$0\")\" || exit 1\n"
                                    "printf '%s\\n' \"$@\" > installed.txt\n";
inline const char* const PlantedScript = "#!/bin/sh\ntouch \"$HOME/planted-program-ran\"\n";

inline QJsonObject TextFile(int id, const QString& name, const QString& text = QStringLiteral("plain data\n"))
{
    return {{"id", id}, {"name", name}, {"text", text}};
}

inline QJsonObject Entry(const QString& name, const QString& text, int mode = 0644)
{
    return {{"name", name}, {"text", text}, {"mode", mode}};
}

inline QJsonObject Archive(int id, const QString& name, const QJsonArray& entries, const QString& subFolder = {})
{
    QJsonObject file{{"id", id}, {"name", name}, {"zip", entries}, {"unpack", true}};
    if (!subFolder.isEmpty())
        file.insert("subfolder", subFolder);
    return file;
}

inline QJsonObject Installer(QJsonObject archive, const QString& parameters = QStringLiteral("--welcome"))
{
    archive.insert("runfile", true);
    archive.insert("runparameters", parameters);
    return archive;
}

// A catalog folder made from `files`, served by the reference server, and a
// program run of its own.
class CraftedRun : public ::testing::Test {
protected:
    // `serverArguments` are further options of the reference server.
    void Serve(const QJsonArray& files, const QString& productName = QLatin1String(ProductName),
               const QStringList& serverArguments = {})
    {
        // The product and its files, as the catalog writer reads them.
        const QString product = m_root.filePath("product.json");
        ASSERT_TRUE(writeFile(product, QJsonDocument(QJsonObject{{"name", productName}, {"files", files}}).toJson()));
        const ProcessResult made = runProcess("/usr/bin/python3", {sourcePath("tests/e2e/make_catalog.py"),
                                                                   m_root.filePath("catalog"), product});
        ASSERT_EQ(made.exitCode, 0) << made.err.constData();
        m_server = std::make_unique<DemoServer>(QStringList{"--quiet", "--catalog", m_root.filePath("catalog")}
                                                + serverArguments);
        ASSERT_TRUE(m_server->isRunning());
        m_run.setProductFolder(QLatin1String(ProductName));
    }
    int RunToEnd(const QStringList& extra = {})
    {
        m_run.start(m_server->baseUrl(), extra);
        return m_run.finish(std::chrono::seconds(120));
    }
    QString home() const { return m_root.filePath("run/home"); }

    QTemporaryDir m_root;
    ProgramRun m_run{m_root.filePath("run")};
    std::unique_ptr<DemoServer> m_server;
};

} // namespace dlm::test
