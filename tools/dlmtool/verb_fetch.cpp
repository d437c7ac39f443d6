// fetch: downloads files through the download engine into one batch, exactly
// as the download page does, and reports progress on standard error.
#include "tools/dlmtool/Verb.h"

#include "BuildSettings.h"
#include "core/Failure.h"
#include "core/PathHelpers.h"
#include "engine/DownloadInstructions.h"
#include "engine/DownloadMetaInfo.h"
#include "engine/Md5.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QUrl>

#include <vector>

namespace dlm::tool {
namespace {

struct FetchFile {
    int id = 0;
    QString url;
    QString name;
    QString expectedDigest;
    int handle = 0;
    int lastStatus = -100;
    int lastPercent = -1;
    qint64 lastLine = -1;
    bool ended = false;
    int status = 0;
};

struct FetchOptions {
    QString directory;
    bool decrypt = false;
    bool unzip = false;
    QString unzipFolder;
    QStringList digests;
    QStringList urls;
};

QString statusText(int status)
{
    switch (status) {
    case engine::StatusWaitingForExtraction: return QStringLiteral("waiting to unpack");
    case engine::StatusActive: return QStringLiteral("downloading");
    case engine::StatusExtracting: return QStringLiteral("unpacking");
    case engine::StatusConnecting: return QStringLiteral("connecting");
    case engine::StatusFinished: return QStringLiteral("finished");
    // Failures: the engine's reason follows these words.
    case engine::StatusRequestFailed: return QStringLiteral("request failed");
    case engine::StatusTransferBroken: return QStringLiteral("transfer broken");
    case engine::StatusDataRejected: return QStringLiteral("data rejected");
    case engine::StatusArchiveIncomplete: return QStringLiteral("archive incomplete");
    case engine::StatusExtractionFailed: return QStringLiteral("unpacking failed");
    case engine::StatusWriteFailed: return QStringLiteral("writing failed");
    case engine::StatusHeldBack: return QStringLiteral("held back");
    default: return QStringLiteral("status %1").arg(status);
    }
}

// The status in words; a failure's with the engine's reason, whose own
// first words are not said twice ("held back: setup.zip failed").
QString describe(const FetchFile& file, int status)
{
    const QString text = statusText(status);
    core::SFailure failure;
    if (!engine::GetDownloadFailure(file.handle, failure) || !failure.IsFailure())
        return text;
    if (failure.message.startsWith(text + QLatin1Char(':')))
        return failure.message;
    return text + QStringLiteral(": ") + failure.message;
}

bool isFinal(int status)
{
    return status == engine::StatusFinished || status >= engine::StatusRequestFailed;
}

// The last path segment of the URL, decoded and made a plain file name.
QString fileNameOf(const QString& url)
{
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    return core::SanitizeName(path.mid(path.lastIndexOf('/') + 1));
}

// The file id of a name: the same name gets the same id in every run, so a
// later run finds the resume record of an earlier one, and different files
// in one folder never share a record.
int fileIdOf(const QString& name)
{
    engine::Md5Context context;
    engine::Md5Init(context);
    const QByteArray bytes = name.toUtf8();
    engine::Md5Update(context, bytes.constData(), bytes.size());
    const QString digest = engine::Md5FinalText(context);
    return int(digest.left(8).toUInt(nullptr, 16) % 1000000u) + 1;
}

bool isPlainRelativeFolder(const QString& folder)
{
    if (folder.isEmpty() || folder.startsWith('/') || folder.contains('\\'))
        return false;
    for (const QString& part : folder.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return false;
    }
    return true;
}

int parseOptions(const QStringList& arguments, FetchOptions& options)
{
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--dir") && hasValue) {
            options.directory = arguments[++i];
        } else if (argument == QLatin1String("--decrypt")) {
            options.decrypt = true;
        } else if (argument == QLatin1String("--md5") && hasValue) {
            options.digests << arguments[++i];
        } else if (argument == QLatin1String("--unzip")) {
            options.unzip = true;
        } else if (argument == QLatin1String("--unzip-folder") && hasValue) {
            options.unzipFolder = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--"))) {
            return fail(QStringLiteral("unknown or incomplete option %1").arg(argument));
        } else {
            options.urls << argument;
        }
    }
    if (options.directory.isEmpty() || options.urls.isEmpty())
        return fail(QStringLiteral("fetch needs --dir DIR and at least one URL"));
    if (options.digests.size() > options.urls.size())
        return fail(QStringLiteral("more --md5 digests than URLs"));
    if (!options.unzipFolder.isEmpty() && !options.unzip)
        return fail(QStringLiteral("--unzip-folder needs --unzip"));
    if (!options.unzipFolder.isEmpty() && !isPlainRelativeFolder(options.unzipFolder))
        return fail(QStringLiteral("--unzip-folder must be a relative folder without '..'"));
    return 0;
}

QString instructionsFor(const FetchOptions& options, const QString& directory, const FetchFile& file)
{
    engine::SDownloadInstructions instructions;
    if (options.decrypt) {
        instructions.codecPassword = QString::fromLatin1(settings::CodecPassword);
        instructions.codecIV = QString::fromLatin1(settings::CodecIv);
    }
    instructions.fileHash = file.expectedDigest;
    if (options.unzip) {
        instructions.unzipFlag = 1;
        instructions.processingState = engine::ProcessingWaiting;
        if (!options.unzipFolder.isEmpty())
            instructions.unzipFolder = core::WithTrailingSeparator(directory + options.unzipFolder);
    }
    return engine::FormatDownloadInstructions(instructions);
}

// Reports a line when the status changes, or at most twice a second while
// the percent moves.
void report(FetchFile& file, int status, double percent, qint64 bytes, qint64 now)
{
    const int wholePercent = status == engine::StatusFinished ? 100 : int(percent);
    const bool changed = status != file.lastStatus;
    if (!changed && (wholePercent == file.lastPercent || now - file.lastLine < 500))
        return;
    file.lastStatus = status;
    file.lastPercent = wholePercent;
    file.lastLine = now;
    err() << "fetch: [" << file.id << "] " << file.name << ": " << describe(file, status) << ' ' << wholePercent
          << "% " << bytes << " bytes" << Qt::endl;
}

int fetch(const QStringList& arguments)
{
    FetchOptions options;
    if (const int code = parseOptions(arguments, options))
        return code;
    const QString directory = core::WithTrailingSeparator(QDir(options.directory).absolutePath());
    if (!QDir().mkpath(directory))
        return fail(QStringLiteral("cannot create %1").arg(directory));

    std::vector<FetchFile> files;
    for (int i = 0; i < options.urls.size(); ++i) {
        FetchFile file;
        file.url = options.urls[i];
        file.name = fileNameOf(file.url);
        file.id = fileIdOf(file.name);
        file.expectedDigest = i < options.digests.size() ? options.digests[i] : QString();
        if (file.name.isEmpty())
            return fail(QStringLiteral("no file name in %1").arg(file.url));
        for (const FetchFile& other : files) {
            if (other.name == file.name)
                return fail(QStringLiteral("two URLs name the file %1").arg(file.name));
            if (other.id == file.id)
                return fail(QStringLiteral("%1 and %2 share a file id; fetch them separately")
                                .arg(other.name, file.name));
        }
        files.push_back(file);
    }

    engine::CreateEngine();
    int failedStarts = 0;
    for (FetchFile& file : files) {
        int handle = 0;
        if (!engine::StartDownload(file.url, file.id, directory, file.name,
                                   instructionsFor(options, directory, file), handle)) {
            err() << "fetch: [" << file.id << "] " << file.name << ": " << engine::StartRefusalFailure(handle).message
                  << Qt::endl;
            file.ended = true;
            file.status = -1;
            ++failedStarts;
            continue;
        }
        file.handle = handle;
    }

    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool allEnded = true;
        for (FetchFile& file : files) {
            if (file.ended)
                continue;
            double percent = 0;
            std::int64_t bytes = 0;
            const int status = engine::GetDownloadStatus(file.handle, percent, bytes);
            report(file, status, percent, bytes, clock.elapsed());
            if (isFinal(status)) {
                file.ended = true;
                file.status = status;
            } else {
                allEnded = false;
            }
        }
        if (allEnded)
            break;
        QThread::msleep(25);
    }
    engine::DestroyEngine();

    int finished = 0;
    for (const FetchFile& file : files)
        finished += file.status == engine::StatusFinished ? 1 : 0;
    err() << "fetch: " << finished << " of " << files.size() << " files finished" << Qt::endl;
    return finished == int(files.size()) && failedStarts == 0 ? 0 : 1;
}

} // namespace

DLMTOOL_VERB("fetch", "--dir DIR [--decrypt] [--md5 HEX]... [--unzip [--unzip-folder SUB]] URL...", fetch);

} // namespace dlm::tool
