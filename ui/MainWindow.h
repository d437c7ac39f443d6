// The main window: hosts the wizard and drives the run.
#pragma once

#include <QDialog>

namespace dlm::ui {

// CKZWDlg is the main window.
class CKZWDlg : public QDialog {
    Q_OBJECT
public:
    explicit CKZWDlg(QWidget* parent = nullptr);
};

} // namespace dlm::ui
