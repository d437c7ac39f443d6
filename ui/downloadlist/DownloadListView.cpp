/*
 * Sets up the download list's table view: a case-insensitive, locale-aware sort proxy sits between
 * the list model and the view, and the zoom header and delegate do the painting. FitColumns
 * recomputes the column widths after each resize, font or style change and model swap. The Status
 * width comes from the widest status text that MeasureStatusTexts records, so that measurement has
 * to run before FitColumns. A click on the Name header toggles the sort through SortByName, and
 * the focus frame is drawn over the finished table.
 */
#include "ui/downloadlist/DownloadListView.h"

#include "core/LanguageTable.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/ReportPaintManagerZoom.h"
#include "ui/downloadlist/StatusMarkup.h"
#include "ui/kit/Skin.h"

#include <QHeaderView>
#include <QPainter>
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
    setFocusPolicy(Qt::StrongFocus);
    // Rows are whole: Tab leaves the list instead of walking its cells.
    setTabKeyNavigation(false);
    setAccessibleName(core::GetText(QStringLiteral("T_PageDownload_lstFiles")));
    verticalHeader()->hide();
    // Minimum, default and Fixed mode together pin each row to the delegate's RowHeight.
    verticalHeader()->setMinimumSectionSize(CReportPaintManagerZoom::RowHeight);
    verticalHeader()->setDefaultSectionSize(CReportPaintManagerZoom::RowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_header->setSectionsClickable(true);
    m_header->setSectionsMovable(false);
    // Fixed mode stops the user dragging column edges; FitColumns sets every width itself.
    m_header->setSectionResizeMode(QHeaderView::Fixed);
    // The indicator stays hidden until the first SortByName; OnHeaderClicked reads its visibility
    // as "sorted yet".
    m_header->setSortIndicatorShown(false);
    m_header->setStretchLastSection(false);
    connect(m_header, &QHeaderView::sectionClicked, this, &CDownloadListView::OnHeaderClicked);
    // The view shows the proxy, not the list model, so currentIndex and the delegate's indexes are
    // proxy rows.
    setModel(m_sort);
    // This measures with the font the view has now; changeEvent measures again when the font or
    // style changes.
    MeasureStatusTexts();
}

void CDownloadListView::MeasureStatusTexts()
{
    // The reset lets a font change that shortens the texts also shrink the column.
    m_widestStatus = 0;
    for (const QString& text : AllStatusTexts())
        m_widestStatus = std::max(m_widestStatus, fontMetrics().horizontalAdvance(text));
}

int CDownloadListView::StatusWidthFor(int viewportWidth) const
{
    // Worked example with a widest text of 150: wanted is 162. A 400-pixel viewport gives
    // max(min(162, 200), 110) = 162. A 200-pixel viewport gives max(100, 110) = 110. An 80-pixel
    // viewport gives max(40, 80) = 80.
    const int wanted = std::max(StatusColumnWidth, m_widestStatus + StatusTextPadding);
    return std::max(std::min(wanted, viewportWidth / 2), std::min(StatusColumnWidth, viewportWidth));
}

void CDownloadListView::paintEvent(QPaintEvent* event)
{
    // The cells are painted first so the frame lands on top of them.
    QTableView::paintEvent(event);
    // The cells draw no focus of their own: the row the keyboard is on is
    // framed in the skin's focus colour while the list has the focus.
    const QModelIndex current = currentIndex();
    if (!hasFocus() || !current.isValid() || !model())
        return;
    // Joining the first and last column's cells gives the whole row as the delegate fills it.
    const QRect row = visualRect(current.siblingAtColumn(0))
                          .united(visualRect(current.siblingAtColumn(model()->columnCount() - 1)));
    if (row.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(kit::SkinColors::FocusFrame());
    // Shrinking by one pixel keeps the pen's right and bottom lines inside the row.
    painter.drawRect(row.adjusted(0, 0, -1, -1));
}

void CDownloadListView::focusInEvent(QFocusEvent* event)
{
    QTableView::focusInEvent(event);
    // The frame depends on hasFocus, so the whole viewport repaints to add or remove it.
    viewport()->update();
}

void CDownloadListView::focusOutEvent(QFocusEvent* event)
{
    QTableView::focusOutEvent(event);
    viewport()->update();
}

void CDownloadListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    // A full repaint erases the old row's frame and draws the new one.
    viewport()->update();
}

void CDownloadListView::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    // A new font or style changes the status texts' pixel widths, so they are measured before the
    // columns are refitted.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        MeasureStatusTexts();
        FitColumns();
    }
}

void CDownloadListView::SetListModel(CDownloadListModel* model)
{
    m_model = model;
    m_sort->setSourceModel(model);
    // Column widths only take once the proxy has columns from this source model, so the fit is
    // done here.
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
    // The first click sorts ascending; each later click flips the shown order.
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
    // Status gets its width; the others share the rest as 80 : 50 : 55.
    const int status = StatusWidthFor(viewport()->width());
    const int room = std::max(0, viewport()->width() - status);
    // Worked example with room 370: Name gets 370*80/185 = 160 and Size gets 100. Transferred gets
    // the remainder, 110, which absorbs integer rounding so the four widths add up to the
    // viewport.
    const int name = room * 80 / 185;
    const int size = room * 50 / 185;
    setColumnWidth(CDownloadListModel::ColumnName, name);
    setColumnWidth(CDownloadListModel::ColumnSize, size);
    setColumnWidth(CDownloadListModel::ColumnAmount, room - name - size);
    setColumnWidth(CDownloadListModel::ColumnStatus, status);
}

} // namespace dlm::ui
