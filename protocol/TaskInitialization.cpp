#include "protocol/TaskInitialization.h"

#include "protocol/DownloaderInfo.h"
#include "protocol/Envelope.h"
#include "protocol/Picture.h"
#include "protocol/Product.h"

namespace dlm::protocol {

CMLThreadPoolTaskInitialization::CMLThreadPoolTaskInitialization(CDownloaderInfo& info, const QString& url)
    : m_info(info), m_url(url)
{
}

void CMLThreadPoolTaskInitialization::Cancel(void*, int)
{
    m_request.Close();
}

CMLThreadPoolTaskInitialization::Fetch CMLThreadPoolTaskInitialization::FetchPicture(
    const QString& url, QString& urlField, std::unique_ptr<CPicture>& picture)
{
    // Picture URLs are sent as they stand: they belong to picture servers.
    if (m_request.Send(m_agent, url, CInternetRequest::VerbGet, QString(), nullptr, 3, &stopEvent()) == 1) {
        QByteArray bytes;
        if (m_request.GetResponseBytes(bytes) == 1) {
            auto decoded = std::make_unique<CPicture>();
            if (decoded->LoadFromBytes(bytes)) {
                urlField = url;
                picture = std::move(decoded);
                return Fetch::Loaded;
            }
        }
        return Fetch::Failed;
    }
    return StopRequested() ? Fetch::Stopped : Fetch::Failed;
}

void CMLThreadPoolTaskInitialization::Execute(void*, void*)
{
    if (StopRequested()) {
        m_info.InitStatus = StatusCancelled;
        return;
    }
    m_info.InitStatus = StatusRunning;
    const QString url = ProtectQuery(m_url);
    if (m_request.Send(m_agent, url, CInternetRequest::VerbGet, QString(), nullptr, 3, &stopEvent()) != 1) {
        m_info.InitStatus = StatusRequestFailed;
        return;
    }
    CPropertyDocument document;
    if (!ReadEnvelope(m_request, m_info.InitStatus, document))
        return;

    auto reseller = std::make_unique<CReseller>();
    auto product = std::make_unique<CProduct>();
    auto verification = std::make_unique<CVerification>();
    const CPropertySection root = document.Root(QLatin1String(EnvelopeRoot));

    const QString title = root.String(QStringLiteral("applicationtitle"));
    if (!title.isEmpty())
        m_info.ApplicationTitle = title;
    const QString version = root.String(QStringLiteral("applicationversion"));
    if (!version.isEmpty())
        m_info.ApplicationVersion = version;
    const QString intro = root.String(QStringLiteral("introtext"));
    if (!intro.isEmpty())
        m_info.IntroText = intro;

    if (!verification->ParseStatus(root.String(QStringLiteral("status")), root.String(QStringLiteral("message")))) {
        m_info.InitStatus = StatusEnvelopeNotOk;
        return;
    }

    const auto products = root.Section(QStringLiteral("products")).List(QStringLiteral("product"));
    for (const CPropertySection& entry : products) {
        entry.ReadString(QStringLiteral("name"), product->Name);
        for (const CPropertySection& boxshot :
             entry.Section(QStringLiteral("boxshoturllist")).List(QStringLiteral("boxshoturl"))) {
            const QString pictureUrl = boxshot.OwnText();
            if (pictureUrl.isEmpty())
                continue;
            const Fetch fetch = FetchPicture(pictureUrl, product->BoxshotUrl, product->Picture);
            if (fetch == Fetch::Stopped) {
                m_info.InitStatus = StatusCancelled;
                return;
            }
            if (fetch == Fetch::Loaded)
                break;
        }
        const CPropertySection resellerSection = entry.Section(QStringLiteral("reseller"));
        resellerSection.ReadString(QStringLiteral("name"), reseller->Name);
        resellerSection.ReadString(QStringLiteral("nameex"), reseller->NameEx);
        for (const CPropertySection& logo :
             resellerSection.Section(QStringLiteral("logourllist")).List(QStringLiteral("logourl"))) {
            const QString pictureUrl = logo.OwnText();
            if (pictureUrl.isEmpty())
                continue;
            const Fetch fetch = FetchPicture(pictureUrl, reseller->LogoUrl, reseller->Picture);
            if (fetch == Fetch::Stopped) {
                m_info.InitStatus = StatusCancelled;
                return;
            }
            if (fetch == Fetch::Loaded)
                break;
        }
    }

    if (product->Name.isEmpty() || reseller->Name.isEmpty()) {
        m_info.InitStatus = StatusProductMissing;
        return;
    }
    m_info.Product = std::move(product);
    m_info.Reseller = std::move(reseller);
    m_info.Verification = std::move(verification);
    m_info.InitStatus = StatusDone;
}

} // namespace dlm::protocol
