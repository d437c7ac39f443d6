#include "ui/downloadlist/DownloadListView.h"

#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/ReportPaintManagerZoom.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSortFilterProxyModel>

namespace dlm::ui {

CDownloadListView::CDownloadListView(QWidget* parent)
    : QTableView(parent), m_sort(new QSortFilterProxyModel(this)), m_header(new CReportHeaderZoom(this)),
      m_paint(new CReportPaintManagerZoom(this))
{
    m_sort->setSortCaseSensitivity(Qt::CaseInsensitive);
    m_sort->setSortLocaleAware(true);
    setHorizontalHeader(m_header);
    setItemDelegate(m_paint);
    setShowGrid(false);
    setWordWrap(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFocusPolicy(Qt::NoFocus);
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(CReportPaintManagerZoom::RowHeight);
    verticalHeader()->setDefaultSectionSize(CReportPaintManagerZoom::RowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_header->setSectionsClickable(true);
    m_header->setSectionsMovable(false);
    m_header->setSectionResizeMode(QHeaderView::Fixed);
    m_header->setSortIndicatorShown(false);
    m_header->setStretchLastSection(false);
    connect(m_header, &QHeaderView::sectionClicked, this, &CDownloadListView::OnHeaderClicked);
    setModel(m_sort);
}

void CDownloadListView::SetListModel(CDownloadListModel* model)
{
    m_model = model;
    m_sort->setSourceModel(model);
    FitColumns();
}

void CDownloadListView::SortByName(Qt::SortOrder order)
{
    m_header->setSortIndicatorShown(true);
    m_header->setSortIndicator(CDownloadListModel::ColumnName, order);
    m_sort->sort(CDownloadListModel::ColumnName, order);
}

void CDownloadListView::OnHeaderClicked(int section)
{
    // Only the names sort; the other columns keep the document's order.
    if (section != CDownloadListModel::ColumnName)
        return;
    const bool sorted = m_header->isSortIndicatorShown();
    const Qt::SortOrder order = sorted && m_header->sortIndicatorOrder() == Qt::AscendingOrder ? Qt::DescendingOrder
                                                                                               : Qt::AscendingOrder;
    SortByName(order);
}

void CDownloadListView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    FitColumns();
}

void CDownloadListView::FitColumns()
{
    // Status keeps its width; the others share the rest as 80 : 50 : 55.
    const int room = std::max(0, viewport()->width() - StatusColumnWidth);
    const int name = room * 80 / 185;
    const int size = room * 50 / 185;
    setColumnWidth(CDownloadListModel::ColumnName, name);
    setColumnWidth(CDownloadListModel::ColumnSize, size);
    setColumnWidth(CDownloadListModel::ColumnAmount, room - name - size);
    setColumnWidth(CDownloadListModel::ColumnStatus, StatusColumnWidth);
}

} // namespace dlm::ui
