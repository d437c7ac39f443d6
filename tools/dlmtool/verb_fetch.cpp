// fetch: downloads files through the download run into one batch, exactly
// as the download page does (the same run object), and reports progress on
// standard error.
#include "tools/dlmtool/Verb.h"

#include "core/PathHelpers.h"
#include "engine/DownloadMetaInfo.h"
#include "engine/Md5.h"
#include "protocol/DownloadFile.h"
#include "run/DownloadRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <vector>

namespace dlm::tool {
namespace {

// How often the run follows the files: a tool shows each step as it comes.
constexpr int TickMs = 25;

// What was last reported of a file.
struct Reported {
    int status = -100;
    int percent = -1;
    qint64 line = -1;
};

// A file to fetch: where its name comes from, and its other sources.
struct FetchSource {
    QString url;
    QStringList mirrors;
};

struct FetchOptions {
    QString directory;
    bool decrypt = false;
    bool unzip = false;
    QString unzipFolder;
    QStringList digests;
    std::vector<FetchSource> files;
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

// The status in words; a failure's with the run's reason, whose own first
// words are not said twice ("held back: setup.zip failed").
QString describe(const protocol::CDownloadFile& file, int status)
{
    const QString text = status == 0 ? QString() : statusText(status);
    if (file.FailureReason.isEmpty() || file.ProcessingStep == protocol::StepNone)
        return text;
    if (text.isEmpty() || file.FailureReason.startsWith(text + QLatin1Char(':')))
        return file.FailureReason;
    return text + QStringLiteral(": ") + file.FailureReason;
}

// The last path segment of the URL, decoded and made a plain file name.
QString fileNameOf(const QString& url)
{
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    return core::SanitizeName(path.mid(path.lastIndexOf('/') + 1));
}

// The file id of a name: the same name gets the same id in every run, so a
// later run finds the resume record of an earlier one. 31 bits of the name's
// digest, so different names rarely meet; `taken` moves a name that meets
// another of the same fetch to the next free id, so two files never share a
// record.
int fileIdOf(const QString& name, const QSet<int>& taken)
{
    engine::Md5Context context;
    engine::Md5Init(context);
    const QByteArray bytes = name.toUtf8();
    engine::Md5Update(context, bytes.constData(), bytes.size());
    const QString digest = engine::Md5FinalText(context);
    constexpr quint32 largest = 0x7fffffff;
    quint32 id = digest.left(8).toUInt(nullptr, 16) & largest;
    while (id == 0 || taken.contains(int(id)))
        id = id == largest ? 1 : id + 1;
    return int(id);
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
        } else if (argument == QLatin1String("--mirror") && hasValue) {
            // Another source of the file named just before.
            if (options.files.empty())
                return fail(QStringLiteral("--mirror %1 comes before any URL").arg(arguments[i + 1]));
            options.files.back().mirrors << arguments[++i];
        } else if (argument.startsWith(QLatin1String("--"))) {
            return fail(QStringLiteral("unknown or incomplete option %1").arg(argument));
        } else {
            options.files.push_back({argument, {}});
        }
    }
    if (options.directory.isEmpty() || options.files.empty())
        return fail(QStringLiteral("fetch needs --dir DIR and at least one URL"));
    if (options.digests.size() > qsizetype(options.files.size()))
        return fail(QStringLiteral("more --md5 digests than URLs"));
    if (!options.unzipFolder.isEmpty() && !options.unzip)
        return fail(QStringLiteral("--unzip-folder needs --unzip"));
    if (!options.unzipFolder.isEmpty() && !isPlainRelativeFolder(options.unzipFolder))
        return fail(QStringLiteral("--unzip-folder must be a relative folder without '..'"));
    return 0;
}

// Reports a line when the status changes, or at most twice a second while
// the percent moves.
void report(const protocol::CDownloadFile& file, int status, Reported& last, qint64 now)
{
    if (status == 0 && file.FailureReason.isEmpty())
        return;   // started, not polled yet: nothing to say
    const int wholePercent = status == engine::StatusFinished ? 100 : int(file.Percent);
    const bool changed = status != last.status;
    if (!changed && (wholePercent == last.percent || now - last.line < 500))
        return;
    last = {status, wholePercent, now};
    err() << "fetch: [" << file.Id << "] " << file.Name << ": " << describe(file, status) << ' ' << wholePercent
          << "% " << file.BytesDone << " bytes" << Qt::endl;
}

int fetch(const QStringList& arguments)
{
    FetchOptions options;
    if (const int code = parseOptions(arguments, options))
        return code;
    const QString directory = core::WithTrailingSeparator(QDir(options.directory).absolutePath());
    if (!QDir().mkpath(directory))
        return fail(QStringLiteral("cannot create %1").arg(directory));

    protocol::CDownloadInstructions list;
    QSet<int> ids;
    for (int i = 0; i < int(options.files.size()); ++i) {
        const FetchSource& given = options.files[std::size_t(i)];
        auto file = std::make_unique<protocol::CDownloadFile>();
        file->Name = fileNameOf(given.url);
        if (file->Name.isEmpty())
            return fail(QStringLiteral("no file name in %1").arg(given.url));
        for (const protocol::CDownloadFile* other : list.Files) {
            if (other->Name == file->Name)
                return fail(QStringLiteral("two URLs name the file %1").arg(file->Name));
        }
        file->Id = fileIdOf(file->Name, ids);
        ids.insert(file->Id);
        // The digest is of the data as served: for an encrypted file, of
        // the encrypted bytes.
        const QString digest = i < options.digests.size() ? options.digests[i] : QString();
        file->Decrypt = options.decrypt;
        (options.decrypt ? file->Md5Crypted : file->Md5) = digest;
        file->Unpack = options.unzip;
        file->SubFolder = options.unzipFolder;
        // Every source as equally loaded: the run starts with the URL given,
        // the others serve ranges of a split download or a retry.
        for (const QString& url : QStringList{given.url} + given.mirrors) {
            auto source = std::make_unique<protocol::CDownloadFileUrl>();
            source->Url = url;
            source->Load = 0;
            file->Urls.Add(std::move(source));
        }
        list.Files.Add(std::move(file));
    }

    engine::CreateEngine();
    {
        run::CEngineOperations engineOperations;
        run::CDownloadRun downloadRun(engineOperations, nullptr);
        downloadRun.SetTargetPath(directory);
        downloadRun.AddFiles(list);
        downloadRun.SetTickInterval(TickMs);
        QHash<int, Reported> reported;
        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        QObject::connect(&downloadRun, &run::CDownloadRun::Passed, &loop, [&] {
            for (const protocol::CDownloadFile* file : downloadRun.Files())
                report(*file, downloadRun.LastStatus(*file), reported[file->Id], clock.elapsed());
            // Failed files are not restarted by hand here: what failed for good ends the run.
            if (downloadRun.IsCompleted() || downloadRun.IsSettled())
                loop.quit();
        });
        downloadRun.Start();
        QTimer::singleShot(0, &downloadRun, &run::CDownloadRun::Tick);
        loop.exec();

        int finished = 0;
        for (const protocol::CDownloadFile* file : downloadRun.Files())
            finished += file->ProcessingStep == protocol::StepDownloadFinished ? 1 : 0;
        const int total = int(downloadRun.Files().size());
        err() << "fetch: " << finished << " of " << total << " files finished" << Qt::endl;
        // Nothing is left to resume: the records go, as after the program's own run.
        if (finished == total && engine::DeleteDirectoryRecords(directory) != 1)
            err() << "fetch: the resume records in " << directory << " could not be removed" << Qt::endl;
        engine::DestroyEngine();
        return finished == total ? 0 : 1;
    }
}

} // namespace

DLMTOOL_VERB("fetch", "--dir DIR [--decrypt] [--md5 HEX]... [--unzip [--unzip-folder SUB]] (URL [--mirror URL]...)...",
             fetch);

} // namespace dlm::tool
