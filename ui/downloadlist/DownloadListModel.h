// The download list's table: one row per installation file, in the order of
// the file-list document, with name, size, bytes transferred and status.
// The model shows files it is given (the run's); rows are only ever added.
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

    // Adds a row for each of `files` the list does not show yet, then
    // refreshes every status. The files stay their owner's and must outlive
    // the model. The number added.
    int AddRows(const std::vector<protocol::CDownloadFile*>& files);
    // The same for copies of the document's files, which the model owns (a
    // list without a run, as the gallery and the benchmarks show it).
    int BuildRows(const protocol::CDownloadInstructions& document);
    // Rewrites the transferred bytes and status cells of every row from the
    // files' run-time fields; the view repaints once.
    void RefreshStatus();
    // The same for the row of one file; nothing for a file without a row.
    void RefreshFile(const protocol::CDownloadFile& file);

    // The lookup key of a file: its id, "|" and its name, lower-cased.
    static QString FileKey(const protocol::CDownloadFile& file);
    protocol::CDownloadFile* FindFile(const QString& key) const { return m_fileByKey.value(key); }
    CRecordDownloadFile* FindRecord(const QString& key) const { return m_recordByKey.value(key); }

    // The files in list order (the order of the document).
    const std::vector<protocol::CDownloadFile*>& files() const { return m_files; }
    CRecordDownloadFile* record(int row) const;

private:
    // Rewrites the row's cells from its file; true when any changed.
    bool RefreshRow(CRecordDownloadFile& row);

    std::vector<std::unique_ptr<protocol::CDownloadFile>> m_owned;   // BuildRows' copies
    std::vector<protocol::CDownloadFile*> m_files;
    std::vector<std::unique_ptr<CRecordDownloadFile>> m_records;
    QHash<QString, protocol::CDownloadFile*> m_fileByKey;
    QHash<QString, CRecordDownloadFile*> m_recordByKey;
    StatusTemplates m_templates;
};

} // namespace dlm::ui
