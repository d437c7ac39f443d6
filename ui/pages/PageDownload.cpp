#include "ui/pages/PageDownload.h"

#include "ui/PageTemplates.h"
#include "ui/pages/PageInitialization.h"

namespace dlm::ui {

CPageDownload::CPageDownload(IApplication& app, CKZWDlg& dialog, QWidget* parent)
    : kit::CMLPropertyPage(QSize(430, 214), parent), m_app(app), m_dialog(dialog)
{
    setObjectName(QStringLiteral("PageDownload"));
    AddPageLogo(*this, TemplatePageDownload);
}

} // namespace dlm::ui
