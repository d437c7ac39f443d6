// Shared helpers for the tests: source paths, polling with a deadline, and
// the reference server started as a real process on a free loopback port.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <sys/types.h>

class QTemporaryFile;

namespace dlm::test {

QString sourcePath(const QString& relative);   // below the repository root
QString binaryPath(const QString& relative);   // below the build tree

// Polls `condition` (processing Qt events in between) until it holds or the
// deadline passes; returns its last value.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A program started with posix_spawn, its output going to files, ended and
// reaped by its owner. Not QProcess: it starts its child with a clone that
// shares the test's memory, and ThreadSanitizer's fork handling in that child
// then spoils the test's own state (locks the test holds go unseen, races
// that are none are reported, new threads are refused).
class ChildProcess {
public:
    ChildProcess(const QString& program, const QStringList& arguments);
    ~ChildProcess();  // kills it if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    bool running();
    // Its exit code once it has ended within `deadline`; -1 when it was
    // ended by a signal or still runs.
    int waitForExit(std::chrono::milliseconds deadline);
    void terminate();                    // SIGTERM
    void kill();                         // SIGKILL, then reaped
    // What it wrote so far.
    QByteArray standardOutput() const;
    QByteArray standardError() const;

private:
    bool reap(int options);

    pid_t m_pid = -1;
    int m_status = -1;
    std::unique_ptr<QTemporaryFile> m_out;
    std::unique_ptr<QTemporaryFile> m_err;
};

// The reference server in tools/demo-server, running until destroyed.
class DemoServer {
public:
    // `arguments` are extra options, e.g. {"--fault", "http404:setup.zip"}.
    explicit DemoServer(const QStringList& arguments = {});
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    bool isRunning() const { return !m_base.isEmpty(); }
    QString baseUrl() const { return m_base; }  // "http://127.0.0.1:PORT/"
    QString standardError() const;
    // The body of a GET below the base address (by curl); empty on failure.
    QByteArray get(const QString& path) const;
    // With --tls-probe: the probe's address, then the protocols each TLS
    // client hello offered, one line each.
    QStringList tlsProbe() const;

private:
    std::unique_ptr<ChildProcess> m_process;
    QString m_base;
};

// A whole file's bytes; empty when it cannot be read.
QByteArray readFile(const QString& path);
// True when the file was created or truncated and every byte written.
bool writeFile(const QString& path, const QByteArray& bytes);
// `size` bytes from a generator seeded with `seed`: the same bytes every run.
QByteArray randomBytes(qsizetype size, quint32 seed);

// Runs a program to completion; returns its exit code (-1 when it did not finish).
struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ProcessResult runProcess(const QString& program, const QStringList& arguments,
                         std::chrono::milliseconds deadline = std::chrono::seconds(120));

} // namespace dlm::test
