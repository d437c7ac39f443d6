// Offline behaviour of the protocol layer: URLs and escaping, property
// documents and the envelope, the file model, the log document and body.
#include "protocol/DownloadFile.h"
#include "protocol/DownloaderInfo.h"
#include "protocol/Envelope.h"
#include "protocol/PropertyDocument.h"
#include "protocol/TaskDownload.h"
#include "protocol/TaskLog.h"

#include "protocol/TextCipher.h"
#include "tests/support/TestSupport.h"

#include "BuildSettings.h"

#include <QDateTime>
#include <QUrl>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <set>

using namespace dlm::protocol;

namespace {

QString encrypt(const QString& text)
{
    QString out;
    dlm::protocol::CCrypt().EncryptString(text, out);
    return out;
}

// Encrypts raw bytes the way the server does (text key, PKCS #5 padding), so
// that a reply can carry bytes no QString would produce.
QString encryptBytes(const QByteArray& plain)
{
    const QByteArray key(dlm::settings::TextKey);
    const QByteArray iv = QByteArray::fromBase64(QByteArray(dlm::settings::TextIv));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    QByteArray cipher(plain.size() + 16, '\0');
    int length = 0;
    int last = 0;
    EVP_EncryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(cipher.data()) + length, &last);
    cipher.truncate(length + last);
    return QString::fromLatin1(cipher.toBase64());
}

std::unique_ptr<CDownloadInstructions> fileListOf(const QString& xml)
{
    CPropertyDocument document;
    EXPECT_EQ(document.Load(xml), CPropertyDocument::LoadResult::Ok) << xml.toStdString();
    return CMLThreadPoolTaskDownload::ReadFileList(document.Root("transactionserver"), nullptr);
}

QString fileXml(const QString& inner)
{
    return "<?xml version=\"1.0\"?><transactionserver><files>" + inner + "</files></transactionserver>";
}

QString simpleFile(int id, const QString& name = "f.bin")
{
    return QStringLiteral("<file><id>%1</id><name>%2</name><downloads><download><url>http://m/%1</url>"
                          "</download></downloads></file>")
        .arg(id)
        .arg(name);
}

} // namespace

// The base address ends in a slash and each step's script name is appended directly after it;
// ProductLanguage is not set yet, so the expected EN comes from the default value.
TEST(DownloaderInfo, ExpandsTheStepTemplatesBelowTheBaseAddress)
{
    CDownloaderInfo info(QStringLiteral("http://example.test/shop/"));
    info.OrderId = "A1";
    info.MachineId = "M";
    EXPECT_EQ(info.GetStep2Url(),
              "http://example.test/shop/dlmgr_step2.php?id=A1&machine_id=M&productlanguage=EN&use_enc=1");
    info.ProductLanguage = "DE";
    EXPECT_TRUE(info.GetStep1Url().startsWith("http://example.test/shop/dlmgr_step1.php?"));
    EXPECT_TRUE(info.GetStep4Url().endsWith("productlanguage=DE&use_enc=1"));
    // Replacements run in a fixed order: a value holding a later placeholder is expanded again.
    info.OrderId = "%MachineId%";
    // OrderId is replaced first with the literal %MachineId%, and the later MachineId replacement
    // then turns it into M, so the query reads id=M&machine_id=M.
    EXPECT_TRUE(info.GetStep1Url().contains("?id=M&machine_id=M&"));
    // Expanding a URL works on a copy, so the template still holds its placeholders after
    // GetStep1Url has run.
    EXPECT_TRUE(info.Step1Template.contains("%OrderId%"));
    // A default-constructed info takes its base address from the build setting ServerUrl.
    EXPECT_EQ(CDownloaderInfo().GetBaseUrl(), QString::fromUtf8(dlm::settings::ServerUrl));
}

TEST(DownloaderInfo, StatusWordsStartAtZero)
{
    CDownloaderInfo info;
    // The status words are read through load(), and all of them, together with a null Product, are
    // the state before any step has run.
    EXPECT_EQ(info.InitStatus.load(), 0);
    EXPECT_EQ(info.FileListStatus.load(), 0);
    EXPECT_EQ(info.LogStatus.load(), 0);
    EXPECT_EQ(info.DialogState.load(), 0);
    EXPECT_EQ(info.Product, nullptr);
}

TEST(EscapeUrlText, EscapesInTheProtocolsOrder)
{
    // A '+' first becomes %2B, and the later '%' step turns that into %252B; '#', '[' and ']' are
    // escaped after the '%' step, so they stay single-escaped, while a space is never touched.
    const std::pair<QString, QString> cases[] = {
        {"a+b/c=", "a%252Bb%252Fc%253D"},
        {"50%", "50%25"},
        {"a b", "a b"},
        {"#[]", "%23%5B%5D"},  // after the '%' step: escaped once only
        {"^&`{}|\"<>\\!*'();:@$,?", "%255E%2526%2560%257B%257D%257C%2522%253C%253E%255C%2521%252A%2527%2528%2529"
                                   "%253B%253A%2540%2524%252C%253F"},
    };
    for (const auto& [plain, escaped] : cases) {
        EXPECT_EQ(EscapeUrlText(plain), escaped) << plain.toStdString();
        // The byte-array overload must give the same result as the QString one, byte for byte.
        EXPECT_EQ(EscapeUrlText(plain.toLatin1()), escaped.toLatin1());
    }
}

TEST(ProtectQuery, EncryptsEverythingAfterTheFirstQuestionMark)
{
    // A URL with no '?' is returned unchanged.
    EXPECT_EQ(ProtectQuery("http://h/x.php"), "http://h/x.php");
    const QString url = "http://h/x.php?id=A1&q=a?b";
    const QString protectedUrl = ProtectQuery(url);
    ASSERT_TRUE(protectedUrl.startsWith("http://h/x.php?data="));
    // Everything after the fixed prefix is the protected payload.
    const QString data = protectedUrl.mid(QStringLiteral("http://h/x.php?data=").size());
    // Base64 '+' and '/' reach the URL only in double-escaped form, so neither appears raw.
    EXPECT_FALSE(data.contains('+'));
    EXPECT_FALSE(data.contains('/'));
    // The server percent-decodes twice and decrypts.
    const QString base64 = QUrl::fromPercentEncoding(QUrl::fromPercentEncoding(data.toLatin1()).toLatin1());
    QString query;
    dlm::protocol::CCrypt().DecryptString(base64, query);
    // Only the first '?' splits the URL: the later '?' in q=a?b stays inside the encrypted query.
    EXPECT_EQ(query, "id=A1&q=a?b");
}

TEST(PropertyText, EscapingRoundTripsAndReadsTheDocumentedForms)
{
    // Stored forms are read as follows: a doubled backslash gives one backslash, \n, \r and \t
    // give control characters, other pairs such as \d are kept as typed, and a lone trailing
    // backslash survives; note that C:\new reads as a newline.
    const std::pair<QString, QString> reads[] = {
        {"C:\\\\data", "C:\\data"},
        {"line1\\nline2", "line1\nline2"},
        {"C:\\dir", "C:\\dir"},
        {"C:\\new", "C:\new"},
        {"\\\\n", "\\n"},
        {"tab\\there\\r", "tab\there\r"},
        {"end\\", "end\\"},
    };
    for (const auto& [stored, value] : reads)
        EXPECT_EQ(UnescapePropertyText(stored), value) << stored.toStdString();
    // Escaping followed by unescaping must return each value unchanged, including values that hold
    // backslash-n text or doubled backslashes.
    for (const QString& value : {QString("C:\\Games\\setup.zip"), QString("a\nb\r\tc\\n"), QString("\\\\")})
        EXPECT_EQ(UnescapePropertyText(EscapePropertyText(value)), value);
    // Escaping doubles every backslash in a Windows path.
    EXPECT_EQ(EscapePropertyText("C:\\Games\\setup.zip"), "C:\\\\Games\\\\setup.zip");
}

TEST(PropertyDocument, ReadsChildElementAndCompactForms)
{
    CPropertyDocument child;
    ASSERT_EQ(child.Load("<r><status>OK</status><n> 12</n><s><v>x</v></s><l>a</l><l>b\\\\c</l></r>"),
              CPropertyDocument::LoadResult::Ok);
    const CPropertySection root = child.Root("r");
    EXPECT_EQ(root.String("status"), "OK");
    // Int trims the leading space, so " 12" reads as 12; a missing key returns the caller's
    // default of 7.
    EXPECT_EQ(root.Int("n"), 12);
    EXPECT_EQ(root.Int("missing", 7), 7);
    EXPECT_EQ(root.Section("s").String("v"), "x");
    // A missing section is a null section, and reads from it give empty text instead of failing.
    EXPECT_TRUE(root.Section("nothing").IsNull());
    EXPECT_EQ(root.Section("nothing").String("v"), "");
    const auto list = root.List("l");
    ASSERT_EQ(list.size(), 2);
    // OwnText unescapes the element's text, so the stored doubled backslash reads as one.
    EXPECT_EQ(list[1].OwnText(), "b\\c");
    EXPECT_TRUE(child.Root("other").IsNull());

    CPropertyDocument compact;
    // The CompactMode='1' attribute on the root switches the reader to taking values from
    // attributes, including those on child elements.
    ASSERT_EQ(compact.Load("<r CompactMode='1' status='OK'><s v='y'/></r>"), CPropertyDocument::LoadResult::Ok);
    EXPECT_EQ(compact.Root("r").String("status"), "OK");
    EXPECT_EQ(compact.Root("r").Section("s").String("v"), "y");
    // Attributes count only in compact form.
    CPropertyDocument attributes;
    ASSERT_EQ(attributes.Load("<r status='OK'/>"), CPropertyDocument::LoadResult::Ok);
    QString status = "unchanged";
    // On failure, ReadString returns false and leaves the output argument untouched.
    EXPECT_FALSE(attributes.Root("r").ReadString("status", status));
    EXPECT_EQ(status, "unchanged");
}

TEST(PropertyDocument, WritesBothFormsAndReadsThemBack)
{
    // Each form must round-trip text holding a backslash, a newline and the XML special characters
    // <&>", plus a negative int, a bool and a repeated entry list.
    for (const bool compact : {false, true}) {
        CPropertyDocument document = CPropertyDocument::Create("root", compact);
        CPropertySection root = document.RootElement();
        root.WriteString("path", "C:\\a\nb <&>\"");
        root.WriteInt("n", -5);
        root.WriteBool("flag", true);
        CPropertySection list = root.OpenSection("items");
        list.AppendEntry("item").WriteString("v", "1");
        list.AppendEntry("item").WriteString("v", "2");
        const QString xml = document.ToXml(false);
        // ToXml(false) writes no line breaks, so the embedded newline must be kept in escaped
        // form.
        EXPECT_FALSE(xml.contains('\n'));
        // The CompactMode marker is written only in compact form, and the reader relies on it to
        // choose the form.
        EXPECT_EQ(xml.contains("CompactMode=\"1\""), compact);
        CPropertyDocument read;
        ASSERT_EQ(read.Load(xml), CPropertyDocument::LoadResult::Ok) << xml.toStdString();
        const CPropertySection back = read.Root("root");
        EXPECT_EQ(back.String("path"), "C:\\a\nb <&>\"");
        EXPECT_EQ(back.Int("n"), -5);
        EXPECT_TRUE(back.Bool("flag"));
        ASSERT_EQ(back.Section("items").List("item").size(), 2);
        EXPECT_EQ(back.Section("items").List("item")[1].String("v"), "2");
    }
    CPropertyDocument child = CPropertyDocument::Create("downloadlog", false);
    child.RootElement().WriteString("id", "3");
    EXPECT_EQ(child.ToXml(false), "<downloadlog><id>3</id></downloadlog>");
    // ToXml(true) only prefixes the UTF-8 declaration; it adds no newline.
    EXPECT_EQ(child.ToXml(true), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><downloadlog><id>3</id></downloadlog>");
}

TEST(PropertyDocument, RefusesDoctypesEntitiesAndDeepNesting)
{
    const QString billionLaughs =
        "<?xml version=\"1.0\"?><!DOCTYPE t [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
        "<transactionserver><status>&b;</status></transactionserver>";
    const QString external =
        "<?xml version=\"1.0\"?><!DOCTYPE t SYSTEM \"file:///etc/passwd\"><transactionserver/>";
    QString deep = "<?xml version=\"1.0\"?>";
    // 100000 unclosed nested elements: the depth limit must refuse the document before the missing
    // end tags make it NotWellFormed.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    CPropertyDocument document;
    EXPECT_EQ(document.Load(billionLaughs), CPropertyDocument::LoadResult::Refused);
    EXPECT_EQ(document.Load(external), CPropertyDocument::LoadResult::Refused);
    EXPECT_EQ(document.Load(deep), CPropertyDocument::LoadResult::Refused);
    // Mismatched tags and empty input are NotWellFormed, a result separate from Refused.
    EXPECT_EQ(document.Load("<a><b></a>"), CPropertyDocument::LoadResult::NotWellFormed);
    EXPECT_EQ(document.Load(""), CPropertyDocument::LoadResult::NotWellFormed);
    for (const QString& text : {billionLaughs, external, deep})
        EXPECT_EQ(ReadEnvelopeText(text, document), StatusNotXml);
}

TEST(PropertyDocument, RefusesDocumentsOfTooManyNodesOfAnyKind)
{
    // Flat, small in bytes, but each node costs the tree far more than its text.
    const auto flat = [](const QString& repeated, int count) {
        return "<?xml version=\"1.0\"?><transactionserver><status>OK</status>" + repeated.repeated(count)
            + "</transactionserver>";
    };
    // Every case below is sized relative to MaxNodes and MaxAttributes, so it still holds if those
    // limits change.
    const int limit = CPropertyDocument::MaxNodes;
    // Attributes of one element, in a tag and in compact-form entries.
    QString attributes;
    // The loop runs MaxAttributes + 1 times, one attribute more than allowed on a single tag.
    for (int i = 0; i <= CPropertyDocument::MaxAttributes; ++i)
        attributes += QString(" a%1=\"\"").arg(i);
    QString entries;
    // Each entry is one element plus nine attributes, that is 10 nodes, so (limit/10 + 1) * 10
    // nodes exceed the limit in total even though no single tag is over MaxAttributes.
    for (int i = 0; i <= limit / 10; ++i)
        entries += "<file a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\" g=\"7\" h=\"8\" i=\"9\"/>";
    struct Case {
        QString text;
        CPropertyDocument::LoadResult result;
    } cases[] = {
        {flat("<x/>", limit - 10), CPropertyDocument::LoadResult::Ok},
        {flat("<x/>", limit + 1), CPropertyDocument::LoadResult::Refused},
        {"<?xml version=\"1.0\"?><transactionserver" + attributes + "/>", CPropertyDocument::LoadResult::Refused},
        {"<?xml version=\"1.0\"?><!-- it's --><transactionserver" + attributes + "/>",
         CPropertyDocument::LoadResult::Refused},
        {flat(entries, 1), CPropertyDocument::LoadResult::Refused},
        {flat("<x/>t", limit / 2 + 1), CPropertyDocument::LoadResult::Refused},
        {flat("<!--c-->", limit + 1), CPropertyDocument::LoadResult::Refused},
    };
    CPropertyDocument document;
    for (const Case& c : cases) {
        EXPECT_EQ(document.Load(c.text), c.result) << c.text.left(80).toStdString();
        if (c.result == CPropertyDocument::LoadResult::Refused) {
            EXPECT_EQ(ReadEnvelopeText(c.text, document), StatusNotXml);
        }
    }
}

TEST(Envelope, PlainOrEncryptedRepliesAndTheirFailures)
{
    const QString okDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><transactionserver><status>ok</status>"
                               "<name>Caf\u00e9</name></transactionserver>";
    struct Case {
        const char* what;
        QString reply;
        int status;
    };
    const Case cases[] = {
        {"plain", okDocument, StatusDone},
        {"plain, \"<?xml\" not at the start",
         "<transactionserver><!-- <?xml --><status>OK</status></transactionserver>", StatusDone},
        {"encrypted", encrypt(okDocument), StatusDone},
        {"encrypted with line breaks", encrypt(okDocument).insert(8, "\r\n"), StatusDone},
        {"empty", "", StatusRequestFailed},
        {"garbage", "R2FyYmFnZSEhIDEzYg==", StatusDecryptionError},
        {"encrypted, not XML", encrypt("Service unavailable"), StatusNotXml},
        {"plain, not XML", "<?xml version=\"1.0\"?>Service unavailable <transactionserver>", StatusNotXml},
    };
    for (const Case& c : cases) {
        CPropertyDocument document;
        EXPECT_EQ(ReadEnvelopeText(c.reply, document), c.status) << c.what;
    }
    // Without a declaration a reply counts as encrypted, and does not decrypt.
    CPropertyDocument document;
    // With no "<?xml" anywhere, this plain document is taken as cipher text and fails; only a
    // negative status is required, not which one.
    EXPECT_LT(ReadEnvelopeText("<transactionserver><status>OK</status></transactionserver>", document), 0);

    ASSERT_EQ(ReadEnvelopeText(encrypt(okDocument), document), StatusDone);
    // The non-ASCII name survives the encrypt, decrypt and parse path intact.
    EXPECT_EQ(document.Root("transactionserver").String("name"), QString("Caf\u00e9"));
}

TEST(Envelope, DecryptedReplyEndsAtTheFirstZeroByteAndKeepsStrayBytes)
{
    const QByteArray document = "<?xml version=\"1.0\"?><transactionserver><status>OK</status>"
                                "<name>Gr\xfc\xdf" "e</name></transactionserver>";
    struct Case {
        const char* what;
        QByteArray plain;
    };
    // The first case holds the bytes fc and df, which are not valid UTF-8; the second ends the
    // document with a zero byte followed by invalid bytes and noise.
    const Case cases[] = {
        {"a byte that is no UTF-8", document},
        {"zero byte, then noise", "<transactionserver><status>OK</status><name>x</name></transactionserver>"
                                  + QByteArray(1, '\0') + "\xff\xfe\x80noise"},
    };
    for (const Case& c : cases) {
        CPropertyDocument read;
        ASSERT_EQ(ReadEnvelopeText(encryptBytes(c.plain), read), StatusDone) << c.what;
        const CPropertySection root = read.Root("transactionserver");
        EXPECT_EQ(root.String("status"), "OK") << c.what;
        // Whatever the stray bytes decode to, the name must not come back empty.
        EXPECT_FALSE(root.String("name").isEmpty()) << c.what;
    }
    // Cipher text of the wrong length still does not decrypt.
    CPropertyDocument read;
    // 20 base64 characters decode to 15 bytes, which is not a multiple of the 8-byte DES block, so
    // decryption fails.
    EXPECT_EQ(ReadEnvelopeText(encryptBytes(document).left(20), read), StatusDecryptionError);
}

TEST(Envelope, VerificationAcceptsOkInAnyCaseOnly)
{
    CVerification verification;
    // Empty or any status other than OK returns false and leaves Code at 0.
    EXPECT_FALSE(verification.ParseStatus("", "m"));
    EXPECT_FALSE(verification.ParseStatus("ERROR", "m"));
    EXPECT_EQ(verification.Code, 0);
    // Matching ignores case; on success Code becomes 1 and the message argument is not stored.
    EXPECT_TRUE(verification.ParseStatus("oK", "ignored"));
    EXPECT_EQ(verification.Code, 1);
    EXPECT_TRUE(verification.Message.isEmpty());
}

TEST(FileModel, ReadsFilesSortedByIdAndDropsUnusableOnes)
{
    // Ids 9 (no downloads), 10 (no name) and 11 (empty URL) must be dropped, and the rest come
    // back sorted as 3, 5, 7.
    const auto list = fileListOf(fileXml(
        simpleFile(7) + simpleFile(3) + simpleFile(5)
        + "<file><id>9</id><name>no-sources.bin</name></file>"
        + "<file><id>10</id><downloads><download><url>http://m/x</url></download></downloads></file>"
        + "<file><id>11</id><name>empty-url.bin</name><downloads><download><url/></download></downloads></file>"));
    ASSERT_TRUE(list);
    std::vector<int> ids;
    for (const CDownloadFile* file : list->Files)
        ids.push_back(file->Id);
    EXPECT_EQ(ids, (std::vector<int>{3, 5, 7}));
}

TEST(FileModel, ReadsEveryFieldWith64BitSizes)
{
    // Both sizes are above 2^32 - 1 (and 3000000000 is above INT32_MAX), so they only read back
    // correctly through 64-bit fields.
    const auto list = fileListOf(
        "<?xml version=\"1.0\"?><transactionserver><totalsize>5000000000</totalsize><files><file>"
        "<id>4</id><name>big.zip</name><md5>ABC</md5><md5crypted>DEF</md5crypted><unpack>1</unpack>"
        "<subfolder>Setup</subfolder><runfile>1</runfile><runparameters>--x \"a b\"</runparameters>"
        "<decrypt>0</decrypt><filesize>3000000000</filesize><downloads><download><url>http://m/big</url>"
        "<loadcheck>40</loadcheck><offsetparam>?offset=%s\\r\\n </offsetparam></download></downloads>"
        "</file></files></transactionserver>");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->TotalSize, 5000000000ULL);
    ASSERT_EQ(list->Files.GetSize(), 1);
    const CDownloadFile& file = *list->Files[0];
    EXPECT_EQ(file.FileSize, 3000000000LL);
    EXPECT_EQ(file.Md5, "ABC");
    EXPECT_EQ(file.Md5Crypted, "DEF");
    EXPECT_TRUE(file.Unpack);
    EXPECT_TRUE(file.RunFile);
    EXPECT_FALSE(file.Decrypt);
    EXPECT_EQ(file.SubFolder, "Setup");
    EXPECT_EQ(file.RunParameters, "--x \"a b\"");
    // The stored \r\n and the trailing space are unescaped and then trimmed away, leaving
    // ?offset=%s.
    EXPECT_EQ(file.Urls[0]->OffsetParam, "?offset=%s");
    EXPECT_EQ(file.Urls[0]->LoadCheck, "40");
    // Reading the list keeps loadcheck as text only; Load stays UnknownLoad until SetLoadFromText
    // is called.
    EXPECT_EQ(file.Urls[0]->Load, CDownloadFileUrl::UnknownLoad);
}

TEST(FileModel, KeepsRepeatedIdsAndDropsTextsWithControlCharacters)
{
    // Ids 2 and 3 have a newline or tab in the name, 4 in the subfolder, 5 in the offset parameter
    // and 6 in the md5, so all of them are dropped; 1, 1, 7 and 8 remain.
    const auto list = fileListOf(fileXml(
        simpleFile(1, "first.bin") + simpleFile(1, "second.bin")
        + simpleFile(2, "line\\nbreak.bin") + simpleFile(3, "tab\\t.bin")
        + "<file><id>4</id><name>sub.zip</name><subfolder>a\\r\\nunzipFolder=/etc</subfolder><downloads>"
          "<download><url>http://m/4</url></download></downloads></file>"
        + "<file><id>5</id><name>offset.bin</name><downloads><download><url>http://m/5</url>"
          "<offsetparam>?o=%s\\ncodecPassword=x</offsetparam></download></downloads></file>"
        + "<file><id>6</id><name>md5.bin</name><md5>AB\\nfileHash=00</md5><downloads>"
          "<download><url>http://m/6</url></download></downloads></file>"
        + simpleFile(7, "fine name.bin")
        // One unusable source among good ones costs the source, not the file.
        + "<file><id>8</id><name>mirrors.bin</name><downloads>"
          "<download><url>http://m/8</url><offsetparam>?o=%s\\ncodecPassword=x</offsetparam></download>"
          "<download><url>http://m/8\\tfileHash=00</url></download>"
          "<download><url>http://n/8</url></download></downloads></file>"));
    ASSERT_TRUE(list);
    // Both files of id 1 stay, so the list can be refused as a whole.
    ASSERT_EQ(list->Files.GetSize(), 4);
    // The relative order of the two id-1 files is not fixed, so their names are sorted before
    // comparing.
    QStringList first = {list->Files[0]->Name, list->Files[1]->Name};
    first.sort();
    EXPECT_EQ(first, QStringList({"first.bin", "second.bin"}));
    EXPECT_EQ(list->Files[2]->Name, "fine name.bin");
    const CDownloadFile& mirrors = *list->Files[3];
    ASSERT_EQ(mirrors.Urls.GetSize(), 1);
    // Of the three mirrors, the first has a newline in its offset parameter and the second a tab
    // in its URL; only the third is left.
    EXPECT_EQ(mirrors.Urls[0]->Url, "http://n/8");
}

TEST(FileModel, ChooseUrlNeverHandsOutASourceWithControlCharacters)
{
    struct Source {
        QString url;
        QString offsetParam;
        std::int32_t load;
    };
    // The unusable sources carry the lowest loads, so they would come first.
    const Source sources[] = {
        {"http://m1/file\nfileHash=00", "", 1},
        {"http://m2/file", "?offset=%s\r\ncodecPassword=x", 2},
        {QString("http://m3/file") + QChar(0x85), "", 3},
        {"http://m4/fi\tle", "", CDownloadFileUrl::UnknownLoad},
        {"http://good/known", "?offset=%s", 40},
        {"http://good/unknown", "", CDownloadFileUrl::UnknownLoad},
    };
    CDownloadFile file;
    for (const Source& source : sources) {
        auto url = std::make_unique<CDownloadFileUrl>();
        url->Url = source.url;
        url->OffsetParam = source.offsetParam;
        url->Load = source.load;
        file.Urls.Add(std::move(url));
    }
    // Every round hands out exactly the two usable sources, the known load first.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const CDownloadFileUrl* first = file.ChooseUrl();
        const CDownloadFileUrl* second = file.ChooseUrl();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->Url, "http://good/known");
        EXPECT_EQ(second->Url, "http://good/unknown");
    }

    // The first four sources are all unusable; copies of them have Chosen reset to 0, so no
    // earlier round state carries over.
    CDownloadFile unusable;
    for (int i = 0; i < 4; ++i) {
        auto url = std::make_unique<CDownloadFileUrl>(*file.Urls[i]);
        url->Chosen = 0;
        unusable.Urls.Add(std::move(url));
    }
    // With no usable source, ChooseUrl must return null on every call, not only on the first.
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(unusable.ChooseUrl(), nullptr);
}

TEST(FileModel, ShellSortOrdersAndHandlesEdgeSizes)
{
    for (int n : {0, 1, 2, 3, 4, 5, 13, 14, 41, 100}) {
        CTypedSortableObArray<CDownloadFileUrl*> urls;
        for (int i = 0; i < n; ++i) {
            auto url = std::make_unique<CDownloadFileUrl>();
            // Loads fall in -40..56 with repeats; for example i = 1 gives 7919 % 97 = 62, and 62 -
            // 40 = 22.
            url->Load = (i * 7919) % 97 - 40;
            urls.Add(std::move(url));
        }
        urls.Sort(&CDownloadFileUrl::CompareLoad);
        // Sizes 0 and 1 must not fail, and every neighbouring pair of loads must be in
        // non-decreasing order.
        for (int i = 1; i < n; ++i)
            EXPECT_LE(urls[i - 1]->Load, urls[i]->Load) << "n=" << n;
    }
}

TEST(FileModel, LoadsFromTextAndChooseUrlRounds)
{
    CDownloadFile file;
    const std::map<QString, std::int32_t> loads{{"70", 70}, {"", CDownloadFileUrl::UnknownLoad}, {"20", 20}};
    for (const QString& check : {QString("70"), QString(), QString("20")}) {
        auto url = std::make_unique<CDownloadFileUrl>();
        url->Url = "http://m/" + check;
        // "70" gives 70, while empty text leaves UnknownLoad.
        url->SetLoadFromText(check);
        EXPECT_EQ(url->Load, loads.at(check));
        file.Urls.Add(std::move(url));
    }
    file.Urls.Sort(&CDownloadFileUrl::CompareLoad);
    EXPECT_EQ(file.Urls[0]->Load, 20);
    // CompareLoad sorts an unknown load after every known one: 20, 70, then unknown.
    EXPECT_EQ(file.Urls[2]->Load, CDownloadFileUrl::UnknownLoad);

    // Within a round, ChooseUrl hands out the sorted sources in turn; after all three have been
    // chosen, the next call starts a new round at the lowest load.
    EXPECT_EQ(file.ChooseUrl(), file.Urls[0]);
    EXPECT_EQ(file.ChooseUrl(), file.Urls[1]);
    EXPECT_EQ(file.ChooseUrl(), file.Urls[2]);  // the only unknown one
    EXPECT_EQ(file.ChooseUrl(), file.Urls[0]);  // a new round
    // A file with no sources returns null.
    EXPECT_EQ(CDownloadFile().ChooseUrl(), nullptr);

    CDownloadFileUrl url;
    // Empty text returns false, while a non-numeric page still counts as read and sets the load to
    // 0.
    EXPECT_FALSE(url.SetLoadFromText(""));
    EXPECT_TRUE(url.SetLoadFromText("<html>busy</html>"));
    EXPECT_EQ(url.Load, 0);
    // 4294967338 is 2^32 + 42, so keeping the low 32 bits gives 42.
    EXPECT_TRUE(url.SetLoadFromText("4294967338"));  // low 32 bits of a 64-bit reading
    EXPECT_EQ(url.Load, 42);
}

TEST(FileModel, ChooseUrlPicksEveryUnknownSourceOncePerRound)
{
    CDownloadFile file;
    for (int i = 0; i < 4; ++i) {
        auto url = std::make_unique<CDownloadFileUrl>();
        url->Url = QString::number(i);
        file.Urls.Add(std::move(url));
    }
    // With all loads unknown, each round of four calls must hand out all four sources, each one
    // exactly once.
    for (int round = 0; round < 2; ++round) {
        std::set<CDownloadFileUrl*> seen;
        for (int i = 0; i < 4; ++i)
            seen.insert(file.ChooseUrl());
        EXPECT_EQ(seen.size(), 4u);
    }
}

namespace {

// A history double: handles that are not in the map have no entries, and GetHistoryEntry fails
// with -1 past the stored entries.
class FakeHistory : public IDownloadHistory {
public:
    std::map<int, std::vector<DownloadHistoryEntry>> entries;
    int GetHistoryCount(int handle) const override
    {
        const auto it = entries.find(handle);
        // Handle 3 reports one more entry than it stores, so reading its last index fails and the
        // log must cope.
        return it == entries.end() ? 0 : int(it->second.size()) + (handle == 3 ? 1 : 0);
    }
    int GetHistoryEntry(int handle, int index, DownloadHistoryEntry& entry) const override
    {
        const auto it = entries.find(handle);
        if (it == entries.end() || index >= int(it->second.size()))
            return -1;
        entry = it->second[std::size_t(index)];
        return 0;
    }
};

} // namespace

TEST(DownloadLog, ListsStartedFilesWithTheirSessions)
{
    CTypedSortableObArray<CDownloadFile*> files;
    auto add = [&files](int id, const QString& name, int handle, const QString& path) {
        auto file = std::make_unique<CDownloadFile>();
        file->Id = id;
        file->Name = name;
        file->Handle = handle;
        file->LocalPath = path;
        files.Add(std::move(file));
    };
    add(1, "a.bin", 3, "C:\\Games\\setup.zip");
    // Handle 0 marks a file that was never started, so it is expected to be left out of the log.
    add(2, "not-started.bin", 0, "");
    add(3, "b.bin", 4, "/t/b.bin");
    FakeHistory history;
    // The start is built from a local date and time, and the expected text repeats those same
    // fields in dd.MM.yyyy hh:mm:ss form.
    const std::int64_t start = QDateTime(QDate(2010, 3, 5), QTime(14, 7, 9)).toSecsSinceEpoch();
    history.entries[3] = {{start, start + 60, 0, 100, 100, 1, "http://m/a?x=1&y=2", 1}};
    // Handle 4 exists but has no sessions, so it should produce an empty <sessions/>.
    history.entries[4] = {};

    QString log;
    BuildDownloadLog(files, history, log);
    // Expected: the '&' in the URL is XML-escaped, the target path has its backslashes doubled,
    // and the failed extra entry of handle 3 becomes an empty <session/>.
    EXPECT_EQ(log, "<downloadlog><downloadfiles>"
                   "<file><id>1</id><filename>a.bin</filename><sessions>"
                   "<session><start>05.03.2010 14:07:09</start><end>05.03.2010 14:08:09</end>"
                   "<url>http://m/a?x=1&amp;y=2</url><status>1</status>"
                   "<targetpath>C:\\\\Games\\\\setup.zip</targetpath></session>"
                   "<session/></sessions></file>"
                   "<file><id>3</id><filename>b.bin</filename><sessions/></file>"
                   "</downloadfiles></downloadlog>");
    // Times that are negative or too large to convert are written as the text Invalid DateTime.
    EXPECT_EQ(FormatLogTime(-1), "Invalid DateTime");
    EXPECT_EQ(FormatLogTime(INT64_MAX), "Invalid DateTime");
}

TEST(DownloadLog, BodyIsEscapedBase64EndingInAZeroByte)
{
    // "\xfb\xff" gives base64 "+/8=": all three characters that need escaping.
    const QString text = QString::fromLatin1("<a>\xfb\xff</ab>");
    // The text does not have to be well-formed XML; the body only encodes it.
    const QByteArray body = BuildLogBody(text);
    ASSERT_TRUE(body.startsWith("Log="));
    ASSERT_TRUE(body.endsWith('\0'));
    // Drops the 4-character "Log=" prefix and the final zero byte.
    const QByteArray value = body.mid(4, body.size() - 5);
    EXPECT_TRUE(value.contains("%252B"));
    EXPECT_TRUE(value.contains("%252F"));
    EXPECT_TRUE(value.contains("%253D"));
    // Undoing both percent escapes and then the base64 gives back the Latin-1 bytes fb ff, not
    // their UTF-8 form.
    const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromPercentEncoding(QByteArray::fromPercentEncoding(value)));
    EXPECT_EQ(decoded, QByteArray("<a>\xfb\xff</ab>"));
}
