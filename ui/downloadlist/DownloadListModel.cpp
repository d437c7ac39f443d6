#include "ui/downloadlist/DownloadListModel.h"

#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "ui/downloadlist/FormatSize.h"

#include <QTextDocument>

namespace dlm::ui {

using protocol::CDownloadFile;

std::unique_ptr<CDownloadFile> CopyDownloadFile(const CDownloadFile& file)
{
    auto copy = std::make_unique<CDownloadFile>();
    copy->Id = file.Id;
    copy->FileSize = file.FileSize;
    copy->Name = file.Name;
    copy->Md5 = file.Md5;
    copy->Md5Crypted = file.Md5Crypted;
    copy->SubFolder = file.SubFolder;
    copy->RunParameters = file.RunParameters;
    copy->Unpack = file.Unpack;
    copy->RunFile = file.RunFile;
    copy->Decrypt = file.Decrypt;
    copy->LocalPath = file.LocalPath;
    copy->ProcessingStep = file.ProcessingStep;
    copy->StepDetail = file.StepDetail;
    copy->Handle = file.Handle;
    copy->Percent = file.Percent;
    copy->CancelRequested = file.CancelRequested;
    copy->RetryCount = file.RetryCount;
    copy->BytesDone = file.BytesDone;
    for (const auto* url : file.Urls)
        copy->Urls.Add(std::make_unique<protocol::CDownloadFileUrl>(*url));
    return copy;
}

CDownloadListModel::CDownloadListModel(QObject* parent)
    : QAbstractTableModel(parent), m_templates(StatusTemplates::Load())
{
}

CDownloadListModel::~CDownloadListModel() = default;

int CDownloadListModel::rowCount(const QModelIndex& parent) const
{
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
    case Qt::ToolTipRole: return Qt::convertFromPlainText(r->Caption(index.column()), Qt::WhiteSpaceNormal);
    case Qt::TextAlignmentRole: {
        const bool centred = index.column() == ColumnSize || index.column() == ColumnAmount;
        return QVariant::fromValue(Qt::Alignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    case MarkupItemRole:
        return r->IsMarkupItem(index.column());
    case RecordRole:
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
    return (QString::number(file.Id) + QLatin1Char('|') + file.Name).toLower();
}

int CDownloadListModel::BuildRows(const protocol::CDownloadInstructions& document)
{
    std::vector<std::unique_ptr<CDownloadFile>> added;
    QHash<QString, bool> seen;
    for (const CDownloadFile* file : document.Files) {
        const QString key = FileKey(*file);
        // A key given twice in one document still makes one row.
        if (m_fileByKey.contains(key) || seen.contains(key))
            continue;
        seen.insert(key, true);
        added.push_back(CopyDownloadFile(*file));
    }
    if (!added.empty()) {
        const int first = rowCount();
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
        for (auto& file : added) {
            file->ProcessingStep = protocol::StepNone;
            file->LocalPath.clear();
            const QString key = FileKey(*file);
            auto record = std::make_unique<CRecordDownloadFile>(file.get());
            record->SetCaption(CRecordDownloadFile::ItemName, file->Name);
            record->SetCaption(CRecordDownloadFile::ItemSize, FormatSize("%.1f", static_cast<double>(file->FileSize)));
            record->SetItemMarkup(CRecordDownloadFile::ItemStatus,
                                  InitialStatusLines(record->Caption(CRecordDownloadFile::ItemStatus)));
            m_fileByKey.insert(key, file.get());
            m_recordByKey.insert(key, record.get());
            m_files.push_back(std::move(file));
            m_records.push_back(std::move(record));
        }
        endInsertRows();
    }
    RefreshStatus();
    return static_cast<int>(added.size());
}

void CDownloadListModel::RefreshStatus()
{
    bool changed = false;
    for (auto& r : m_records) {
        CDownloadFile* file = r->file();
        if (!file)
            continue;
        const QString amount = FormatSize("%.1f", static_cast<double>(file->BytesDone));
        if (r->Caption(CRecordDownloadFile::ItemAmount) != amount) {
            r->SetCaption(CRecordDownloadFile::ItemAmount, amount);
            changed = true;
        }
        const StatusCell cell = BuildStatusCell(*file, m_templates);
        if (r->SetItemMarkup(CRecordDownloadFile::ItemStatus, StatusCellLines(cell.markup)))
            changed = true;
        if (r->Caption(CRecordDownloadFile::ItemStatus) != cell.caption) {
            r->SetCaption(CRecordDownloadFile::ItemStatus, cell.caption);
            changed = true;
        }
    }
    // One notice for the whole list, so the view repaints once.
    if (changed && !m_records.empty())
        emit dataChanged(index(0, ColumnAmount), index(rowCount() - 1, ColumnStatus));
}

} // namespace dlm::ui
