// encrypt-text, decrypt-text and md5: the cipher and digest as the program uses them.
#include "tools/dlmtool/Verb.h"

#include "engine/Md5.h"
#include "protocol/TextCipher.h"

namespace dlm::tool {
namespace {

// Encrypts the single argument with a default-constructed CCrypt and prints the result. An empty
// cipher text is treated as failure.
int encryptText(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return fail(QStringLiteral("encrypt-text takes one TEXT"));
    QString cipher;
    protocol::CCrypt().EncryptString(arguments.first(), cipher);
    if (cipher.isEmpty())
        return fail(QStringLiteral("the text could not be encrypted"));
    out() << cipher << '\n';
    return 0;
}

// DecryptString signals rejection with a null string rather than an empty one. An input that
// decrypts to empty text therefore still succeeds and prints an empty line.
int decryptText(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return fail(QStringLiteral("decrypt-text takes one BASE64 text"));
    QString text;
    protocol::CCrypt().DecryptString(arguments.first(), text);
    if (text.isNull())
        return fail(QStringLiteral("not a cipher text of this key (bad base64, length or padding)"));
    out() << text << '\n';
    return 0;
}

int md5(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return fail(QStringLiteral("md5 takes one FILE"));
    QString digest;
    // Md5OfFile reports success as 1. Any other return value is treated as an unreadable file.
    if (engine::Md5OfFile(arguments.first(), digest) != 1)
        return fail(QStringLiteral("cannot read %1").arg(arguments.first()));
    out() << digest << '\n';
    return 0;
}

} // namespace

DLMTOOL_VERB("encrypt-text", "TEXT", encryptText);
DLMTOOL_VERB("decrypt-text", "BASE64", decryptText);
DLMTOOL_VERB("md5", "FILE", md5);

} // namespace dlm::tool
