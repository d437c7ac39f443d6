/*
 * Paints the download list's cells and its column header. The delegate fills each cell with a
 * colour chosen by on-screen row position, or with the highlight. It then either renders the
 * record's parsed markup element or draws the display text elided to the cell, and it reports
 * RowHeight as the height. The header draws gradient sections, a sort triangle and elided titles.
 * It tracks the hovered and pressed sections from mouse events so paintSection can choose the
 * gradient, and each change of those fields repaints.
 */
#include "ui/downloadlist/ReportPaintManagerZoom.h"

#include "ui/downloadlist/DownloadListModel.h"

#include <QApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

namespace dlm::ui {

CReportPaintManagerZoom::CReportPaintManagerZoom(QObject* parent) : QStyledItemDelegate(parent) {}

QSize CReportPaintManagerZoom::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The base width is kept but the height is forced to RowHeight, so markup never makes a row
    // taller.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), RowHeight);
}

QColor CReportPaintManagerZoom::RowColor(int position, bool selected, const QPalette& palette)
{
    if (selected)
        return palette.color(QPalette::Active, QPalette::Highlight);
    // Row 0 gets EvenRowColor, row 1 OddRowColor, row 2 EvenRowColor again.
    return position % 2 ? OddRowColor() : EvenRowColor();
}

void CReportPaintManagerZoom::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    const bool selected = option.state & QStyle::State_Selected;
    // The index is the view's: its row is the position on screen, so the
    // colours stay in step after a sort.
    painter->fillRect(option.rect, RowColor(index.row(), selected, option.palette));
    // The Active group is used in every state, so the selection colours do not change when the
    // window loses focus.
    const QColor textColor = option.palette.color(QPalette::Active, selected ? QPalette::HighlightedText : QPalette::Text);

    if (index.data(CDownloadListModel::MarkupItemRole).toBool()) {
        // The record arrives as a raw pointer through RecordRole, and the column picks which of
        // its items is drawn.
        auto* record = static_cast<CRecordDownloadFile*>(index.data(CDownloadListModel::RecordRole).value<void*>());
        kit::CMarkupElement* element = record ? record->MarkupElement(index.column()) : nullptr;
        // A null record, or markup that does not parse, leaves the cell with only its background.
        if (!element)
            return;
        // Elements are shared between rows, so the context is filled from this cell's font and
        // colour right before each render.
        m_context.defaultFont = option.font;
        m_context.defaultForeground = textColor;
        // The inset is two pixels on the left, top and right, and the clip keeps a tall layout out
        // of the neighbouring rows.
        const QRectF cell = QRectF(option.rect).adjusted(2, 2, -2, 0);
        painter->save();
        painter->setClipRect(option.rect);
        kit::RenderMarkup(*element, *painter, cell, m_context);
        painter->restore();
        return;
    }

    const QString text = index.data(Qt::DisplayRole).toString();
    const auto alignment = Qt::Alignment(index.data(Qt::TextAlignmentRole).toInt());
    // The text is inset 6 pixels on the left and 4 on the right, then elided to that width so long
    // names end in an ellipsis.
    const QRect textRect = option.rect.adjusted(6, 0, -4, 0);
    painter->save();
    painter->setFont(option.font);
    painter->setPen(textColor);
    painter->drawText(textRect, int(alignment), option.fontMetrics.elidedText(text, Qt::ElideRight, textRect.width()));
    painter->restore();
}

// ---------------------------------------------------------------------------

CReportHeaderZoom::CReportHeaderZoom(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    setMouseTracking(true);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setHighlightSections(false);
}

QSize CReportHeaderZoom::sectionSizeFromContents(int logicalIndex) const
{
    QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
    // The height is the font height plus 8, but at least 22: a 16-pixel font gives 24, a 12-pixel
    // font gives 22.
    size.setHeight(std::max(fontMetrics().height() + 8, 22));
    return size;
}

void CReportHeaderZoom::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    QColor top(246, 246, 246), bottom(206, 206, 206);
    // Pressed takes precedence over hover.
    if (logicalIndex == m_pressed) {
        top = QColor(201, 201, 201);
        bottom = QColor(143, 143, 143);
    } else if (logicalIndex == m_hover) {
        top = QColor(231, 231, 231);
        bottom = QColor(173, 173, 173);
    }
    painter->save();
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter->fillRect(rect, gradient);
    painter->setPen(LineColor());
    painter->drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
    // The visual index, not the logical one, decides which section is leftmost and gets no
    // divider.
    if (visualIndex(logicalIndex) > 0) {
        painter->setPen(DividerColor());
        painter->drawLine(rect.left(), rect.top() + 3, rect.left(), rect.bottom() - 3);
    }

    QRect textRect = rect.adjusted(4, 0, -4, 0);
    // Only the section carrying the indicator gets the arrow.
    const bool sorted = isSortIndicatorShown() && sortIndicatorSection() == logicalIndex;
    if (sorted) {
        // A small triangle at the right edge shows the sort direction.
        const QPoint c(rect.right() - 9, rect.center().y());
        QPolygon arrow;
        if (sortIndicatorOrder() == Qt::AscendingOrder)
            arrow << QPoint(c.x() - 4, c.y() + 2) << QPoint(c.x() + 4, c.y() + 2) << QPoint(c.x(), c.y() - 2);
        else
            arrow << QPoint(c.x() - 4, c.y() - 2) << QPoint(c.x() + 4, c.y() - 2) << QPoint(c.x(), c.y() + 2);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(96, 96, 96));
        painter->drawPolygon(arrow);
        // The text stops 16 pixels from the edge, left of the arrow, whose leftmost point is 13
        // in.
        textRect.setRight(rect.right() - 16);
    }
    painter->setPen(TextColor());
    painter->setFont(font());
    const QString text = model() ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    // Left-centre is used when there is no model, and also when the model's alignment is 0
    // (checked again when drawing).
    const auto alignment = Qt::Alignment(model() ? model()->headerData(logicalIndex, orientation(), Qt::TextAlignmentRole).toInt()
                                                 : int(Qt::AlignLeft | Qt::AlignVCenter));
    painter->drawText(textRect, int(alignment ? alignment : Qt::AlignLeft | Qt::AlignVCenter),
                      fontMetrics().elidedText(text, Qt::ElideRight, textRect.width()));
    painter->restore();
}

void CReportHeaderZoom::mouseMoveEvent(QMouseEvent* event)
{
    // Only a change of hovered section repaints; moving within one section does nothing extra.
    const int hover = logicalIndexAt(event->position().toPoint());
    if (hover != m_hover) {
        m_hover = hover;
        viewport()->update();
    }
    QHeaderView::mouseMoveEvent(event);
}

void CReportHeaderZoom::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && sectionsClickable()) {
        // Only left presses on a clickable header mark a section; logicalIndexAt gives -1 outside
        // any section.
        m_pressed = logicalIndexAt(event->position().toPoint());
        viewport()->update();
    }
    QHeaderView::mousePressEvent(event);
}

void CReportHeaderZoom::mouseReleaseEvent(QMouseEvent* event)
{
    // A release of any button clears the pressed look.
    if (m_pressed != -1) {
        m_pressed = -1;
        viewport()->update();
    }
    QHeaderView::mouseReleaseEvent(event);
}

void CReportHeaderZoom::leaveEvent(QEvent* event)
{
    // No move event arrives once the mouse has left, so the hover look is dropped here.
    m_hover = -1;
    viewport()->update();
    QHeaderView::leaveEvent(event);
}

} // namespace dlm::ui
