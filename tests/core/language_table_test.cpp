/*
 * Checks the language table, which is loaded from UTF-16 or Windows-1252 key=value text. The tests
 * check that the compiled English and German tables list the same keys in the same order with CR
 * LF line ends, and that each load replaces the whole table. They also check how lookups apply
 * defaults, suffixes, #cr# line breaks and %s arguments. All tests share the one CLanguageTable
 * instance, so each loads the text it reads before looking anything up.
 */
#include "core/LanguageTable.h"

#include <gtest/gtest.h>

using namespace dlm::core;

namespace {

// Builds little-endian UTF-16 bytes after the FF FE byte-order mark, writing the low byte of each
// QChar first: "T=" becomes FF FE 54 00 3D 00.
QByteArray utf16Table(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// The table is a process-wide singleton: every test loads what it needs.
CLanguageTable& loaded(const QString& text)
{
    auto& table = CLanguageTable::instance();
    // This is EXPECT rather than ASSERT because googletest's fatal assertions work only in
    // functions returning void.
    EXPECT_TRUE(table.LoadLanguageData(utf16Table(text)));
    return table;
}

} // namespace

TEST(LanguageTable, CompiledTablesHaveTheSameKeysInOrder)
{
    auto keysOf = [](int id) {
        const QByteArray bytes = LanguageResource(id);
        EXPECT_TRUE(bytes.startsWith("\xFF\xFE")) << "UTF-16LE with BOM";
        // The text after the two-byte mark is read as UTF-16, and each line that contains '=' adds
        // the trimmed text before its first '='.
        QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                          (bytes.size() - 2) / 2);
        EXPECT_TRUE(text.endsWith("\r\n"));
        // Equal counts mean that no line ends in a bare LF.
        EXPECT_EQ(text.count("\r\n"), text.count('\n')) << "every line ends with CR LF";
        QStringList keys;
        for (const QString& line : text.split("\r\n"))
            if (line.contains('='))
                keys << line.section('=', 0, 0).trimmed();
        return keys;
    };
    const QStringList english = keysOf(LanguageEnglish);
    EXPECT_EQ(english, keysOf(LanguageGerman));
    EXPECT_EQ(english.size(), 64);
    EXPECT_EQ(english.first(), "T_MsgBox_UpdateNotification");
    EXPECT_EQ(english.last(), "T_PageDownload_TimeLeft");
    EXPECT_TRUE(LanguageResource(999).isEmpty());
}

TEST(LanguageTable, EnglishThenGermanReplacesEverything)
{
    auto& table = CLanguageTable::instance();
    ASSERT_TRUE(table.LoadLanguage(LanguageEnglish));
    EXPECT_TRUE(table.IsLoaded());
    EXPECT_EQ(table.GetText("t_msgbox_errornoorderid"),
              "Error reading order id. Please obtain a new copy from your reseller's website.\n"
              "If this problem still persists, please contact support.");
    for (const char* key : {"T_PageDownload_MsgBox_RunInstallation", "T_PageDownload_MsgBox_Success"})
        EXPECT_TRUE(table.GetText(key).startsWith("All %s installation files were downloaded successfully"))
            << key;
    EXPECT_EQ(table.GetText("T_PageProductInfo_lblInformation_Part3"), "Click \"Next\" to continue.");
    EXPECT_EQ(table.GetText("T_PageProductInfo_lblInformation_Part1"), "Thanks for your order at %s");

    ASSERT_TRUE(table.LoadLanguage(LanguageGerman));
    EXPECT_EQ(table.GetText("T_PageDownload_Column_Size"), QStringLiteral("Größe"));
    // The German empty value replaces the English one instead of falling back to it.
    EXPECT_EQ(table.GetText("T_PageProductInfo_lblInformation_Part1"), "") << "empty German value";
    EXPECT_TRUE(table.GetText("T_PageProductInfo_MsgBox_QuestionFoundInstallation").contains("gefunden.\n\nMöchten"));

    EXPECT_FALSE(table.LoadLanguage(12345));
    EXPECT_EQ(table.GetText("T_PageDownload_Column_Size"), QStringLiteral("Größe")) << "a failed load keeps the table";
}

TEST(LanguageTable, LineParsing)
{
    auto& table = loaded(QStringLiteral(
        "// Banner\r\n"
        "T_Tight=value\r\n"
        "   T_Loose    =    value   \r\n"
        "T_TwoEquals = a = b\r\n"
        "// comment = becomes an entry\r\n"
        "T_Breaks = one#cr##cr#two\r\n"
        "T_Dup = first\r\n"
        "T_Dup = second\n"
        "no equals sign here\r\n"
        "T_Last = no line end"));
    // Keys match without regard to case, and spaces around keys and values are trimmed. The value
    // starts after the first '=', a line without '=' is ignored, a bare LF still ends a line, and
    // the later of two equal keys wins.
    EXPECT_EQ(table.GetText("T_Tight"), "value");
    EXPECT_EQ(table.GetText("t_loose"), "value");
    EXPECT_EQ(table.GetText("T_TwoEquals"), "a = b");
    EXPECT_EQ(table.GetText("// comment"), "becomes an entry");
    // Each #cr# becomes a line break, so two in a row leave an empty line.
    EXPECT_EQ(table.GetText("T_Breaks"), "one\n\ntwo");
    EXPECT_EQ(table.GetText("T_Dup"), "second");
    EXPECT_EQ(table.GetText("T_Last"), "no line end");
}

TEST(LanguageTable, DefaultsAndSuffixes)
{
    auto& table = loaded(QStringLiteral("T_A = alpha\r\n"));
    EXPECT_EQ(table.GetText("T_A", ": "), "alpha: ");
    // A missing key gives the default followed by the suffix, and a #cr# in the default is
    // converted the same way as one in a value.
    EXPECT_EQ(table.GetText("T_Missing", " suffix"), " suffix");
    EXPECT_EQ(table.GetText("T_Missing", "", "fallback#cr#"), "fallback\n");
    EXPECT_EQ(table.GetText(QString(), "s", "default"), "default") << "a null key returns the default as it is";

    // Without a BOM the bytes are Windows-1252.
    ASSERT_TRUE(table.LoadLanguageData(QByteArray("T_Euro = \x80 \xE4\r\n")));
    EXPECT_EQ(table.GetText("T_Euro"), QStringLiteral("€ ä"));
    EXPECT_FALSE(table.LoadLanguageData(QByteArray()));

    // A resource with no entries empties the table: lookups then give "".
    ASSERT_TRUE(table.LoadLanguageData(utf16Table("// only a banner\r\n")));
    EXPECT_FALSE(table.IsLoaded());
    // With nothing loaded the lookup gives "" and ignores both the default and the suffix.
    EXPECT_EQ(table.GetText("T_Missing", "suffix", "default"), "");
}

TEST(LanguageTable, FormattedText)
{
    auto& table = loaded(QStringLiteral(
        "T_Two = All %s files to \"%s\"\r\n"
        "T_Percent = 50 % done %\r\n"
        "T_Digit = %1 and %d\r\n"
        "T_Double = %%s\r\n"));
    const struct {
        const char* key;
        QStringList arguments;
        QString expected;
    } cases[] = {
        {"T_Two", {"Prod", "/opt/x/"}, "All Prod files to \"/opt/x/\""},
        {"T_Two", {"Prod"}, "All Prod files to \"%s\""},
        {"T_Two", {}, "All %s files to \"%s\""},
        {"T_Two", {QString()}, "All %s files to \"%s\""},
        {"T_Percent", {}, "50 % done %"},
        {"T_Digit", {"7"}, "%1 and 7"},
        {"T_Double", {"x"}, "%x"},
        {"T_Missing", {"x"}, ""},
    };
    // GetFormattedText fills each %s in turn. With one argument the second %s stays, and a null
    // argument leaves it unfilled. %d is filled but %1 is not, and in %%s only the %s part is
    // filled, giving %x.
    for (const auto& c : cases)
        EXPECT_EQ(table.GetFormattedText(c.key, "", "", c.arguments), c.expected) << c.key;
}
