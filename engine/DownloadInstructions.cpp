/*
 * Turns the instructions text into an SDownloadInstructions and writes one back as text. Parsing
 * splits the text at line feeds and each line at its first '=', so "unzipFolder=a=b" yields the
 * folder "a=b". Formatting emits only the keys that carry something, with fileHash written every
 * time, and writes no fileHashUnencrypted line.
 */
#include "engine/DownloadInstructions.h"

#include "core/LeadingNumber.h"

#include <QStringList>

namespace dlm::engine {

SDownloadInstructions ParseDownloadInstructions(const QString& text)
{
    SDownloadInstructions result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Each line is a copy, so chopping its carriage return leaves the split list untouched.
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        const auto is = [&key](const char* name) {
            return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
        };
        // A key matches in any case, so "FILEHASH=..." fills fileHash.
        if (is("codecPassword")) {
            result.codecPassword = value;
        } else if (is("codecIV")) {
            result.codecIV = value;
        } else if (is("fileHash")) {
            result.fileHash = value;
        } else if (is("fileHashUnencrypted")) {
            result.fileHashUnencrypted = value;
        } else if (is("unzipFlag")) {
            // Only the leading number of the value is taken.
            result.unzipFlag = core::ParseLeadingInt32(value);
            result.processingState = ProcessingWaiting;
        } else if (is("unzipFolder")) {
            result.unzipFolder = value;
        } else if (is("usePhpOffsetFlag")) {
            result.offsetPattern = value;
        } else if (is("mirrorUrl") && !value.isEmpty()) {
            result.mirrors << value;
        }
    }
    return result;
}

QString FormatDownloadInstructions(const SDownloadInstructions& instructions)
{
    QString text;
    const auto line = [&text](const char* key, const QString& value) {
        text += QLatin1String(key) + QLatin1Char('=') + value + QLatin1Char('\n');
    };
    // The IV is written only together with a key, so an IV without a key is not written.
    if (!instructions.codecPassword.isEmpty()) {
        line("codecPassword", instructions.codecPassword);
        line("codecIV", instructions.codecIV);
    }
    // Written even when empty, as the line "fileHash=".
    line("fileHash", instructions.fileHash);
    if (instructions.unzipFlag != 0) {
        line("unzipFlag", QString::number(instructions.unzipFlag));
        // A folder is written only under a nonzero unzipFlag; without one it is not written.
        if (!instructions.unzipFolder.isEmpty())
            line("unzipFolder", instructions.unzipFolder);
    }
    if (!instructions.offsetPattern.isEmpty())
        line("usePhpOffsetFlag", instructions.offsetPattern);
    for (const QString& mirror : instructions.mirrors)
        line("mirrorUrl", mirror);
    return text;
}

} // namespace dlm::engine
