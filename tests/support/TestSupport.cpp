/*
 * Process and file helpers for the tests. ChildProcess starts a program with posix_spawnp, sends
 * its output to two temporary files and reaps it with waitpid. Once reaped, m_pid is -1, so later
 * reap, kill and terminate calls do nothing. runProcess wraps ChildProcess for a run to completion
 * with a deadline. DemoServer starts the reference server as a ChildProcess and learns its address
 * from the first output line. waitUntil polls while letting Qt deliver queued events.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QThread>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Children get the test's current environment, so variables set with qputenv or ScopedEnvironment
// reach them.
extern char** environ;

namespace dlm::test {

QString sourcePath(const QString& relative)
{
    return QStringLiteral(DLM_SOURCE_DIR "/") + relative;
}

QString binaryPath(const QString& relative)
{
    return QStringLiteral(DLM_BINARY_DIR "/") + relative;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // After the deadline the condition is checked once more, so a state reached during the
        // last sleep still counts.
        if (timer.elapsed() > deadline.count())
            return condition();
        // Runs queued events for up to 10 ms, so that signals from other threads reach their
        // slots.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments)
    : m_out(std::make_unique<QTemporaryFile>())
    , m_err(std::make_unique<QTemporaryFile>())
{
    // If either file fails to open, m_pid stays -1 and started() is false.
    if (!m_out->open() || !m_err->open())
        return;
    // texts keeps the byte arrays alive, so the pointers in argv stay valid until the spawn.
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so the child can never block waiting for input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, m_out->handle(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, m_err->handle(), STDERR_FILENO);
    pid_t pid = -1;
    // If the spawn fails, m_pid stays -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    kill();
}

// Returns false only while a WNOHANG wait finds the child still running. m_status becomes the exit
// code of a normal exit and -1 otherwise, and clearing m_pid makes every later call return true at
// once.
bool ChildProcess::reap(int options)
{
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t done = -1;
    do {
        done = ::waitpid(m_pid, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return false;
    m_status = done == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return true;
}

bool ChildProcess::running()
{
    return !reap(WNOHANG);
}

// Polls every 5 ms. It returns -1 both when the deadline passes and when a signal ended the child.
int ChildProcess::waitForExit(std::chrono::milliseconds deadline)
{
    QElapsedTimer timer;
    timer.start();
    while (running()) {
        if (timer.elapsed() > deadline.count())
            return -1;
        QThread::msleep(5);
    }
    return m_status;
}

void ChildProcess::terminate()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGTERM);
}

void ChildProcess::kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // The blocking reap right after SIGKILL leaves no zombie behind.
        reap(0);
    }
}

// Reads the file again on each call, so it returns everything written so far.
QByteArray ChildProcess::standardOutput() const
{
    return readFile(m_out->fileName());
}

QByteArray ChildProcess::standardError() const
{
    return readFile(m_err->fileName());
}

DemoServer::DemoServer(const QStringList& arguments)
{
    // Port 0 lets the server choose a free port, which it reports on its first line as "base="
    // followed by the address.
    QStringList all{sourcePath("tools/demo-server/dlm-demo-server"), "--port", "0"};
    all += arguments;
    m_process = std::make_unique<ChildProcess>("/usr/bin/python3", all);
    QByteArray firstLine;
    QElapsedTimer timer;
    timer.start();
    // Polls stdout every 10 ms for up to 60 s and stops early if the server exits. Without a line,
    // m_base stays empty and isRunning() is false.
    while (!firstLine.contains('\n') && timer.elapsed() < 60000 && m_process->running()) {
        QThread::msleep(10);
        firstLine = m_process->standardOutput();
    }
    const QString line = QString::fromUtf8(firstLine.left(firstLine.indexOf('\n'))).trimmed();
    if (line.startsWith("base="))
        m_base = line.mid(5);
}

DemoServer::~DemoServer()
{
    // SIGTERM first, so that the server closes its database cleanly.
    m_process->terminate();
    // A -1 here can also mean the server was already reaped; kill() then finds m_pid at -1 and
    // does nothing.
    if (m_process->waitForExit(std::chrono::seconds(5)) < 0)
        m_process->kill();
}

QString DemoServer::standardError() const
{
    return QString::fromUtf8(m_process->standardError());
}

QByteArray DemoServer::get(const QString& path) const
{
    // -s silences progress and -f makes HTTP error replies exit non-zero, so both give an empty
    // result.
    const ProcessResult result = runProcess("/usr/bin/curl", {"-sf", m_base + path}, std::chrono::seconds(20));
    return result.exitCode == 0 ? result.out : QByteArray();
}

QStringList DemoServer::tlsProbe() const
{
    return QString::fromUtf8(get("tls-probe")).split('\n', Qt::SkipEmptyParts);
}

ProcessResult runProcess(const QString& program, const QStringList& arguments,
                         std::chrono::milliseconds deadline)
{
    ChildProcess process(program, arguments);
    ProcessResult result;
    if (!process.started())
        return result;
    result.exitCode = process.waitForExit(deadline);
    // The child is still running past the deadline, so it is killed and its output discarded.
    if (process.running()) {
        process.kill();
        result.exitCode = -1;
        return result;
    }
    result.out = process.standardOutput();
    result.err = process.standardError();
    return result;
}

} // namespace dlm::test
