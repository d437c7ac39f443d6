/*
 * Lays out and paints wizard pages and switches among them. A CMLPropertyPage starts at its
 * template size, places controls from dialog units and re-derives each anchored control's geometry
 * from the size difference on every resize. It also paints a height-cached texture brush that it
 * hands out to its child controls. CMLPropertySheetThin stacks the pages and calls OnSetActive on
 * each page change. Through an application-wide filter it drops Ctrl page-switching keys and,
 * briefly after a change, clicks on its buttons.
 */
#include "ui/kit/PropertySheetThin.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace dlm::ui::kit {

CMLPropertyPage::CMLPropertyPage(const QSize& templateSize, QWidget* parent)
    : QWidget(parent),
      m_units(CDialogUnits::ForTemplates()),
      m_templatePixels(m_units.ToPixels(templateSize)),
      m_pageBrush(ButtonFaceColor())
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(m_templatePixels);
}

void CMLPropertyPage::PlaceControl(QWidget* control, const QRect& unitsRect)
{
    if (control)
        control->setGeometry(m_units.ToPixels(unitsRect));
}

void CMLPropertyPage::SetAnchor(QWidget* control, const Anchor& anchor)
{
    if (!control)
        return;
    // The base is where the control would sit on a page of template size,
    // so anchoring after a resize keeps the control where it is now.
    const QSize delta = size() - m_templatePixels;
    // Example: on a page 15 px wider than its template, with anchor.left 0.5, the shift is
    // lround(7.5) = 8. The stored base lies 8 px left of the current position, and ApplyAnchors
    // adds the 8 back.
    const auto shift = [](int d, double share) { return int(std::lround(d * share)); };
    const QRect g = control->geometry();
    const int left = g.left() - shift(delta.width(), anchor.left);
    const int top = g.top() - shift(delta.height(), anchor.top);
    const int right = g.left() + g.width() - shift(delta.width(), anchor.right);
    const int bottom = g.top() + g.height() - shift(delta.height(), anchor.bottom);
    // One entry per control: a repeated call replaces the earlier anchor, and entries whose
    // control was destroyed (null QPointer) are dropped at the same time.
    std::erase_if(m_anchored, [control](const Anchored& a) { return a.control == control || !a.control; });
    m_anchored.push_back({control, QRect(left, top, right - left, bottom - top), anchor});
    ApplyAnchors();
}

void CMLPropertyPage::KeepInside(int& first, int& last, int extent)
{
    if (first < 0) {
        // A span starting left of 0 moves to 0, keeping its length but not ending past max(last,
        // extent); [-10, 90) with extent 80 becomes [0, 90).
        last = std::min(last - first, std::max(last, extent));
        first = 0;
    }
    // A span reaching past the end moves back, never beyond 0: [30, 110) with extent 100 moves
    // back 10 to [20, 100).
    if (last > extent && first > 0) {
        const int back = std::min(first, last - extent);
        first -= back;
        last -= back;
    }
    // Only what still overruns is cut, so [0, 90) with extent 80 ends as [0, 80). max(first,
    // extent) keeps last from dropping below first.
    last = std::min(last, std::max(first, extent));
}

void CMLPropertyPage::ApplyAnchors()
{
    const QSize delta = size() - m_templatePixels;
    for (const auto& a : m_anchored) {
        if (!a.control)
            continue;
        const auto shift = [](int d, double share) { return int(std::lround(d * share)); };
        int left = a.base.left() + shift(delta.width(), a.anchor.left);
        int top = a.base.top() + shift(delta.height(), a.anchor.top);
        int right = a.base.left() + a.base.width() + shift(delta.width(), a.anchor.right);
        int bottom = a.base.top() + a.base.height() + shift(delta.height(), a.anchor.bottom);
        // On a page smaller than its template (a window fitted to a small
        // screen) a centred control would leave it: it stays inside instead.
        KeepInside(left, right, width());
        KeepInside(top, bottom, height());
        a.control->setGeometry(left, top, std::max(0, right - left), std::max(0, bottom - top));
    }
}

QImage CMLPropertyPage::MakeBandImage(int height, const QColor& face)
{
    height = std::max(height, 1);
    QImage image(PatternWidth, height, QImage::Format_RGB32);
    QPainter painter(&image);
    // The gradient spans the whole height; only its bottom part stays visible.
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, BandTopColor());
    gradient.setColorAt(1, BandBottomColor());
    painter.fillRect(image.rect(), gradient);
    // The face covers all but the bottom BandHeight rows. At height 400, rows 0 to 347 are face
    // and rows 348 to 399 show the last 13 percent of the gradient. A page lower than BandHeight
    // shows the whole gradient.
    const int faceHeight = std::max(0, height - BandHeight);
    painter.fillRect(QRect(0, 0, PatternWidth, faceHeight), face);
    return image;
}

void CMLPropertyPage::RebuildPageBrush()
{
    // Rebuilt only when the height changes; the width does not matter because the
    // PatternWidth-wide image tiles across the brush.
    if (m_brushHeight == height())
        return;
    m_brushHeight = height();
    m_pageBrush = QBrush(MakeBandImage(height(), ButtonFaceColor()));
}

std::optional<ControlBackground> CMLPropertyPage::ControlColor(QWidget* control, ControlKind kind)
{
    RebuildPageBrush();
    switch (kind) {
    case ControlKind::Dialog:
        return ControlBackground{m_pageBrush, QPoint(0, 0)};
    // A control at (20, 370) gets origin (-20, -370); a null control gets (0, 0).
    case ControlKind::Static:
    case ControlKind::Button:
    case ControlKind::Edit:
        // Line the pattern up with the page, not with the control.
        return ControlBackground{m_pageBrush, control ? -control->pos() : QPoint(0, 0)};
    case ControlKind::Other:
        break;
    }
    return std::nullopt;
}

void CMLPropertyPage::paintEvent(QPaintEvent* event)
{
    RebuildPageBrush();
    QPainter painter(this);
    painter.fillRect(event->rect(), m_pageBrush);
}

void CMLPropertyPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    RebuildPageBrush();
    ApplyAnchors();
}

// ---------------------------------------------------------------------------

CMLPropertySheetThin::CMLPropertySheetThin(QWidget* parent) : QWidget(parent), m_stack(new QStackedWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    // Each page change restarts the click-guard timer, then the page's OnSetActive runs and the
    // signal is emitted.
    connect(m_stack, &QStackedWidget::currentChanged, this, [this](int index) {
        m_pageChanged.start();
        if (auto* page = Page(index))
            page->OnSetActive();
        emit ActivePageChanged(index);
    });
    // An application-wide filter sees key and mouse events before the widget they are aimed at;
    // the destructor removes it again.
    qApp->installEventFilter(this);
}

CMLPropertySheetThin::~CMLPropertySheetThin()
{
    qApp->removeEventFilter(this);
}

int CMLPropertySheetThin::AddPage(CMLPropertyPage* page)
{
    const bool first = m_stack->count() == 0;
    const int index = m_stack->addWidget(page);
    // The first page added is the one the stack shows, so it gets OnSetActive here; later pages
    // get it when they are switched to.
    if (first)
        page->OnSetActive();
    return index;
}

int CMLPropertySheetThin::PageCount() const { return m_stack->count(); }

CMLPropertyPage* CMLPropertySheetThin::Page(int index) const
{
    return qobject_cast<CMLPropertyPage*>(m_stack->widget(index));
}

CMLPropertyPage* CMLPropertySheetThin::ActivePage() const { return Page(m_stack->currentIndex()); }

int CMLPropertySheetThin::ActiveIndex() const { return m_stack->currentIndex(); }

bool CMLPropertySheetThin::SetActivePage(int index)
{
    // An unknown page arrives as -1 from indexOf and is refused, as is PressNext's step past the
    // last page.
    if (index < 0 || index >= m_stack->count())
        return false;
    m_stack->setCurrentIndex(index);
    return true;
}

bool CMLPropertySheetThin::SetActivePage(CMLPropertyPage* page)
{
    return SetActivePage(m_stack->indexOf(page));
}

bool CMLPropertySheetThin::PressNext() { return SetActivePage(ActiveIndex() + 1); }

bool CMLPropertySheetThin::IsPageSwitchKey(int key, Qt::KeyboardModifiers modifiers)
{
    if (!(modifiers & Qt::ControlModifier))
        return false;
    return key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_PageUp || key == Qt::Key_PageDown;
}

bool CMLPropertySheetThin::eventFilter(QObject* watched, QEvent* event)
{
    // Before any control sees them, page-switching keys aimed at the sheet
    // or one of its controls are dropped: only the program changes pages.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && (widget == this || isAncestorOf(widget))) {
            // Both event types arrive as QKeyEvent, so the cast holds. ShortcutOverride is caught
            // as well, so no shortcut acts on these keys.
            const auto* key = static_cast<QKeyEvent*>(event);
            if (IsPageSwitchKey(key->key(), key->modifiers())) {
                event->accept();
                return true;
            }
        }
    }
    const QEvent::Type type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick)
        && m_pageChanged.isValid() && m_pageChanged.elapsed() < ClickGuardMs) {
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (button && isAncestorOf(button))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace dlm::ui::kit
