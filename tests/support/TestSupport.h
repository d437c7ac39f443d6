// Shared helpers for the tests: source paths, polling with a deadline, and
// the reference server started as a real process on a free loopback port.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace dlm::test {

QString sourcePath(const QString& relative);   // below the repository root
QString binaryPath(const QString& relative);   // below the build tree

// Polls `condition` (processing Qt events in between) until it holds or the
// deadline passes; returns its last value.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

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
    std::unique_ptr<QProcess> m_process;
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
