/*
 * Runs the whole process. Main parses the command line and answers help, version and usage errors
 * before any QApplication exists. It then builds the application object, whose Run calls OnStart,
 * RunDialog and OnExit in that order. OnStart picks the language, takes the single-instance lock
 * for the order token, and starts the worker pool and the engine. RunDialog drives either the
 * window or the unattended policy around one COrderFlow. OnExit undoes these steps in turn and
 * uses m_info's final dialog state to decide whether working files are removed and self-removal
 * starts. m_exitCode is the value the process ends with, set by OnStart or through SetExitCode.
 */
#include "app/KZWApp.h"

#include "BuildSettings.h"
#include "app/CommandLine.h"
#include "app/PlatformChatter.h"
#include "app/SelfRemoval.h"
#include "app/SingleInstance.h"
#include "core/LanguageTable.h"
#include "core/OrderIdentity.h"
#include "core/PathHelpers.h"
#include "core/WorkerPool.h"
#include "engine/DownloadMetaInfo.h"
#include "platform/PowerEvents.h"
#include "platform/TerminationSignals.h"
#include "protocol/ServerAddress.h"
#include "run/DownloadTargets.h"
#include "run/OrderFlow.h"
#include "ui/MainWindow.h"
#include "ui/QtTranslations.h"
#include "ui/SkinSetup.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace dlm::app {

CKZWApp::CKZWApp(Options options) : m_options(std::move(options)) {}

CKZWApp::~CKZWApp() = default;

int CKZWApp::Main(int argc, char* argv[])
{
    QStringList arguments;
    // argv[0] is skipped; the parser expects only the real arguments.
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = ParseCommandLine(arguments);
    switch (line.action) {
    case CommandLine::Action::Help:
        std::fputs(qPrintable(UsageText()), stdout);
        return 0;
    case CommandLine::Action::Version:
        std::printf("%s\n", qPrintable(VersionTextOf(QString::fromLatin1(settings::ProgramVersion))));
        return 0;
    case CommandLine::Action::Error:
        std::fprintf(stderr, "downloadmanager: %s\n\n%s", qPrintable(line.error), qPrintable(UsageText()));
        // Exit code 2 marks a usage error; the message is followed by the full usage text.
        return 2;
    case CommandLine::Action::Run:
        break;
    }
    // The built-in address is held to the rule of --server as well.
    if (line.serverUrl.isEmpty()) {
        // Only checked when no --server was given, because a given address was already checked
        // while parsing.
        const QString problem = protocol::ServerAddressProblem(QString::fromUtf8(settings::ServerUrl));
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "downloadmanager: %s\n", qPrintable(problem));
            return 1;
        }
    }
    // An unattended run needs no display, and its output carries only its own lines.
    if (line.unattended && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the QApplication is built, so lines printed while its platform plugin
    // starts already pass through the filter.
    if (line.unattended)
        DropPlatformChatter();
    QApplication application(argc, argv);
    Options options;
    options.serverUrl = line.serverUrl;
    // Only an unattended run carries these options; in a normal run the optional stays empty, and
    // RunDialog shows the window.
    if (line.unattended)
        options.unattended = ui::UnattendedOptions{line.target, line.runInstaller, line.overwrite};
    options.arguments = arguments;
    // Declared after `application`, so it is destroyed first and its exit routine has run while
    // the QApplication still exists.
    CKZWApp app(std::move(options));
    return app.Run();
}

// OnExit runs even when OnStart returns false, so an exit code OnStart set, such as a hand-over,
// becomes the return value.
int CKZWApp::Run()
{
    if (OnStart())
        RunDialog();
    return OnExit();
}

QString CKZWApp::VersionTextOf(const QString& projectVersion)
{
    QStringList parts = projectVersion.split(QLatin1Char('.'));
    QStringList numbers;
    for (int i = 0; i < 4; ++i)
        numbers << QString::number(i < parts.size() ? parts[i].toInt() : 0);
    return numbers.join(QLatin1Char('.'));
}

// Only the first language counts: ["en-US", "de-DE"] gives false, ["de-AT"] gives true.
bool CKZWApp::IsGermanInterface(const QStringList& uiLanguages)
{
    return !uiLanguages.isEmpty() && QLocale(uiLanguages.first()).language() == QLocale::German;
}

// English is loaded in every case, and German after it when the first interface language is
// German; Options.uiLanguages, when set, is used instead of the system's languages.
void CKZWApp::ChooseLanguage()
{
    auto& table = core::CLanguageTable::instance();
    m_productLanguage = QStringLiteral("EN");
    table.LoadLanguage(core::LanguageEnglish);
    const QStringList languages = m_options.uiLanguages ? *m_options.uiLanguages : QLocale::system().uiLanguages();
    const bool german = IsGermanInterface(languages);
    if (german) {
        table.LoadLanguage(core::LanguageGerman);
        m_productLanguage = QStringLiteral("DE");
    }
    // Message boxes and the folder dialog speak the language of the table.
    if (!ui::InstallQtTranslations(german ? QLocale::German : QLocale::English))
        std::fprintf(stderr, "downloadmanager: Qt's German texts were not found; standard buttons stay English\n");
}

QString CKZWApp::LoadOrderToken()
{
    if (m_tokenSource)
        return m_tokenSource();
    QString token;
    core::LoadMetaInformation(token);
    return token;
}

bool CKZWApp::OnStart()
{
    // If the core application is not a QApplication, the cast yields null and the skin is skipped.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        ui::SetupSkin(*application);
    m_versionText = VersionTextOf(QString::fromLatin1(settings::ProgramVersion));
    ChooseLanguage();
    m_info.ProductLanguage = m_productLanguage;
    if (!m_options.serverUrl.isEmpty())
        m_info.SetBaseUrl(m_options.serverUrl);

    const QString token = LoadOrderToken();
    // With no token there is no lock and no socket, so several token-less processes may run side
    // by side.
    if (!token.isEmpty()) {
        m_instance = std::make_unique<CSingleInstance>(token);
        switch (m_instance->Start(m_options.arguments)) {
        case CSingleInstance::Outcome::First:
            // Arguments from a later instance reach only the window; an unattended run never sets
            // m_dialog, so it drops them.
            QObject::connect(m_instance.get(), &CSingleInstance::ArgumentsReceived, [this](const QStringList& arguments) {
                if (m_dialog)
                    m_dialog->OnSecondInstance(arguments);
            });
            break;
        case CSingleInstance::Outcome::HandedOver:
            // A script that started an unattended run must not take the
            // hand-over for a finished download.
            if (m_options.unattended) {
                std::fprintf(stderr, "downloadmanager: another instance is running this order; it got the arguments\n");
                m_exitCode = ui::ExitHandedOver;
            } else {
                m_exitCode = 0;
            }
            return false;
        case CSingleInstance::Outcome::Failed:
            std::fprintf(stderr, "downloadmanager: %s\n", qPrintable(m_instance->FailureReason()));
            m_exitCode = 1;
            return false;
        }
    }
    // Without a token no lock is needed: the window reports the missing order.

    m_pool = std::make_unique<core::WorkerPool>();
    // Made only after the instance question is settled, so a process that hands over never starts
    // threads or the engine.
    m_pool->Initialize(TaskPoolThreads);
    // The engine lives from here to the exit routine; nothing else makes one.
    m_engineStarted = engine::CreateEngine();
    return true;
}

void CKZWApp::RunDialog()
{
    if (m_options.unattended) {
        RunUnattended();
        return;
    }
    // Both live on this stack frame, so m_dialog is cleared before `dialog` goes away.
    run::COrderFlow flow(*this);
    ui::CKZWDlg dialog(*this, &flow);
    m_dialog = &dialog;
    m_powerEvents = std::make_unique<platform::CPowerEvents>();
    QObject::connect(m_powerEvents.get(), &platform::CPowerEvents::Suspending, &dialog, &ui::CKZWDlg::OnSuspend);
    QObject::connect(m_powerEvents.get(), &platform::CPowerEvents::Resumed, &dialog, &ui::CKZWDlg::OnResume);
    platform::CTerminationSignals termination;
    QObject::connect(&termination, &platform::CTerminationSignals::Received, &dialog, &ui::CKZWDlg::OnTerminationSignal);
    // Started once the window's loop runs, so its first box has a window to stand on.
    QTimer::singleShot(0, &flow, &run::COrderFlow::Start);
    dialog.exec();
    // Dropped while the dialog still exists, so no power signal arrives during its destruction.
    m_powerEvents.reset();
    m_dialog = nullptr;
}

void CKZWApp::RunUnattended()
{
    run::COrderFlow flow(*this);
    ui::CUnattendedRun policy(*this, flow, *m_options.unattended);
    m_powerEvents = std::make_unique<platform::CPowerEvents>();
    QObject::connect(m_powerEvents.get(), &platform::CPowerEvents::Suspending, &policy, &ui::CUnattendedRun::OnSuspend);
    QObject::connect(m_powerEvents.get(), &platform::CPowerEvents::Resumed, &policy, &ui::CUnattendedRun::OnResume);
    platform::CTerminationSignals termination;
    QObject::connect(&termination, &platform::CTerminationSignals::Received, &policy,
                     &ui::CUnattendedRun::OnTerminationSignal);
    QEventLoop loop;
    // Queued, so the loop quits only after the code that emitted Finished has returned.
    QObject::connect(&policy, &ui::CUnattendedRun::Finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(0, &flow, &run::COrderFlow::Start);
    loop.exec();
    m_powerEvents.reset();
}

// Makes the pool on first use if OnStart has not made it yet.
core::WorkerPool& CKZWApp::GetTaskPool()
{
    if (!m_pool)
        m_pool = std::make_unique<core::WorkerPool>();
    return *m_pool;
}

// The lock lets other threads add paths while this one reads the list; empty paths are ignored.
void CKZWApp::AddFileToDeleteList(const QString& path)
{
    std::lock_guard guard(m_deleteListLock);
    if (!path.isEmpty())
        m_deleteList << path;
}

QStringList CKZWApp::DeleteList() const
{
    // DeleteList is const, and the mutex is not mutable, hence the cast.
    std::lock_guard guard(const_cast<std::mutex&>(m_deleteListLock));
    return m_deleteList;
}

// With settingsFolder "/home/u/.dlm/", the path "/home/u/.dlm/order.dlm" passes, since cleanPath
// makes both sides "/home/u/.dlm". A link, a file in a subfolder, a relative path or any path
// containing "/../" is refused.
bool CKZWApp::IsDeletableSettingsFile(const QString& path, const QString& settingsFolder)
{
    const QFileInfo file(path);
    if (!file.isAbsolute() || !file.fileName().endsWith(QLatin1String(".dlm")) || file.isSymLink() || !file.isFile())
        return false;
    return QDir::cleanPath(file.absolutePath()) == QDir::cleanPath(settingsFolder) && !settingsFolder.isEmpty()
           && !path.contains(QLatin1String("/../"));
}

void CKZWApp::RemoveWorkingFiles()
{
    const QString target = m_settings.GetTargetPath();
    if (!target.isEmpty())
        run::RemoveResumeRecords(target);
    // Only the order's own settings file: the list may hold a path read
    // from a settings file, which must never steer a deletion elsewhere.
    const QString settingsFolder = protocol::CDownloaderStorage::DefaultSettingsDirectory();
    // DeleteList returns a copy taken under the lock, so the removals below run without holding
    // it.
    for (const QString& path : DeleteList()) {
        if (!QFileInfo::exists(path) || !IsDeletableSettingsFile(path, settingsFolder))
            continue;
        // At most five remove attempts, with a 10 ms pause after each failed one, about 50 ms at
        // worst per file.
        for (int attempt = 0; attempt < DeleteAttempts && !QFile::remove(path); ++attempt)
            QThread::msleep(10);
    }
    QDir().rmdir(settingsFolder);   // only when empty
}

int CKZWApp::OnExit()
{
    if (m_pool) {
        // Running tasks are cancelled first with a bounded wait, then the pool is shut down with a
        // longer one, so a stuck task delays the exit by a bounded time.
        m_pool->CancelAllTasks(PoolCancelWaitMs, true);
        m_pool->Shutdown(PoolShutdownWaitMs);
        // A log send still waiting on the pool holds a handle on it, so the
        // pool may go now.
        m_pool.reset();
    }
    // Only a run whose dialog ended in StateCompleted removes its working files and starts
    // self-removal.
    const bool completed = m_info.DialogState.load() == ui::StateCompleted;
    if (completed && m_engineStarted)
        RemoveWorkingFiles();
    if (m_engineStarted) {
        engine::DestroyEngine();
        m_engineStarted = false;
    }
    // Released only after the engine is gone, so a new instance for this order cannot start while
    // this one is still stopping.
    if (m_instance)
        m_instance->Release();
    if (completed) {
        const QString settingsFolder = protocol::CDownloaderStorage::DefaultSettingsDirectory();
        // The settings folder may already have been removed by RemoveWorkingFiles; the
        // self-removal is given its path anyway.
        if (m_selfRemoval)
            m_selfRemoval(settingsFolder);
        else
            StartSelfRemoval(settingsFolder);
    }
    return m_exitCode;
}

} // namespace dlm::app
