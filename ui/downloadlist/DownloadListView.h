// The download list control: a table view over the list model, sorted by
// name when the user clicks the Name header, drawn by the zoom paint
// manager. The Status column is as wide as its longest text in the table's
// language (at least StatusColumnWidth, at most half the list); Name, Size
// and Transferred share the rest. Tab reaches it; the focused row is framed.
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
    static constexpr int StatusColumnWidth = 110;   // the least it gets
    // Room beside a status text: the cell's inset and the text's own margin.
    static constexpr int StatusTextPadding = 12;

    explicit CDownloadListView(QWidget* parent = nullptr);

    // Shows `model` (not owned).
    void SetListModel(CDownloadListModel* model);
    CDownloadListModel* listModel() const { return m_model; }

    // Sorts the rows by name, as a click on the Name header does.
    void SortByName(Qt::SortOrder order);

    // The width the Status column gets in a list whose rows are
    // `viewportWidth` wide.
    int StatusWidthFor(int viewportWidth) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void OnHeaderClicked(int section);
    void MeasureStatusTexts();
    void FitColumns();

    CDownloadListModel* m_model = nullptr;
    QSortFilterProxyModel* m_sort;
    CReportHeaderZoom* m_header;
    CReportPaintManagerZoom* m_paint;
    int m_widestStatus = 0;   // pixels of the longest status text
};

} // namespace dlm::ui
