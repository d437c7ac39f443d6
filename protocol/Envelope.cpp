#include "protocol/Envelope.h"

#include "protocol/InternetRequest.h"

#include "engine/CipherService.h"

#include "BuildSettings.h"

namespace dlm::protocol {

namespace {

// The text cipher with the program's key; false when the text does not decrypt.
bool DecryptReply(const QString& encrypted, QString& plain)
{
    const QByteArray key(settings::TextKey);
    const QByteArray iv = QByteArray::fromBase64(QByteArray(settings::TextIv));
    auto context = engine::CreateCipher(reinterpret_cast<const std::uint8_t*>(key.constData()), int(key.size()),
                                        reinterpret_cast<const std::uint8_t*>(iv.constData()), int(iv.size()));
    QString result;
    const int length = engine::DecryptText(context.get(), encrypted, result);
    engine::FreeCipher(context);
    if (length < 0)
        return false;
    // The plain bytes count up to the first zero byte.
    const qsizetype zero = result.indexOf(QChar(u'\0'));
    plain = zero >= 0 ? result.left(zero) : result;
    return true;
}

} // namespace

bool CVerification::ParseStatus(const QString& status, const QString&)
{
    if (status.compare(QLatin1String("OK"), Qt::CaseInsensitive) != 0)
        return false;
    Code = 1;
    Message.clear();
    return true;
}

int ReadEnvelopeText(const QString& replyText, CPropertyDocument& document)
{
    if (replyText.isEmpty())
        return StatusRequestFailed;
    QString text = replyText;
    if (!text.contains(QLatin1String("<?xml"))) {
        QString plain;
        if (!DecryptReply(text, plain))
            return StatusDecryptionError;
        text = plain;
    }
    if (document.Load(text) != CPropertyDocument::LoadResult::Ok)
        return StatusNotXml;
    return StatusDone;
}

bool ReadEnvelope(const CInternetRequest& request, StatusWord& status, CPropertyDocument& document)
{
    const int result = ReadEnvelopeText(request.GetResponseText(), document);
    if (result != StatusDone) {
        status = result;
        return false;
    }
    return true;
}

} // namespace dlm::protocol
