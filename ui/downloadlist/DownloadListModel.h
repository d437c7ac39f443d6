// The download list's table: one row per installation file, in the order of
// the file-list document, with name, size, bytes transferred and status.
// The model owns the page's copies of the files; rows are only ever added.
#pragma once

#include "ui/downloadlist/RecordDownloadFile.h"
#include "ui/downloadlist/StatusMarkup.h"

#include <QAbstractTableModel>
#include <QHash>

#include <memory>
#include <vector>

namespace dlm::protocol {
class CDownloadFile;
class CDownloadInstructions;
}

namespace dlm::ui {

class CDownloadListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColumnName = 0, ColumnSize = 1, ColumnAmount = 2, ColumnStatus = 3, ColumnCount = 4 };
    enum Role {
        MarkupItemRole = Qt::UserRole + 1,   // bool: the cell is drawn from markup
        RecordRole,                          // CRecordDownloadFile* of the row
    };

    explicit CDownloadListModel(QObject* parent = nullptr);
    ~CDownloadListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Adds a row (and a copy of the file) for each file of `document` the
    // list does not hold yet, then refreshes every status. The number added.
    int BuildRows(const protocol::CDownloadInstructions& document);
    // Rewrites the transferred bytes and status cells of every row from the
    // files' run-time fields; the view repaints once.
    void RefreshStatus();

    // The lookup key of a file: its id, "|" and its name, lower-cased.
    static QString FileKey(const protocol::CDownloadFile& file);
    protocol::CDownloadFile* FindFile(const QString& key) const { return m_fileByKey.value(key); }
    CRecordDownloadFile* FindRecord(const QString& key) const { return m_recordByKey.value(key); }

    // The files in list order (the order of the document).
    const std::vector<std::unique_ptr<protocol::CDownloadFile>>& files() const { return m_files; }
    CRecordDownloadFile* record(int row) const;

private:
    std::vector<std::unique_ptr<protocol::CDownloadFile>> m_files;
    std::vector<std::unique_ptr<CRecordDownloadFile>> m_records;
    QHash<QString, protocol::CDownloadFile*> m_fileByKey;
    QHash<QString, CRecordDownloadFile*> m_recordByKey;
    StatusTemplates m_templates;
};

// A copy of `file` with its sources; the run-time fields are copied too.
std::unique_ptr<protocol::CDownloadFile> CopyDownloadFile(const protocol::CDownloadFile& file);

} // namespace dlm::ui
