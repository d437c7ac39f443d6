#include "protocol/Envelope.h"

#include "protocol/InternetRequest.h"

#include "protocol/TextCipher.h"

namespace dlm::protocol {

namespace {

// The text cipher with the program's key; false when the text does not
// decrypt (not base64, not whole blocks, bad padding). The plain bytes count
// up to the first zero byte and are read as UTF-8, a stray byte becoming a
// replacement character rather than failing the whole reply.
bool DecryptReply(const QString& encrypted, QString& plain)
{
    QByteArray bytes;
    if (!CCrypt().DecryptToBytes(encrypted, bytes))
        return false;
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    plain = QString::fromUtf8(bytes);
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
