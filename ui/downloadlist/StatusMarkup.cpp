/*
 * Turns a file's processing step into the caption and markup of its status cell. StepKey maps step
 * and detail to a language-table key, and StatusText looks that key up. BuildStatusCell then
 * chooses between a plain text cell and a progress bar, filling placeholders in the templates
 * StatusTemplates::Load reads. StatusCellLines wraps content into the four lines a row record
 * stores. AllStatusTexts lists the same keys StepKey returns so the view can size the Status
 * column, and the two must stay in step.
 */
#include "ui/downloadlist/StatusMarkup.h"

#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "ui/MarkupTemplates.h"

#include <algorithm>

namespace dlm::ui {

using protocol::CDownloadFile;

namespace {

const QString PanelBegin = QStringLiteral("<StackPanel VerticalAlignment='Center'>");
const QString PanelEnd = QStringLiteral("</StackPanel>");

QString StepKey(const CDownloadFile& file)
{
    // The detail refines two steps: Downloading becomes WaitingForPass or DownloadConnecting, and
    // DownloadError becomes HeldBack. An unlisted step falls to the default and gets an empty key.
    switch (file.ProcessingStep) {
    case protocol::StepNone: return QStringLiteral("T_PageDownload_ProcessingStep_None");
    case protocol::StepDownloading:
        if (file.StepDetail == DetailWaitingForPass)
            return QStringLiteral("T_PageDownload_ProcessingStep_WaitingForPass");
        return file.StepDetail == DetailConnecting ? QStringLiteral("T_PageDownload_ProcessingStep_DownloadConnecting")
                                                   : QStringLiteral("T_PageDownload_ProcessingStep_Downloading");
    case protocol::StepDownloadPaused: return QStringLiteral("T_PageDownload_ProcessingStep_DownloadPaused");
    case protocol::StepDownloadFinished: return QStringLiteral("T_PageDownload_ProcessingStep_DownloadFinished");
    case protocol::StepDownloadCanceled: return QStringLiteral("T_PageDownload_ProcessingStep_DownloadCanceled");
    case protocol::StepDownloadError:
        return file.StepDetail == DetailHeldBack ? QStringLiteral("T_PageDownload_ProcessingStep_HeldBack")
                                                 : QStringLiteral("T_PageDownload_ProcessingStep_DownloadError");
    case protocol::StepUnzipping: return QStringLiteral("T_PageDownload_ProcessingStep_Unzipping");
    case protocol::StepUnzipError: return QStringLiteral("T_PageDownload_ProcessingStep_UnzipError");
    default: return {};
    }
}

QString TextCell(const StatusTemplates& templates, const QString& caption)
{
    QString m = templates.text;
    // The caption is escaped so a "<" or "&" in a translation cannot break the markup.
    m.replace(QStringLiteral("%Caption%"), EscapeXml(caption));
    return m;
}

} // namespace

QStringList AllStatusTexts()
{
    // These are exactly the eleven keys StepKey can return, so the widest of them is the widest
    // caption a cell shows.
    static const char* const keys[] = {
        "T_PageDownload_ProcessingStep_None",          "T_PageDownload_ProcessingStep_Downloading",
        "T_PageDownload_ProcessingStep_DownloadConnecting", "T_PageDownload_ProcessingStep_DownloadPaused",
        "T_PageDownload_ProcessingStep_DownloadFinished", "T_PageDownload_ProcessingStep_DownloadCanceled",
        "T_PageDownload_ProcessingStep_DownloadError",  "T_PageDownload_ProcessingStep_HeldBack",
        "T_PageDownload_ProcessingStep_WaitingForPass",
        "T_PageDownload_ProcessingStep_Unzipping",      "T_PageDownload_ProcessingStep_UnzipError"};
    QStringList texts;
    for (const char* key : keys)
        texts << core::GetText(QLatin1String(key));
    return texts;
}

StatusTemplates StatusTemplates::Load()
{
    return {LoadTemplateText(TemplateStatusProgress), LoadTemplateText(TemplateStatusText)};
}

QString StatusText(const CDownloadFile& file)
{
    const QString key = StepKey(file);
    // An unknown step gives an empty caption instead of looking up an empty key.
    return key.isEmpty() ? QString() : core::GetText(key);
}

StatusCell BuildStatusCell(const CDownloadFile& file, const StatusTemplates& templates)
{
    StatusCell cell;
    cell.caption = StatusText(file);
    const bool downloading = file.ProcessingStep == protocol::StepDownloading;
    const bool unzipping = file.ProcessingStep == protocol::StepUnzipping;
    // A download at zero percent with zero bytes shows the None text as plain text, not a bar at
    // 0.
    if (downloading && file.Percent == 0.0 && file.BytesDone == 0) {
        // Just started: nothing to show in a bar yet.
        cell.caption = core::GetText(QStringLiteral("T_PageDownload_ProcessingStep_None"));
        cell.markup = TextCell(templates, cell.caption);
        return cell;
    }
    // A transfer that is over shows no bar: it would stand still until the
    // rest of its pass has ended.
    if ((!downloading && !unzipping) || (downloading && file.StepDetail == DetailWaitingForPass)) {
        cell.markup = TextCell(templates, cell.caption);
        return cell;
    }
    const bool green = unzipping;
    // Ranges fetched ahead of the contiguous start count for the bar too:
    // the engine's percent covers only that start, and a bar standing still
    // while the bytes arrive looks hung.
    double percent = file.Percent;
    // Worked example: the engine says 10 but 600 of 1000 bytes have arrived, so the bar shows
    // min(99, 60) = 60. The 99 cap leaves 100 to the engine, and a FileSize of 0 skips the
    // division.
    if (downloading && file.FileSize > 0)
        percent = std::max(percent, std::min(99.0, 100.0 * double(file.BytesDone) / double(file.FileSize)));
    // A bar never reaches outside its frame, whatever the engine reports.
    percent = std::clamp(percent, 0.0, 100.0);
    QString m = templates.progress;
    m.replace(QStringLiteral("%WidthOuter%"), QStringLiteral("104"));
    m.replace(QStringLiteral("%Width%"), QStringLiteral("102"));
    m.replace(QStringLiteral("%WidthInner%"), QStringLiteral("100"));
    // Unzipping takes the first colour of each pair, which is the `green` case; downloading takes
    // the second.
    m.replace(QStringLiteral("%ColorDark%"), green ? QStringLiteral("#FF34c057") : QStringLiteral("#FF4fa6d5"));
    m.replace(QStringLiteral("%ColorLight%"), green ? QStringLiteral("#FF76fc88") : QStringLiteral("#FFa3defd"));
    // The %.0f format rounds, so 59.6 becomes 60 in both the bar position and the label.
    m.replace(QStringLiteral("%CurPos%"), QString::asprintf("%.0f", percent));
    // An unpacking that has not reported progress yet says what it does
    // rather than show a bare "0 %".
    const QString barText = unzipping && percent < 1.0 ? cell.caption : QString::asprintf("%.0f %%", percent);
    m.replace(QStringLiteral("%CaptionPercentage%"), EscapeXml(barText));
    m.replace(QStringLiteral("%Caption%"), EscapeXml(cell.caption));
    cell.markup = m;
    cell.bar = true;
    return cell;
}

QStringList StatusCellLines(const QString& content)
{
    // The empty third line is the spacer that PaintedMarkup drops from a four-line cell.
    return {PanelBegin, content, QString(), PanelEnd};
}

QStringList InitialStatusLines(const QString& caption)
{
    // These are three lines with no spacer, so PaintedMarkup keeps all of them.
    return {PanelBegin,
            QStringLiteral("<TextBlock Margin='0,0,0,0' TextAlignment='Left' VerticalAlignment='Center' "
                           "TextTrimming='WordEllipsis'>")
                + EscapeXml(caption) + QStringLiteral("</TextBlock>"),
            PanelEnd};
}

} // namespace dlm::ui
