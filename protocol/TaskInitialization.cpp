/*
 * Runs step 1: it sends the request under the reply limits, opens the envelope and copies the
 * application texts. It then checks the status through CVerification and reads each product entry
 * with its pictures. Pictures go over the same m_request under the picture limits, trying URLs in
 * order until one downloads and decodes. The product, reseller and verification move into the
 * result only when both names were found, and the status then becomes Done.
 */
#include "protocol/TaskInitialization.h"

#include "protocol/DownloaderInfo.h"
#include "protocol/Envelope.h"
#include "protocol/Picture.h"
#include "protocol/Product.h"

namespace dlm::protocol {

// Both limit pairs start at the request's and the picture's defaults; the setters replace them
// before queuing.
CMLThreadPoolTaskInitialization::CMLThreadPoolTaskInitialization(std::shared_ptr<SInitializationResult> result,
                                                                 const QString& url)
    : CServerTask(url),
      m_result(std::move(result)),
      m_replyLimits{CInternetRequest::DefaultDeadline, CInternetRequest::MaxResponseBytes},
      m_pictureLimits{CPicture::FetchDeadline, CPicture::MaxBytes}
{
}

std::unique_ptr<CPicture> CMLThreadPoolTaskInitialization::DecodePicture(const QByteArray& bytes)
{
    // Virtual so a subclass can replace decoding; null when the bytes do not load as a picture.
    auto decoded = std::make_unique<CPicture>();
    if (!decoded->LoadFromBytes(bytes))
        return nullptr;
    return decoded;
}

CMLThreadPoolTaskInitialization::Fetch CMLThreadPoolTaskInitialization::FetchPicture(
    const QString& url, QString& urlField, std::unique_ptr<CPicture>& picture)
{
    // Picture URLs are sent as they stand: they belong to picture servers.
    m_request.SetLimits(m_pictureLimits);
    // The picture limits are set before every fetch. The reply limits matter only for the step-1
    // request, which Execute sends before any picture, so nothing restores them.
    if (m_request.Send(m_agent, url, CInternetRequest::VerbGet, QString(), nullptr, 3, &stopEvent()) == 1) {
        QByteArray bytes;
        if (m_request.GetResponseBytes(bytes) == 1) {
            if (auto decoded = DecodePicture(bytes)) {
                // The URL field changes only with a picture that decoded, so it always names the
                // picture held.
                urlField = url;
                picture = std::move(decoded);
                return Fetch::Loaded;
            }
        }
    }
    // However the fetch failed, a stop that came meanwhile ends the task.
    return stopEvent().isSet() ? Fetch::Stopped : Fetch::Failed;
}

void CMLThreadPoolTaskInitialization::Execute()
{
    // Set explicitly because FetchPicture changes the limits on the same request object.
    m_request.SetLimits(m_replyLimits);
    if (!SendToServer(*m_result))
        return;
    CPropertyDocument document;
    if (!ReadEnvelope(m_request, m_result->Status, document))
        return;

    auto reseller = std::make_unique<CReseller>();
    auto product = std::make_unique<CProduct>();
    auto verification = std::make_unique<CVerification>();
    const CPropertySection root = document.Root(QLatin1String(EnvelopeRoot));

    // An empty or missing text leaves the result's existing value in place.
    const QString title = root.String(QStringLiteral("applicationtitle"));
    if (!title.isEmpty())
        m_result->ApplicationTitle = title;
    const QString version = root.String(QStringLiteral("applicationversion"));
    if (!version.isEmpty())
        m_result->ApplicationVersion = version;
    const QString intro = root.String(QStringLiteral("introtext"));
    if (!intro.isEmpty())
        m_result->IntroText = intro;

    // A status CVerification rejects stores the server's message as EnvelopeNotOk; no products are
    // read and no pictures fetched.
    if (!verification->ParseStatus(root.String(QStringLiteral("status")), root.String(QStringLiteral("message")))) {
        m_result->ServerMessage = root.String(QStringLiteral("message"));
        m_result->Status = StatusEnvelopeNotOk;
        return;
    }

    const auto products = root.Section(QStringLiteral("products")).List(QStringLiteral("product"));
    // Every product entry is read into the same single product and reseller objects, so a later
    // entry can fetch again and replace an earlier entry's pictures.
    for (const CPropertySection& entry : products) {
        entry.ReadString(QStringLiteral("name"), product->Name);
        for (const CPropertySection& boxshot :
             entry.Section(QStringLiteral("boxshoturllist")).List(QStringLiteral("boxshoturl"))) {
            const QString pictureUrl = boxshot.OwnText();
            if (pictureUrl.isEmpty())
                continue;
            // Failed goes on to the next URL, Loaded ends the list, and Stopped ends the task as
            // Cancelled with nothing stored.
            const Fetch fetch = FetchPicture(pictureUrl, product->BoxshotUrl, product->Picture);
            if (fetch == Fetch::Stopped) {
                m_result->Status = StatusCancelled;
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
                m_result->Status = StatusCancelled;
                return;
            }
            if (fetch == Fetch::Loaded)
                break;
        }
    }

    // With no product entries both names stay empty, so this also catches an empty products
    // section.
    if (product->Name.isEmpty() || reseller->Name.isEmpty()) {
        m_result->Status = StatusProductMissing;
        return;
    }
    m_result->Product = std::move(product);
    m_result->Reseller = std::move(reseller);
    m_result->Verification = std::move(verification);
    m_result->Status = StatusDone;
}

} // namespace dlm::protocol
