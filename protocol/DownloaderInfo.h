// The one record of the conversation with the transaction server: endpoint
// templates, the values put into them, the status word of each server task
// and the results the tasks produce.
#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

namespace dlm::protocol {

class CProduct;
class CReseller;
class CVerification;
class CDownloadInstructions;

// Status words of the server tasks.
enum TaskStatus : int {
    StatusNotStarted = 0,
    StatusRunning = 1,
    StatusDone = 2,
    StatusCancelled = -1,
    StatusRequestFailed = -2,
    StatusDecryptionError = -3,
    StatusNotXml = -4,
    StatusEnvelopeNotOk = -5,
    StatusProductMissing = -8,
};

// A status word written by one task thread and polled without a lock: the
// task stores its results first, then the word with release ordering; a
// reader that loads 2 with acquire ordering also sees the results.
class StatusWord {
public:
    int load() const { return m_value.load(std::memory_order_acquire); }
    void store(int value) { m_value.store(value, std::memory_order_release); }
    operator int() const { return load(); }
    StatusWord& operator=(int value)
    {
        store(value);
        return *this;
    }

private:
    std::atomic<int> m_value{0};
};

// Where a server task leaves what it produces: its status word and its
// results. The task holds it shared, so a task that overran its pool's
// bounded waits and was left running writes only into its own result and
// never into a record that was destroyed or handed to the next task. The
// record takes the results over when it reads the final status.
// What every server task leaves: its status word and, when the request
// failed, why (libcurl's words, or the HTTP status and host), written
// before the status.
struct SServerResult {
    StatusWord Status;
    core::SFailure Failure;
};
struct SInitializationResult : SServerResult {
    std::unique_ptr<CProduct> Product;
    std::unique_ptr<CReseller> Reseller;
    std::unique_ptr<CVerification> Verification;
    QString ApplicationTitle;  // each empty when the reply had none
    QString ApplicationVersion;
    QString IntroText;
    // The server's words when it refused the order (StatusEnvelopeNotOk);
    // written before the status.
    QString ServerMessage;
};
struct SFileListResult : SServerResult {
    std::unique_ptr<CDownloadInstructions> FileList;
};
struct SLogResult : SServerResult {};

class CDownloaderInfo {
public:
    // Templates below `baseUrl` (scheme, host and path prefix ending in '/').
    // The default is the build-time server setting.
    CDownloaderInfo();
    explicit CDownloaderInfo(const QString& baseUrl);
    ~CDownloaderInfo();
    CDownloaderInfo(const CDownloaderInfo&) = delete;
    CDownloaderInfo& operator=(const CDownloaderInfo&) = delete;

    // Point the templates at another base address (before any task is queued).
    void SetBaseUrl(const QString& baseUrl);
    QString GetBaseUrl() const { return m_baseUrl; }

    QString GetStep1Url() const;
    QString GetStep2Url() const;
    QString GetStep4Url() const;

    // A fresh result for the next initialization or download-list task; the
    // record's status word starts again at 0. User-interface thread.
    std::shared_ptr<SInitializationResult> NewInitialization();
    std::shared_ptr<SFileListResult> NewFileList();
    // The task's status, copied into InitStatus (FileListStatus); the first
    // time it is final the results move into this record, before the status
    // word shows it. User-interface thread.
    int PollInitStatus();
    int PollFileListStatus();

    std::atomic<int> DialogState{0};
    // Written by the Poll functions (and by SendDownloadLog for LogStatus).
    StatusWord InitStatus;
    // The server's words when it refused the order at initialization.
    QString InitServerMessage;
    // Why the initialization's (the list's) request failed; taken over with
    // the final status.
    core::SFailure InitFailure;
    StatusWord FileListStatus;
    core::SFailure FileListFailure;
    StatusWord LogStatus;

    QString Step1Template;
    QString Step2Template;
    QString Step4Template;

    // Results; each written by one task before its status word becomes 2.
    std::unique_ptr<CProduct> Product;
    std::unique_ptr<CReseller> Reseller;
    std::unique_ptr<CVerification> Verification;
    std::unique_ptr<CDownloadInstructions> FileList;

    double OverallPercent = 0.0;
    QString ApplicationTitle;
    QString ApplicationVersion;
    QString IntroText;

    QString OrderId;
    QString MachineId;
    // "EN" or "DE"; belongs to the application, kept here so that the tasks
    // need nothing else to expand their URLs.
    QString ProductLanguage = QStringLiteral("EN");

private:
    QString Expand(const QString& urlTemplate) const;
    QString m_baseUrl;
    std::shared_ptr<SInitializationResult> m_initialization;
    std::shared_ptr<SFileListResult> m_fileList;
    bool m_initializationTaken = false;
    bool m_fileListTaken = false;
};

// Replaces every occurrence of the URL-special characters by its escape, in
// the fixed order of the protocol (the '%' step comes late, so earlier escapes
// gain "25"; the server decodes twice).
QString EscapeUrlText(const QString& text);
QByteArray EscapeUrlText(const QByteArray& text);

// The query after the first '?' encrypted with the text cipher, escaped and
// sent as the single parameter "data". A URL without '?' is returned as it is.
QString ProtectQuery(const QString& url);

} // namespace dlm::protocol
