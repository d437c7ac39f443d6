// One instance per order token. The first start takes the instance lock and
// listens on a local socket; a later start with the same token sends its
// arguments there and ends, and the first instance brings its window to the
// front. Lock and socket are named after a digest of the token, so any
// token (up to 2,048 characters, any characters) gives a short, valid name.
#pragma once

#include "platform/InstanceLock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace dlm::app {

class CSingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        First,        // this process holds the lock and listens
        HandedOver,   // the running instance took the arguments
        Failed,       // no lock and no running instance answered in time,
                      // or no private runtime folder (FailureReason says which)
    };
    static constexpr int HandOverRetryMs = 5000;
    // Bytes a hand-over may carry; longer ones are dropped.
    static constexpr int MaxMessageBytes = 256 * 1024;

    explicit CSingleInstance(const QString& orderToken, QObject* parent = nullptr);
    ~CSingleInstance() override;

    // Takes the lock, or hands `arguments` to the instance holding it. When
    // neither works at once (the other instance is still starting, or just
    // ended) both are retried for up to `retryMs`.
    Outcome Start(const QStringList& arguments, int retryMs = HandOverRetryMs);
    // Stops listening and frees the lock.
    void Release();
    // Why the last Start failed, in words.
    QString FailureReason() const { return m_failure; }

    // "ZumiDownloadManager_" and 32 hexadecimal digits of the token's SHA-256.
    static QString InstanceKey(const QString& orderToken);
    QString lockPath() const { return m_lockPath; }
    QString socketPath() const { return m_socketPath; }

    // The wire form of a hand-over: a 32-bit little-endian length, then the
    // arguments as UTF-16LE, each followed by a zero.
    static QByteArray EncodeArguments(const QStringList& arguments);
    // Null when `payload` is not a complete message.
    static std::optional<QStringList> DecodeArguments(const QByteArray& message);

signals:
    void ArgumentsReceived(const QStringList& arguments);

private:
    enum class HandOver { Taken, NoAnswer, ForeignListener };
    HandOver TryHandOver(const QStringList& arguments, int waitMs);
    void Listen();
    void Accept();
    void Read(QLocalSocket* socket);

    QString m_folderProblem;  // filled while m_folder is made, so declared first
    QString m_folder;         // empty when no private runtime folder could be had
    QString m_lockPath;
    QString m_socketPath;
    QString m_failure;
    platform::CInstanceLock m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace dlm::app
