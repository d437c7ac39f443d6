// order-info: runs the initialization and download-list tasks exactly as the
// program does and prints what the server answered for the order.
#include "tools/dlmtool/Verb.h"

#include "core/OrderIdentity.h"
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Product.h"
#include "protocol/ServerAddress.h"
#include "protocol/TaskDownload.h"
#include "protocol/TaskInitialization.h"
#include "core/WorkerPool.h"

#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace dlm::tool {
namespace {

// Every request of the tasks is bounded; this only guards against a stuck run.
constexpr qint64 TaskDeadlineMs = 180000;

// Characters a terminal would act on instead of showing: controls (C0, DEL
// and C1, such as U+0085 next line), formatting characters (the bidirectional
// overrides, embeddings, isolates and marks among them) and the line and
// paragraph separators.
bool actsOnTerminal(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Server texts printed on one line: every such character becomes an escape.
QString printable(const QString& text)
{
    QString result;
    for (const char32_t c : text.toUcs4()) {
        if (c == U'\\')
            result += QLatin1String("\\\\");
        else if (c == U'"')
            result += QLatin1String("\\\"");
        else if (c <= 0xff && actsOnTerminal(c))
            result += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else if (actsOnTerminal(c))
            result += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            result += QString::fromUcs4(&c, 1);
    }
    return u'"' + result + u'"';
}

// Polls the status word like the main dialog does until the task has ended.
// Polls a status the way the main window does, until it is final.
int waitForStatus(const std::function<int()>& poll)
{
    QElapsedTimer timer;
    timer.start();
    int value = poll();
    while ((value == protocol::StatusNotStarted || value == protocol::StatusRunning)
           && timer.elapsed() < TaskDeadlineMs) {
        QThread::msleep(20);
        value = poll();
    }
    return value;
}

QString pictureText(const protocol::CPicture* picture, const QString& url)
{
    if (picture == nullptr || !picture->isValid())
        return QStringLiteral("none");
    return QStringLiteral("%1x%2 %3").arg(picture->width()).arg(picture->height()).arg(url);
}

QString flagsText(const protocol::CDownloadFile& file)
{
    QStringList flags;
    if (file.Decrypt)
        flags << QStringLiteral("decrypt");
    if (file.Unpack)
        flags << QStringLiteral("unpack");
    if (file.RunFile)
        flags << QStringLiteral("runfile");
    return flags.isEmpty() ? QStringLiteral("none") : flags.join(u',');
}

int orderInfo(const QStringList& arguments)
{
    QString server;
    QString token;
    QString language = QStringLiteral("EN");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& option = arguments.at(i);
        if (i + 1 >= arguments.size())
            return fail(QStringLiteral("usage: order-info [--server URL] [--token TOKEN] [--lang EN|DE]"));
        const QString value = arguments.at(++i);
        if (option == QLatin1String("--server"))
            server = value;
        else if (option == QLatin1String("--token"))
            token = value;
        else if (option == QLatin1String("--lang") && (value == QLatin1String("EN") || value == QLatin1String("DE")))
            language = value;
        else
            return fail(QStringLiteral("usage: order-info [--server URL] [--token TOKEN] [--lang EN|DE]"));
    }
    if (token.isEmpty())
        core::LoadMetaInformation(token);
    if (token.isEmpty())
        return fail(QStringLiteral("no order token"));

    protocol::CDownloaderInfo info;
    if (!server.isEmpty())
        info.SetBaseUrl(server);
    // The program's own rule, before anything is resolved or connected.
    const QString problem = protocol::ServerAddressProblem(info.GetBaseUrl());
    if (!problem.isEmpty())
        return fail(problem);
    info.OrderId = token;
    core::ReadMachineGuid(info.MachineId);
    info.ProductLanguage = language;

    core::WorkerPool pool;
    pool.Initialize(4);
    pool.QueueTask(new protocol::CMLThreadPoolTaskInitialization(info.NewInitialization(), info.GetStep1Url()));
    const int initStatus = waitForStatus([&] { return info.PollInitStatus(); });
    int fileListStatus = info.FileListStatus.load();
    if (initStatus == protocol::StatusDone) {
        pool.QueueTask(new protocol::CMLThreadPoolTaskDownload(pool.Ref(), info.NewFileList(), info.GetStep2Url()));
        fileListStatus = waitForStatus([&] { return info.PollFileListStatus(); });
    }
    pool.CancelAllTasks(1000, true);
    pool.Shutdown(5000);

    out() << "InitStatus=" << initStatus << '\n';
    out() << "FileListStatus=" << fileListStatus << '\n';
    if (initStatus == protocol::StatusDone) {
        out() << "Title=" << printable(info.ApplicationTitle) << '\n';
        out() << "Version=" << printable(info.ApplicationVersion) << '\n';
        out() << "Product=" << printable(info.Product->Name) << '\n';
        out() << "Boxshot=" << pictureText(info.Product->Picture.get(), info.Product->BoxshotUrl) << '\n';
        out() << "Reseller=" << printable(info.Reseller->Name) << " nameex=" << printable(info.Reseller->NameEx)
              << '\n';
        out() << "Logo=" << pictureText(info.Reseller->Picture.get(), info.Reseller->LogoUrl) << '\n';
    }
    if (fileListStatus == protocol::StatusDone) {
        out() << "TotalSize=" << qulonglong(info.FileList->TotalSize) << '\n';
        for (const protocol::CDownloadFile* file : info.FileList->Files) {
            out() << "File id=" << file->Id << " name=" << printable(file->Name) << " size=" << file->FileSize
                  << " flags=" << flagsText(*file);
            if (!file->SubFolder.isEmpty())
                out() << " subfolder=" << printable(file->SubFolder);
            out() << " sources=";
            QStringList sources;
            for (const protocol::CDownloadFileUrl* source : file->Urls)
                sources << QStringLiteral("%1@%2").arg(source->Load).arg(source->Url);
            out() << sources.join(u' ') << '\n';
        }
    }
    return initStatus == protocol::StatusDone && fileListStatus == protocol::StatusDone ? 0 : 1;
}

} // namespace

DLMTOOL_VERB("order-info", "[--server URL] [--token TOKEN] [--lang EN|DE]", orderInfo);

} // namespace dlm::tool
