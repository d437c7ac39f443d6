#include "ui/MainWindow.h"

namespace dlm::ui {

CKZWDlg::CKZWDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Download Manager"));
    resize(640, 480);
}

} // namespace dlm::ui
