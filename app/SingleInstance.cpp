/*
 * Keeps one process per order token. The token's hash names both a lock file and a local socket in
 * the runtime folder. The first process takes the lock and listens on the socket. A later process
 * sends its arguments there and treats the acknowledgement byte that comes back as the hand-over.
 * A message is a four-byte little-endian length followed by UTF-16LE code units, with each
 * argument ending in a zero unit. EncodeArguments and DecodeArguments build and check that format,
 * and Read collects it piece by piece on the receiving side.
 */
#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QtEndian>

namespace dlm::app {

namespace {
// The single byte a listener sends back once it has received and decoded a message.
constexpr char Acknowledgement = '\x01';
constexpr int HeaderBytes = 4;
// A client that connects and then stalls is dropped after this long.
constexpr int ClientTimeoutMs = 3000;
} // namespace

// A given token always gives the same key in every process. The key keeps the first 32 hex digits
// of the SHA-256 digest, which are 128 bits.
QString CSingleInstance::InstanceKey(const QString& orderToken)
{
    const QByteArray digest = QCryptographicHash::hash(orderToken.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("ZumiDownloadManager_") + QString::fromLatin1(digest.left(32));
}

namespace {
// The path in `folder`, or nothing without a folder: never a path relative
// to wherever the program was started.
QString InFolder(const QString& folder, const QString& name)
{
    return folder.isEmpty() ? QString() : folder + name;
}
} // namespace

// The lock path and the socket path differ only by ".lock", and both are empty when no runtime
// folder was found.
CSingleInstance::CSingleInstance(const QString& orderToken, QObject* parent)
    : QObject(parent),
      m_folder(platform::CInstanceLock::RuntimeFolder(&m_folderProblem)),
      m_lockPath(InFolder(m_folder, InstanceKey(orderToken) + QStringLiteral(".lock"))),
      m_socketPath(InFolder(m_folder, InstanceKey(orderToken))),
      m_lock(m_lockPath)
{
}

CSingleInstance::~CSingleInstance() { Release(); }

// ["-x"] gives the payload 2D 00 78 00 00 00 behind the header 06 00 00 00. An empty list gives
// the header alone, with length 0.
QByteArray CSingleInstance::EncodeArguments(const QStringList& arguments)
{
    QByteArray payload;
    for (const QString& argument : arguments) {
        for (const QChar c : argument) {
            const char16_t unit = qToLittleEndian(c.unicode());
            payload.append(reinterpret_cast<const char*>(&unit), 2);
        }
        payload.append(2, '\0');
    }
    QByteArray message(HeaderBytes, Qt::Uninitialized);
    qToLittleEndian<quint32>(quint32(payload.size()), message.data());
    return message + payload;
}

// A message is refused if its length is odd, over MaxMessageBytes, or different from the bytes
// that follow the header. For example, header 06 00 00 00 followed by 2D 00 78 00 00 00 decodes to
// ["-x"].
std::optional<QStringList> CSingleInstance::DecodeArguments(const QByteArray& message)
{
    if (message.size() < HeaderBytes)
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(message.constData());
    if (length % 2 != 0 || length > quint32(MaxMessageBytes) || quint32(message.size() - HeaderBytes) != length)
        return std::nullopt;
    QStringList arguments;
    QString current;
    for (quint32 i = 0; i < length; i += 2) {
        const char16_t unit = qFromLittleEndian<char16_t>(message.constData() + HeaderBytes + i);
        if (unit == 0) {
            arguments << current;
            current.clear();
        } else {
            current.append(QChar(unit));
        }
    }
    if (!current.isEmpty())
        return std::nullopt;   // every argument ends with a zero
    return arguments;
}

// LastAttemptFailed tells an error apart from a lock another process holds. Only a held lock leads
// to a hand-over attempt. Each try waits up to 1000 ms for the holder and is repeated every 100 ms
// until retryMs has passed.
CSingleInstance::Outcome CSingleInstance::Start(const QStringList& arguments, int retryMs)
{
    m_failure.clear();
    if (m_folder.isEmpty()) {
        m_failure = m_folderProblem;
        return Outcome::Failed;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        if (m_lock.TryLock()) {
            Listen();
            return Outcome::First;
        }
        if (m_lock.LastAttemptFailed()) {
            m_failure = QStringLiteral("cannot take the instance lock %1").arg(m_lockPath);
            return Outcome::Failed;
        }
        switch (TryHandOver(arguments, 1000)) {
        case HandOver::Taken:
            return Outcome::HandedOver;
        case HandOver::ForeignListener:
            m_failure = QStringLiteral("the instance socket %1 is held by another user").arg(m_socketPath);
            return Outcome::Failed;
        case HandOver::NoAnswer:
            break;
        }
        if (elapsed.elapsed() >= retryMs) {
            m_failure = QStringLiteral("another instance holds this order but does not answer");
            return Outcome::Failed;
        }
        QThread::msleep(100);
    }
}

// Connecting and writing may each take up to waitMs, and the acknowledgement is awaited up to
// twice that long, polled every 100 ms. The wait stops early once the listener has disconnected.
CSingleInstance::HandOver CSingleInstance::TryHandOver(const QStringList& arguments, int waitMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(waitMs))
        return HandOver::NoAnswer;
    // The arguments may name a server and a target folder: they go to no one
    // but this user's own instance.
    if (!platform::PeerIsSameUser(socket.socketDescriptor())) {
        socket.abort();
        return HandOver::ForeignListener;
    }
    socket.write(EncodeArguments(arguments));
    if (!socket.waitForBytesWritten(waitMs))
        return HandOver::NoAnswer;
    QByteArray answer;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!answer.contains(Acknowledgement) && elapsed.elapsed() < waitMs * 2) {
        if (!socket.waitForReadyRead(100) && socket.state() != QLocalSocket::ConnectedState)
            break;
        answer += socket.readAll();
    }
    // Takes any bytes that arrived together with the disconnect.
    answer += socket.readAll();
    return answer.contains(Acknowledgement) ? HandOver::Taken : HandOver::NoAnswer;
}

// Even if listening fails, only a warning is written; the lock stays taken, and Start still
// reports First.
void CSingleInstance::Listen()
{
    // The lock is ours, so a socket file left here belongs to an instance
    // that died; it must not stop this one from listening.
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    // UserAccessOption limits the socket file to this user; each connection's peer is checked
    // again in Accept.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &CSingleInstance::Accept);
    if (!m_server->listen(m_socketPath))
        qWarning("instance: cannot listen on %s: %s", qPrintable(m_socketPath), qPrintable(m_server->errorString()));
}

void CSingleInstance::Accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!platform::PeerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The timer has the socket as its context, so it is cancelled if the socket is deleted
        // first.
        QTimer::singleShot(ClientTimeoutMs, socket, [socket] { socket->abort(); });
        // Bytes that arrived before readyRead was connected would otherwise wait for the next
        // signal.
        if (socket->bytesAvailable() > 0)
            Read(socket);
    }
}

void CSingleInstance::Read(QLocalSocket* socket)
{
    // Partial reads build up in the socket's "buffer" property until the whole message is there.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    if (buffer.size() > MaxMessageBytes + HeaderBytes) {
        socket->abort();
        return;
    }
    socket->setProperty("buffer", buffer);
    if (buffer.size() < HeaderBytes)
        return;
    const quint32 length = qFromLittleEndian<quint32>(buffer.constData());
    if (length > quint32(MaxMessageBytes)) {
        socket->abort();
        return;
    }
    // The header is complete but the payload is not yet; wait for the next readyRead.
    if (quint32(buffer.size() - HeaderBytes) < length)
        return;
    // Bytes after the declared length are not decoded.
    const auto arguments = DecodeArguments(buffer.left(HeaderBytes + int(length)));
    if (!arguments) {
        socket->abort();
        return;
    }
    socket->setProperty("buffer", QByteArray());
    emit ArgumentsReceived(*arguments);
    // Sent only after ArgumentsReceived is emitted, so a sender that sees Taken knows its
    // arguments reached this instance.
    socket->write(&Acknowledgement, 1);
    socket->flush();
    socket->disconnectFromServer();
}

// Called by OnExit and by the destructor; the server part runs only the first time, because
// m_server is reset.
void CSingleInstance::Release()
{
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    m_lock.Unlock();
}

} // namespace dlm::app
