// The wizard: a sheet of pages without visible tabs that only the program
// switches, and the page base that paints the button-face background with
// the dark band along the bottom and places its controls in dialog units.
#pragma once

#include "ui/kit/ControlColor.h"
#include "ui/kit/DialogUnits.h"

#include <QBrush>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QWidget>

class QStackedWidget;

namespace dlm::ui::kit {

// Which share of a size change each edge of a control follows (0 = stays
// with the top-left, 1 = follows the right/bottom, 0.5 = keeps centred).
struct Anchor {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

class CMLPropertyPage : public QWidget, public IControlColorProvider {
    Q_OBJECT
public:
    static constexpr int BandHeight = 52;
    static constexpr int PatternWidth = 50;
    static QColor BandTopColor() { return QColor(79, 82, 82); }
    static QColor BandBottomColor() { return QColor(66, 68, 69); }

    // `templateSize` in dialog units (430 x 214 for the program's pages).
    explicit CMLPropertyPage(const QSize& templateSize = QSize(430, 214), QWidget* parent = nullptr);

    const CDialogUnits& units() const { return m_units; }
    QSize templateSizePixels() const { return m_templatePixels; }

    // Puts `control` at `unitsRect` (dialog units of the page template).
    void PlaceControl(QWidget* control, const QRect& unitsRect);
    // Lets `control` follow size changes of the page by `anchor`, measured
    // from the control's current geometry and the page's template size.
    void SetAnchor(QWidget* control, const Anchor& anchor);

    // The band bitmap of a page `height` pixels high: button face above,
    // a gradient band of BandHeight pixels at the bottom.
    static QImage MakeBandImage(int height, const QColor& face);

    // Page rule for control colours: statics, buttons and edits get the
    // page brush lined up with the page; others their own colours.
    std::optional<ControlBackground> ControlColor(QWidget* control, ControlKind kind) override;

    // Called by the sheet when the page becomes the active one.
    virtual void OnSetActive() {}
    // Asked before the main window closes; false keeps it open.
    virtual bool OnQueryCancel() { return true; }
    // Called by the main window every 50 ms, for a page's own polling.
    virtual void OnIdle() {}

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void RebuildPageBrush();

private:
    struct Anchored {
        QPointer<QWidget> control;
        QRect base;
        Anchor anchor;
    };
    void ApplyAnchors();
    // Moves the span [first, last) into [0, extent), shortening it only where
    // it is longer than that.
    static void KeepInside(int& first, int& last, int extent);

    CDialogUnits m_units;
    QSize m_templatePixels;
    QBrush m_pageBrush;
    int m_brushHeight = -1;
    std::vector<Anchored> m_anchored;
};

class CMLPropertySheetThin : public QWidget {
    Q_OBJECT
public:
    // Clicks on a button this soon after a page change are dropped: the
    // second click of a double-click would act on the new page's button
    // that sits where the old one was.
    static constexpr int ClickGuardMs = 500;

    explicit CMLPropertySheetThin(QWidget* parent = nullptr);
    ~CMLPropertySheetThin() override;

    // The sheet takes ownership of `page`.
    int AddPage(CMLPropertyPage* page);
    int PageCount() const;
    CMLPropertyPage* Page(int index) const;
    CMLPropertyPage* ActivePage() const;
    int ActiveIndex() const;
    bool SetActivePage(int index);
    bool SetActivePage(CMLPropertyPage* page);
    // Moves to the page after the active one, if there is one.
    bool PressNext();

    // True when a key press is one of the page-switching keys the sheet
    // swallows (Ctrl+Tab, Ctrl+Page Up, Ctrl+Page Down).
    static bool IsPageSwitchKey(int key, Qt::KeyboardModifiers modifiers);

signals:
    void ActivePageChanged(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStackedWidget* m_stack;
    QElapsedTimer m_pageChanged;
};

} // namespace dlm::ui::kit
