// Geometry of the page dialog templates 106 (initialization), 107 (product
// information) and 108 (download), in dialog units of the template font.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

namespace dlm::ui {

enum PageTemplateId { TemplatePageInitialization = 106, TemplatePageProductInfo = 107, TemplatePageDownload = 108 };

struct TemplateControl {
    int id;
    QRect units;          // x, y, width, height
    const char* kind;     // "static", "progress", "button", "edit", "report"
    const char* text;     // placeholder text of the template
};

struct PageTemplate {
    int id;
    QSize units;          // 430 x 214
    std::vector<TemplateControl> controls;
};

// Template `id`; nullptr for an unknown id.
const PageTemplate* FindPageTemplate(int id);
// The control's rectangle in dialog units; an empty rect when unknown.
QRect TemplateControlRect(int templateId, int controlId);

} // namespace dlm::ui
