// The download list control: a table view over the list model, sorted by
// name when the user clicks the Name header, drawn by the zoom paint
// manager. Name, Size and Transferred share the width that the fixed Status
// column leaves.
#pragma once

#include <QTableView>

class QSortFilterProxyModel;

namespace dlm::ui {

class CDownloadListModel;
class CReportHeaderZoom;
class CReportPaintManagerZoom;

class CDownloadListView : public QTableView {
    Q_OBJECT
public:
    static constexpr int StatusColumnWidth = 110;

    explicit CDownloadListView(QWidget* parent = nullptr);

    // Shows `model` (not owned).
    void SetListModel(CDownloadListModel* model);
    CDownloadListModel* listModel() const { return m_model; }
    QSortFilterProxyModel* sortModel() const { return m_sort; }

    // Sorts the rows by name, as a click on the Name header does.
    void SortByName(Qt::SortOrder order);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnHeaderClicked(int section);
    void FitColumns();

    CDownloadListModel* m_model = nullptr;
    QSortFilterProxyModel* m_sort;
    CReportHeaderZoom* m_header;
    CReportPaintManagerZoom* m_paint;
};

} // namespace dlm::ui
