// One run of the program, unattended, with its own settings, runtime and
// home folders, as the whole-run tests start it.
#pragma once

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace dlm::test {

// One program run with its own settings, runtime and home folders.
class ProgramRun {
public:
    explicit ProgramRun(const QString& root) : m_root(root)
    {
        for (const char* sub : {"data", "runtime", "home"})
            QDir(root).mkpath(QLatin1String(sub));
        QFile::setPermissions(root + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // The folder given on the command line, and the one the files go to (the
    // product's folder is added to it, as for a person).
    QString chosen() const { return m_root + "/target/"; }
    QString target() const { return chosen() + m_productFolder + "/"; }
    void setProductFolder(const QString& folder) { m_productFolder = folder; }
    QString settingsFolder() const { return m_root + "/data/DownloadManager/"; }
    QString program() const { return m_root + "/downloadmanager"; }
    QString cleanupHelper() const { return settingsFolder() + "KZW_CleanUp"; }

    // The program with its window, as a customer starts it (on the offscreen platform).
    void startWindowed(const QString& server)
    {
        m_windowed = true;
        start(server);
    }

    void start(const QString& server, const QStringList& extra = {}, const QString& wrapper = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", m_root + "/data");
        env.insert("XDG_RUNTIME_DIR", m_root + "/runtime");
        env.insert("HOME", m_root + "/home");
        env.insert("LANGUAGE", "en");
        env.insert("LC_ALL", "C.UTF-8");
        env.remove("QT_QPA_PLATFORM");   // the program picks offscreen itself
        if (m_windowed)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
        QStringList arguments = {"--server", server};
        if (!m_windowed)
            arguments += QStringList{"--unattended", "--target", chosen()};
        arguments += extra;
        // A completed run removes the program: each run has its own copy.
        const QString copy = program();
        if (!QFileInfo::exists(copy)) {
            ASSERT_TRUE(QFile::copy(binaryPath("downloadmanager"), copy));
        }
        if (wrapper.isEmpty()) {
            m_process.start(copy, arguments);
        } else {
            // A shell only to set limits; the program's arguments pass through untouched.
            m_process.start("/bin/bash", QStringList{"-c", wrapper + "; exec \"$@\"", "run", copy} + arguments);
        }
        ASSERT_TRUE(m_process.waitForStarted(10000));
    }

    // The exit code; -1 when the program did not end in time or crashed.
    int finish(std::chrono::seconds deadline = std::chrono::seconds(180))
    {
        const bool ended = m_process.waitForFinished(int(std::chrono::milliseconds(deadline).count()));
        collect();
        if (!ended) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return -1;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

    void collect()
    {
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        m_err += QString::fromUtf8(m_process.readAllStandardError());
    }
    const QString& out() const { return m_out; }
    const QString& err() const { return m_err; }
    QString report() { collect(); return "stdout:\n" + m_out.right(3000) + "\nstderr:\n" + m_err.right(3000); }

private:
    QString m_root;
    QString m_productFolder = QStringLiteral("Demo Studio 2025");
    bool m_windowed = false;
    QProcess m_process;
    QString m_out, m_err;
};

} // namespace dlm::test
