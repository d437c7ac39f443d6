// The download list's look: 22-pixel rows in alternating colours by
// position, status cells drawn from their markup, no grid lines, and a grey
// gradient column header with its lines and dividers.
#pragma once

#include "ui/kit/Markup.h"

#include <QColor>
#include <QHeaderView>
#include <QStyledItemDelegate>

namespace dlm::ui {

class CReportPaintManagerZoom : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int RowHeight = 22;
    static QColor EvenRowColor() { return QColor(Qt::white); }
    static QColor OddRowColor() { return QColor(237, 237, 239); }

    explicit CReportPaintManagerZoom(QObject* parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The colour of the row at `position` (counted as shown, after sorting).
    static QColor RowColor(int position, bool selected, const QPalette& palette);

private:
    mutable kit::CMarkupContext m_context;
};

// Column header in the light grey style: vertical gradients for normal,
// mouse-over and pressed sections, a bottom line, and a divider at each
// section's left edge.
class CReportHeaderZoom : public QHeaderView {
    Q_OBJECT
public:
    explicit CReportHeaderZoom(QWidget* parent = nullptr);

    static QColor TextColor() { return QColor(43, 43, 43); }
    static QColor LineColor() { return QColor(134, 134, 134); }
    static QColor DividerColor() { return QColor(117, 117, 117); }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    QSize sectionSizeFromContents(int logicalIndex) const override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int m_hover = -1;
    int m_pressed = -1;
};

} // namespace dlm::ui
