// transfer: one file through the transfer layer alone (no batch), for the
// transfer benchmark and the interruption tests. The held-back tail is put at
// its place, the file moved to its name and the digest printed.
#include "tools/dlmtool/Verb.h"

#include "BuildSettings.h"
#include "core/PathHelpers.h"
#include "engine/InetDownloadHttp.h"
#include "engine/Md5.h"
#include "engine/MetaFile.h"
#include "platform/LocalFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <chrono>
#include <mutex>
#include <thread>

namespace dlm::tool {
namespace {

// The transfer set needs a listener. This verb detects the end of the operation by polling
// GetState, so the event is ignored.
class NoListener : public engine::IInetDownloadListener {
public:
    void OnOperationEnded(engine::IINetDownloadOperation*) override {}
};

// Shared between the completion callback and the polling loop in transfer, always accessed under
// lock. The callback fills it; the loop reads it only after the operation reports
// OperationFinished.
struct Delivery {
    std::mutex lock;
    bool delivered = false;
    // The end of the file that the transfer layer hands back instead of writing. This verb writes
    // it at offset total size minus its length.
    QByteArray tail;
    QString digest;
};

// Downloads one URL into --dir and completes the held-back tail in the temporary file. It then
// moves the file to its name and prints the digest. Returns 0 on success, 2 when --md5 is given
// and differs, and 1 for every other failure.
int transfer(const QStringList& arguments)
{
    QString directory, url, pattern, expectedDigest;
    QStringList mirrors;
    int fileId = 1;
    bool decrypt = false;
    // Options may come in any order, except that --mirror needs the URL already seen. The first
    // bare argument is the URL, and any later bare argument is rejected.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (a == QLatin1String("--dir") && hasValue)
            directory = arguments[++i];
        else if (a == QLatin1String("--id") && hasValue)
            fileId = arguments[++i].toInt();
        else if (a == QLatin1String("--offset-pattern") && hasValue)
            pattern = arguments[++i];
        else if (a == QLatin1String("--md5") && hasValue)
            expectedDigest = arguments[++i];
        else if (a == QLatin1String("--decrypt"))
            decrypt = true;
        else if (a == QLatin1String("--mirror") && hasValue && !url.isEmpty())
            mirrors << arguments[++i];  // another source of the URL
        else if (a == QLatin1String("--mirror") && hasValue)
            return fail(QStringLiteral("transfer: --mirror %1 comes before the URL").arg(arguments[i + 1]));
        else if (url.isEmpty() && !a.startsWith(QLatin1String("--")))
            url = a;
        else
            return fail(QStringLiteral("transfer: unexpected argument %1").arg(a));
    }
    // toInt yields 0 for a non-number, so a malformed --id fails the positive check here too.
    if (directory.isEmpty() || url.isEmpty() || fileId <= 0)
        return fail(QStringLiteral("transfer needs --dir DIR, a positive --id and one URL"));
    const QString name = QFileInfo(QUrl(url).path()).fileName();
    if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String("."))
        return fail(QStringLiteral("transfer: the URL names no file"));
    if (!QDir().mkpath(directory))
        return fail(QStringLiteral("transfer: cannot create %1").arg(directory));
    // Absolute and ending in a separator, so that directory + name and the temporary file name
    // join without another separator.
    directory = core::WithTrailingSeparator(QDir(directory).absolutePath());

    engine::CMetaRecordStore records;
    NoListener listener;
    // Stays 1 on every error path inside the block that does not return early.
    int status = 1;
    {
        engine::CInetDownloadTransferSet transfers(&listener, &records);
        engine::SMetaRecord* record = records.GetOrCreate(directory, fileId);
        if (!record)
            return fail(QStringLiteral("transfer: %1 is not a resume record")
                            .arg(engine::MetaFilePath(directory, fileId)));
        // An existing temporary file named by the record is reused. Otherwise it is named from the
        // low 16 bits of the id in four hex digits, for example id 26 gives dwl001a.tmp.
        if (record->TemporaryPath().isEmpty() || !QFileInfo::exists(record->TemporaryPath()))
            record->SetTemporaryPath(directory
                                     + QStringLiteral("dwl%1.tmp").arg(fileId & 0xffff, 4, 16, QLatin1Char('0')));
        auto* operation = transfers.AddTransfer(url, fileId, directory, name);
        if (!operation)
            return fail(QStringLiteral("transfer: cannot start %1").arg(url));
        if (decrypt)
            operation->SetCodec(QString::fromLatin1(settings::CodecPassword),
                                QString::fromLatin1(settings::CodecIv));
        operation->SetOffsetPattern(pattern);
        operation->SetMirrors(mirrors);
        Delivery delivery;
        // The tail bytes and digest are copied under the lock so the main thread can use them
        // after the operation has finished.
        operation->SetCompletionCallback([&delivery](const QString&, int, const std::uint8_t* tail,
                                                     std::int64_t length, const QString& digest,
                                                     const engine::Md5State*) {
            std::lock_guard lock(delivery.lock);
            delivery.delivered = true;
            delivery.tail = QByteArray(reinterpret_cast<const char*>(tail), qsizetype(length));
            delivery.digest = digest;
        });
        if (!transfers.QueueTransfer(operation))
            return fail(QStringLiteral("transfer: cannot queue the transfer"));
        // Polls every 5 ms with no deadline, so the verb waits as long as the transfer runs.
        while (operation->GetState() != engine::OperationFinished)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int errorCode = operation->GetErrorCode();
        const std::int64_t total = operation->GetTotalSize();
        // Held for the rest of the block, so a late callback cannot change the delivery while it
        // is used.
        std::lock_guard lock(delivery.lock);
        // A transfer without an error code still counts as failed if the completion callback never
        // delivered its tail.
        if (errorCode != engine::OperationNoError || !delivery.delivered) {
            err() << "transfer ended with error code " << errorCode << '\n';
        } else {
            const QString temporary = record->TemporaryPath();
            auto file = platform::CLocalFile::Open(temporary, platform::CLocalFile::Mode::OpenExisting);
            // For example, with a total of 1000 bytes and a 16-byte tail, the tail is written at
            // offset 984.
            const std::int64_t at = total - delivery.tail.size();
            if (!file || file->WriteAt(at, delivery.tail.constData(), delivery.tail.size()) != delivery.tail.size()) {
                err() << "transfer: cannot complete " << temporary << '\n';
            } else {
                // Closes the temporary file before it is renamed.
                file.reset();
                const QString target = directory + name;
                // QFile::rename does not overwrite an existing file, so any old target is removed
                // first.
                QFile::remove(target);
                if (!QFile::rename(temporary, target)) {
                    err() << "transfer: cannot move the file to " << target << '\n';
                } else {
                    out() << delivery.digest << '\n';
                    record->Reset();
                    // With no --md5 the digest is only printed; a mismatch gives status 2.
                    status = expectedDigest.isEmpty() || engine::Md5TextEquals(expectedDigest, delivery.digest) ? 0 : 2;
                    if (status)
                        err() << "transfer: digest " << delivery.digest << " differs from " << expectedDigest << '\n';
                }
            }
        }
    }
    return status;
}

} // namespace

// Registers the verb with its usage text; every option except the URL is optional.
DLMTOOL_VERB("transfer", "--dir DIR [--id N] [--decrypt] [--offset-pattern P] [--md5 HEX] URL [--mirror URL]...", transfer);

} // namespace dlm::tool
