// The main window: hosts the wizard and drives the run.
#pragma once

#include <QDialog>

namespace dlm::app {

class CKZWDlg : public QDialog {
    Q_OBJECT
public:
    explicit CKZWDlg(QWidget* parent = nullptr);
};

} // namespace dlm::app
