/*
 * Presents download files as a four-column table model, one row per file key, each backed by a
 * record holding the captions and status markup. Files enter through AddRows, directly or via
 * BuildRows, which first makes reset copies the model owns; keys already present are skipped. The
 * file objects stay live: RefreshStatus and RefreshFile re-read progress and step, rebuild the
 * amount caption and the status cell from the loaded status templates, and signal only the
 * amount-to-status columns.
 */
#include "ui/downloadlist/DownloadListModel.h"

#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "ui/downloadlist/FormatSize.h"

#include <QTextDocument>

namespace dlm::ui {

using protocol::CDownloadFile;

CDownloadListModel::CDownloadListModel(QObject* parent)
    : QAbstractTableModel(parent), m_templates(StatusTemplates::Load())
{
}

CDownloadListModel::~CDownloadListModel() = default;

int CDownloadListModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(m_records.size());
}

int CDownloadListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

CRecordDownloadFile* CDownloadListModel::record(int row) const
{
    if (row < 0 || row >= static_cast<int>(m_records.size()))
        return nullptr;
    return m_records[static_cast<std::size_t>(row)].get();
}

QVariant CDownloadListModel::data(const QModelIndex& index, int role) const
{
    const CRecordDownloadFile* r = record(index.row());
    if (!r || index.column() < 0 || index.column() >= ColumnCount)
        return {};
    switch (role) {
    case Qt::DisplayRole: return r->Caption(index.column());
    // A tooltip that looks like markup is rendered as such; a file name
    // from the server is shown as the text it is.
    case Qt::ToolTipRole: {
        QString tip = r->Caption(index.column());
        // The status says that a file failed; its tooltip says why.
        if (index.column() == ColumnStatus && r->file() && !r->file()->FailureReason.isEmpty())
            tip += QLatin1Char('\n') + r->file()->FailureReason;
        return Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal);
    }
    case Qt::TextAlignmentRole: {
        const bool centred = index.column() == ColumnSize || index.column() == ColumnAmount;
        return QVariant::fromValue(Qt::Alignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    case MarkupItemRole:
        return r->IsMarkupItem(index.column());
    case RecordRole:
        // The record is handed out as a bare pointer; the model's row list keeps owning it.
        return QVariant::fromValue(static_cast<void*>(const_cast<CRecordDownloadFile*>(r)));
    default:
        return {};
    }
}

QVariant CDownloadListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole)
        return {};
    static const char* const keys[ColumnCount] = {
        "T_PageDownload_Column_Name", "T_PageDownload_Column_Size", "T_PageDownload_Column_DownloadedBytes",
        "T_PageDownload_Column_Status"};
    if (section < 0 || section >= ColumnCount)
        return {};
    return QLatin1Char(' ') + core::GetText(QLatin1String(keys[section]));
}

QString CDownloadListModel::FileKey(const CDownloadFile& file)
{
    return protocol::FileKey(file);
}

// The copies start over, with no step and no local path, so their rows show as not begun however
// far the document's files had got. The model keeps them in m_owned, so the rows do not point into
// the document.
int CDownloadListModel::BuildRows(const protocol::CDownloadInstructions& document)
{
    std::vector<CDownloadFile*> copies;
    for (const CDownloadFile* file : document.Files) {
        auto copy = protocol::CopyDownloadFile(*file);
        copy->ProcessingStep = protocol::StepNone;
        copy->LocalPath.clear();
        copies.push_back(copy.get());
        m_owned.push_back(std::move(copy));
    }
    return AddRows(copies);
}

// Two passes: the first drops keys the model already has and keys repeated within this call, so
// beginInsertRows can announce the exact count; files A, B, A with A already present add one row,
// B. New rows go at the end.
int CDownloadListModel::AddRows(const std::vector<CDownloadFile*>& files)
{
    std::vector<CDownloadFile*> added;
    QHash<QString, bool> seen;
    for (CDownloadFile* file : files) {
        const QString key = FileKey(*file);
        // A key given twice still makes one row.
        if (m_fileByKey.contains(key) || seen.contains(key))
            continue;
        seen.insert(key, true);
        added.push_back(file);
    }
    if (!added.empty()) {
        const int first = rowCount();
        // The last new row is first plus count minus 1: two rows added to a list of three are rows
        // 3 and 4.
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
        for (CDownloadFile* file : added) {
            const QString key = FileKey(*file);
            auto record = std::make_unique<CRecordDownloadFile>(file);
            record->SetCaption(CRecordDownloadFile::ItemName, file->Name);
            record->SetCaption(CRecordDownloadFile::ItemSize, FormatSize("%.1f", static_cast<double>(file->FileSize)));
            record->SetItemMarkup(CRecordDownloadFile::ItemStatus,
                                  InitialStatusLines(record->Caption(CRecordDownloadFile::ItemStatus)));
            m_fileByKey.insert(key, file);
            m_recordByKey.insert(key, record.get());
            m_files.push_back(file);
            m_records.push_back(std::move(record));
        }
        endInsertRows();
    }
    // Runs even when nothing was added, bringing the amount and status of old and new rows up to
    // date.
    RefreshStatus();
    return static_cast<int>(added.size());
}

bool CDownloadListModel::RefreshRow(CRecordDownloadFile& r)
{
    const CDownloadFile* file = r.file();
    if (!file)
        return false;
    bool changed = false;
    // A row that has not started yet has no amount to show.
    const bool started = file->BytesDone > 0 || file->ProcessingStep == protocol::StepDownloadFinished;
    // Started means some bytes done or the step finished, so a finished file of zero bytes still
    // shows its amount.
    const QString amount = started ? FormatSize("%.1f", static_cast<double>(file->BytesDone)) : QString();
    if (r.Caption(CRecordDownloadFile::ItemAmount) != amount) {
        r.SetCaption(CRecordDownloadFile::ItemAmount, amount);
        changed = true;
    }
    // Markup and caption are compared separately, so a change in either alone marks the row as
    // changed.
    const StatusCell cell = BuildStatusCell(*file, m_templates);
    if (r.SetItemMarkup(CRecordDownloadFile::ItemStatus, StatusCellLines(cell.markup)))
        changed = true;
    if (r.Caption(CRecordDownloadFile::ItemStatus) != cell.caption) {
        r.SetCaption(CRecordDownloadFile::ItemStatus, cell.caption);
        changed = true;
    }
    return changed;
}

void CDownloadListModel::RefreshStatus()
{
    bool changed = false;
    // RefreshRow comes first in the expression, so every row is refreshed even after an earlier
    // one has changed.
    for (auto& r : m_records)
        changed = RefreshRow(*r) || changed;
    // One notice for the whole list, so the view repaints once.
    if (changed && !m_records.empty())
        emit dataChanged(index(0, ColumnAmount), index(rowCount() - 1, ColumnStatus));
}

// Matches by the file object's address, not by its key, so only a file the model holds is found;
// the first match ends the search.
void CDownloadListModel::RefreshFile(const CDownloadFile& file)
{
    for (std::size_t row = 0; row < m_records.size(); ++row) {
        if (m_records[row]->file() != &file)
            continue;
        if (RefreshRow(*m_records[row]))
            emit dataChanged(index(int(row), ColumnAmount), index(int(row), ColumnStatus));
        return;
    }
}

} // namespace dlm::ui
