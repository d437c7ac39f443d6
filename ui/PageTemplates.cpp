/*
 * Holds the three page templates as a fixed table of control rectangles in dialog units and
 * answers lookups by template id and control id with linear scans. The table is a function-local
 * static, built on first use and kept for the program's life, so the pointers FindPageTemplate
 * hands out stay valid.
 */
#include "ui/PageTemplates.h"

namespace dlm::ui {

namespace {

const std::vector<PageTemplate>& templates()
{
    // Control ids repeat across templates (1002 and 1007 are in all three, 1003 and 1012 in two),
    // so a control is only found together with its template id.
    static const std::vector<PageTemplate> all = {
        {TemplatePageInitialization, QSize(430, 214), {
             {1002, QRect(107, 86, 214, 27), "static", "Daten werden geladen..."},
             {1003, QRect(157, 144, 115, 12), "progress", ""},
             {1007, QRect(6, 189, 53, 20), "static", ""},
         }},
        {TemplatePageProductInfo, QSize(430, 214), {
             {1002, QRect(174, 13, 180, 100), "static", ""},
             {1008, QRect(175, 192, 80, 15), "button", "Weiter..."},
             {1004, QRect(60, 13, 107, 104), "static", ""},
             {1003, QRect(158, 144, 115, 12), "progress", ""},
             {1012, QRect(85, 143, 258, 13), "edit", ""},
             {1013, QRect(85, 133, 258, 8), "static", "Installationsverzeichnis:"},
             {1007, QRect(6, 189, 53, 20), "static", ""},
         }},
        {TemplatePageDownload, QSize(430, 214), {
             {1005, QRect(13, 48, 104, 117), "static", ""},
             {1002, QRect(30, 20, 370, 27), "static", ""},
             {1006, QRect(121, 73, 279, 83), "report", ""},
             {2, QRect(174, 192, 80, 15), "button", "Abbrechen"},
             {1009, QRect(121, 56, 279, 17), "static", ""},
             {1010, QRect(123, 58, 15, 13), "button", ""},
             {1011, QRect(139, 58, 15, 13), "button", ""},
             {1012, QRect(155, 58, 15, 13), "button", ""},
             {1007, QRect(6, 189, 53, 20), "static", ""},
         }},
    };
    return all;
}

} // namespace

const PageTemplate* FindPageTemplate(int id)
{
    for (const auto& t : templates())
        if (t.id == id)
            return &t;
    return nullptr;
}

QRect TemplateControlRect(int templateId, int controlId)
{
    // An unknown template and an unknown control both end in an empty QRect; when a template held
    // an id twice, the first control would win.
    if (const PageTemplate* t = FindPageTemplate(templateId))
        for (const auto& c : t->controls)
            if (c.id == controlId)
                return c.units;
    return {};
}

} // namespace dlm::ui
