#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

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
        if (timer.elapsed() > deadline.count())
            return condition();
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

DemoServer::DemoServer(const QStringList& arguments)
    : m_process(std::make_unique<QProcess>())
{
    QStringList all{sourcePath("tools/demo-server/dlm-demo-server"), "--port", "0"};
    all += arguments;
    m_process->setProgram("/usr/bin/python3");
    m_process->setArguments(all);
    m_process->start();
    if (!m_process->waitForStarted(10000))
        return;
    QByteArray firstLine;
    QElapsedTimer timer;
    timer.start();
    while (!firstLine.contains('\n') && timer.elapsed() < 60000
           && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(100);
        firstLine += m_process->readAllStandardOutput();
    }
    const QString line = QString::fromUtf8(firstLine.left(firstLine.indexOf('\n'))).trimmed();
    if (line.startsWith("base="))
        m_base = line.mid(5);
}

DemoServer::~DemoServer()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
}

QString DemoServer::standardError() const
{
    // Takes in what the server wrote since the last event processing.
    m_process->waitForReadyRead(100);
    return QString::fromUtf8(m_process->readAllStandardError());
}

QByteArray DemoServer::get(const QString& path) const
{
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
    QProcess process;
    process.start(program, arguments);
    ProcessResult result;
    if (!process.waitForStarted(10000))
        return result;
    if (!process.waitForFinished(static_cast<int>(deadline.count()))) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace dlm::test
