/*
 * Builds an empty dialog window titled "Download Manager", sized 640 by 480.
 */
#include "app/KZWDlg.h"

namespace dlm::app {

CKZWDlg::CKZWDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Download Manager"));
    resize(640, 480);
}

} // namespace dlm::app
