// The application object: start-up (language, order token, one instance per
// order, the shared task pool and the download engine), the main window run
// modally, and the exit routine that stops everything with bounded waits and,
// after a completed run, removes the working files and starts the
// self-removal.
#pragma once

#include "protocol/DownloaderStorage.h"
#include "protocol/DownloaderInfo.h"
#include "ui/Application.h"
#include "ui/Unattended.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace dlm::core {
class WorkerPool;
}
namespace dlm::ui {
class CKZWDlg;
}
namespace dlm::platform {
class CPowerEvents;
}

namespace dlm::app {

class CSingleInstance;

class CKZWApp final : public ui::IApplication {
public:
    static constexpr int TaskPoolThreads = 4;
    static constexpr std::uint32_t PoolShutdownWaitMs = 5000;
    static constexpr std::uint32_t PoolCancelWaitMs = 1000;
    static constexpr int DeleteAttempts = 5;

    struct Options {
        QString serverUrl;                        // empty: the built-in address
        QStringList arguments;                    // handed to a running instance
        std::optional<QStringList> uiLanguages;   // empty: the system's
        std::optional<ui::UnattendedOptions> unattended;
    };

    explicit CKZWApp(Options options = {});
    ~CKZWApp() override;
    CKZWApp(const CKZWApp&) = delete;
    CKZWApp& operator=(const CKZWApp&) = delete;

    // The process: command line, application, Run. Returns the exit code.
    static int Main(int argc, char* argv[]);

    // Start routine, the main window, exit routine; the exit code.
    int Run();
    // The start routine up to the main window; false when the process must
    // end at once (another instance took over, or none could be reached).
    bool OnStart();
    // Runs the main window modally, or the unattended policy without one.
    void RunDialog();
    // The exit routine; the exit code.
    int OnExit();

    // The window while it runs, else null.
    ui::CKZWDlg* dialog() const { return m_dialog; }
    QStringList DeleteList() const;
    // Replaces where the order token comes from (the program file otherwise).
    void SetOrderTokenSource(std::function<QString()> source) { m_tokenSource = std::move(source); }
    // Replaces the self-removal of a completed run (StartSelfRemoval otherwise).
    void SetSelfRemoval(std::function<bool(const QString& settingsDirectory)> start) { m_selfRemoval = std::move(start); }

    // "1.2.3" -> "1.2.3.0": four numbers, missing ones 0.
    static QString VersionTextOf(const QString& projectVersion);
    // True when the first of the user's interface languages is German.
    static bool IsGermanInterface(const QStringList& uiLanguages);
    // True when `path` may be removed by the exit routine: a regular file
    // ending in ".dlm" directly inside `settingsFolder`.
    static bool IsDeletableSettingsFile(const QString& path, const QString& settingsFolder);

    // ui::IApplication
    protocol::CDownloaderInfo& DownloaderInfo() override { return m_info; }
    protocol::CDownloaderStorage& Settings() override { return m_settings; }
    core::WorkerPool& GetTaskPool() override;
    QString VersionText() const override { return m_versionText; }
    QString ProductLanguage() const override { return m_productLanguage; }
    QString LoadOrderToken() override;
    void AddFileToDeleteList(const QString& path) override;
    void SetExitCode(int code) override { m_exitCode = code; }

private:
    void ChooseLanguage();
    void RunUnattended();
    void RemoveWorkingFiles();

    Options m_options;
    std::unique_ptr<core::WorkerPool> m_pool;
    QString m_versionText = QStringLiteral("0.0.0.0");
    QString m_productLanguage = QStringLiteral("EN");
    protocol::CDownloaderInfo m_info;
    protocol::CDownloaderStorage m_settings;
    std::mutex m_deleteListLock;
    QStringList m_deleteList;
    std::unique_ptr<CSingleInstance> m_instance;
    std::unique_ptr<platform::CPowerEvents> m_powerEvents;
    std::function<QString()> m_tokenSource;
    std::function<bool(const QString&)> m_selfRemoval;
    bool m_engineStarted = false;
    ui::CKZWDlg* m_dialog = nullptr;
    int m_exitCode = 0;
};

} // namespace dlm::app
