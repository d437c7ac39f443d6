// A clean per-test world for the application: its own data, runtime, cache,
// home and desktop folders, and a helper that runs the application object with a
// scenario inside its modal window.
#pragma once

#include "app/KZWApp.h"
#include "tests/support/TestSupport.h"
#include "ui/MainWindow.h"
#include "ui/kit/ButtonThemeImage.h"
#include "ui/pages/PageProductinfo.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace dlm::test {

class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        for (const char* folder : {"data", "runtime", "home", "config", "cache"})
            QDir(m_root.path()).mkpath(QLatin1String(folder));
        QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_DATA_HOME", path("data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", path("runtime").toUtf8());
        qputenv("XDG_CONFIG_HOME", path("config").toUtf8());
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        qputenv("HOME", path("home").toUtf8());
    }

    QString path(const QString& relative) const { return m_root.filePath(relative); }
    QString settingsFolder() const { return path("data") + QStringLiteral("/DownloadManager/"); }
    // Environment for a program started by the test, sharing these folders.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"})
            env.insert(QLatin1String(name), qEnvironmentVariable(name));
        return env;
    }

    // Start routine, the window with `scenario` running inside its modal
    // loop (the window is closed afterwards if the scenario left it open),
    // then the exit routine. Returns the exit code.
    static int RunApp(app::CKZWApp& application, const std::function<void(ui::CKZWDlg&)>& scenario,
                      const std::function<void()>& beforeExit = {})
    {
        if (!application.OnStart())
            return application.OnExit();
        QTimer::singleShot(0, [&] {
            ui::CKZWDlg* dialog = application.dialog();
            if (!dialog)
                return;
            scenario(*dialog);
            if (dialog->isVisible())
                dialog->reject();
        });
        application.RunDialog();
        if (beforeExit)
            beforeExit();
        return application.OnExit();
    }

    // Next was pressed: the flow's questions about the folder are answered
    // (the boxes do not wait in a loop of their own) and Next is back.
    static bool ChoiceAnswered(ui::CPageProductinfo& page)
    {
        return waitUntil([&] { return page.nextButton()->isEnabled(); });
    }

    static app::CKZWApp::Options OptionsFor(const QString& server, const QStringList& languages = {"en-US"})
    {
        app::CKZWApp::Options options;
        options.serverUrl = server;
        options.uiLanguages = languages;
        return options;
    }

private:
    QTemporaryDir m_root;
};

} // namespace dlm::test
