/*
 * Builds the three step endpoints from a base address and a fixed query, and fills the query's
 * placeholders from the record's fields each time a URL is requested. Each server task gets its
 * own shared result from NewInitialization or NewFileList. The user-interface thread polls that
 * result; the first time the status is final, the results are moved into the record once. The
 * escaping and ProtectQuery helpers turn a finished URL's query into one encrypted "data"
 * parameter.
 */
#include "protocol/DownloaderInfo.h"

#include "protocol/DownloadFile.h"
#include "protocol/Envelope.h"
#include "protocol/Product.h"

#include "protocol/TextCipher.h"

#include "BuildSettings.h"

namespace dlm::protocol {

namespace {

// The %Name% placeholders stay in the templates and are replaced only by Expand, so OrderId,
// MachineId and ProductLanguage can change after SetBaseUrl and still reach the next URL.
constexpr const char* StepQuery =
    "?id=%OrderId%&machine_id=%MachineId%&productlanguage=%ProductLanguage%&use_enc=1";

// In this order; '%' after the characters whose escapes it then escapes again.
constexpr struct {
    char plain;
    const char* escaped;
} UrlEscapes[] = {
    {'^', "%5E"}, {'&', "%26"}, {'`', "%60"}, {'{', "%7B"}, {'}', "%7D"}, {'|', "%7C"},
    {'"', "%22"}, {'<', "%3C"}, {'>', "%3E"}, {'\\', "%5C"}, {'!', "%21"}, {'*', "%2A"},
    {'\'', "%27"}, {'(', "%28"}, {')', "%29"}, {';', "%3B"}, {':', "%3A"}, {'@', "%40"},
    {'=', "%3D"}, {'+', "%2B"}, {'$', "%24"}, {',', "%2C"}, {'/', "%2F"}, {'?', "%3F"},
    {'%', "%25"}, {'#', "%23"}, {'[', "%5B"}, {']', "%5D"},
};

} // namespace

CDownloaderInfo::CDownloaderInfo()
    : CDownloaderInfo(QString::fromUtf8(settings::ServerUrl))
{
}

CDownloaderInfo::CDownloaderInfo(const QString& baseUrl)
{
    SetBaseUrl(baseUrl);
}

CDownloaderInfo::~CDownloaderInfo() = default;

void CDownloaderInfo::SetBaseUrl(const QString& baseUrl)
{
    m_baseUrl = baseUrl;
    // Ensures exactly one '/' before the script name, so a base ending in "/dl" and one ending in
    // "/dl/" give the same templates.
    if (!m_baseUrl.endsWith(u'/'))
        m_baseUrl += u'/';
    Step1Template = m_baseUrl + QStringLiteral("dlmgr_step1.php") + QLatin1String(StepQuery);
    Step2Template = m_baseUrl + QStringLiteral("dlmgr_step2.php") + QLatin1String(StepQuery);
    Step4Template = m_baseUrl + QStringLiteral("dlmgr_step4.php") + QLatin1String(StepQuery);
}

QString CDownloaderInfo::Expand(const QString& urlTemplate) const
{
    QString url = urlTemplate;
    // Values are inserted as they are, without escaping; an empty OrderId leaves "id=" with
    // nothing after it.
    url.replace(QStringLiteral("%OrderId%"), OrderId);
    url.replace(QStringLiteral("%MachineId%"), MachineId);
    url.replace(QStringLiteral("%ProductLanguage%"), ProductLanguage);
    return url;
}

std::shared_ptr<SInitializationResult> CDownloaderInfo::NewInitialization()
{
    // Replacing the pointer drops only this record's hold on the previous result; a task still
    // running on it keeps its own reference and writes there.
    m_initialization = std::make_shared<SInitializationResult>();
    m_initializationTaken = false;
    InitStatus = StatusNotStarted;
    return m_initialization;
}

std::shared_ptr<SFileListResult> CDownloaderInfo::NewFileList()
{
    m_fileList = std::make_shared<SFileListResult>();
    m_fileListTaken = false;
    FileListStatus = StatusNotStarted;
    return m_fileList;
}

namespace {

// Final means StatusDone or any negative failure code.
bool isFinal(int status)
{
    return status != StatusNotStarted && status != StatusRunning;
}

} // namespace

int CDownloaderInfo::PollInitStatus()
{
    // Before any task was started, the stored status is returned unchanged.
    if (!m_initialization)
        return InitStatus.load();
    const int status = m_initialization->Status.load();
    // The taken flag limits the move to one time, because the moved-from result holds empty
    // pointers afterwards; later polls only copy the status.
    if (isFinal(status) && !m_initializationTaken) {
        m_initializationTaken = true;
        SInitializationResult& result = *m_initialization;
        // An empty reply value keeps the title, version or intro text that the record already
        // holds.
        if (!result.ApplicationTitle.isEmpty())
            ApplicationTitle = result.ApplicationTitle;
        if (!result.ApplicationVersion.isEmpty())
            ApplicationVersion = result.ApplicationVersion;
        if (!result.IntroText.isEmpty())
            IntroText = result.IntroText;
        InitServerMessage = result.ServerMessage;
        InitFailure = result.Failure;
        // The message and failure are taken for every final status, but the objects only for
        // StatusDone, so a failed task leaves any earlier Product in place.
        if (status == StatusDone) {
            Product = std::move(result.Product);
            Reseller = std::move(result.Reseller);
            Verification = std::move(result.Verification);
        }
    }
    InitStatus = status;
    return status;
}

int CDownloaderInfo::PollFileListStatus()
{
    if (!m_fileList)
        return FileListStatus.load();
    const int status = m_fileList->Status.load();
    if (isFinal(status) && !m_fileListTaken) {
        m_fileListTaken = true;
        FileListFailure = m_fileList->Failure;
        if (status == StatusDone)
            FileList = std::move(m_fileList->FileList);
    }
    FileListStatus = status;
    return status;
}

QString CDownloaderInfo::GetStep1Url() const { return Expand(Step1Template); }
QString CDownloaderInfo::GetStep2Url() const { return Expand(Step2Template); }
QString CDownloaderInfo::GetStep4Url() const { return Expand(Step4Template); }

QString EscapeUrlText(const QString& text)
{
    QString result = text;
    // The table order matters: "a&b" first becomes "a%26b", and the later '%' step turns it into
    // "a%2526b", while '#', '[' and ']' come after '%' and are escaped only once.
    for (const auto& escape : UrlEscapes)
        result.replace(QChar::fromLatin1(escape.plain), QLatin1String(escape.escaped));
    return result;
}

// Same table and order as the QString version, applied to raw bytes.
QByteArray EscapeUrlText(const QByteArray& text)
{
    QByteArray result = text;
    for (const auto& escape : UrlEscapes)
        result.replace(escape.plain, escape.escaped);
    return result;
}

QString ProtectQuery(const QString& url)
{
    // Only the first '?' splits: "path?x=1&y=2" becomes "path?data=" followed by the escaped
    // cipher text of "x=1&y=2". Escaping keeps any '+', '/' or '=' in the cipher text from being
    // read as query syntax.
    const qsizetype question = url.indexOf(u'?');
    if (question < 0)
        return url;
    QString encrypted;
    CCrypt().EncryptString(url.mid(question + 1), encrypted);
    return url.left(question + 1) + QStringLiteral("data=") + EscapeUrlText(encrypted);
}

} // namespace dlm::protocol
