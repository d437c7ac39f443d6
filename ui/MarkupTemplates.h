// The markup templates (resources 130, 131, 133, 134 and 135) and the
// helpers that fill them.
#pragma once

#include <QString>

class QWidget;

namespace dlm::ui {

enum MarkupTemplateId {
    TemplateInitialization = 130,   // "%Text%"
    TemplateProductInfo = 131,      // "%Caption%", "%Product%", "%Info%"
    TemplateDownloadHeading = 133,  // "%Text%"
    TemplateStatusProgress = 134,   // "%CurPos%", "%Width%", "%WidthInner%", "%ColorDark%", ...
    TemplateStatusText = 135,       // "%Caption%"
};

// "&" "'" "<" ">" and the double quote as character references, so a value
// shows literally inside markup; characters XML cannot hold are dropped.
QString EscapeXml(const QString& text);

// The raw text of template `id` (8-bit text in the Windows-1252 code page);
// empty, with `found` false, when there is no such template.
QString LoadTemplateText(int id, bool* found = nullptr);

// Template `id` with every `placeholder` (unless empty) replaced by
// EscapeXml(`value`) and, when `target` is given, its left-aligned elements
// aligned like the target's text (right or centred).
QString LoadMarkupTemplate(int id, const QString& placeholder, const QString& value, const QWidget* target);

} // namespace dlm::ui
