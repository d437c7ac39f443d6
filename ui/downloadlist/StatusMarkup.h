// What the status cell of a file shows: a text by processing step, and the
// markup it is drawn from (a gradient bar while a file downloads or unpacks).
#pragma once

#include <QString>
#include <QStringList>

#include "protocol/DownloadFile.h"

namespace dlm::ui {

using enum protocol::StepDetail;

// The status templates, loaded once per list.
struct StatusTemplates {
    QString progress;   // template 134
    QString text;       // template 135
    static StatusTemplates Load();
};

struct StatusCell {
    QString caption;   // the status text
    QString markup;    // the cell's content markup
    bool bar = false;  // drawn as a progress bar
};

// The status text of the file's step and detail, from the text table.
QString StatusText(const protocol::CDownloadFile& file);
// Every text a status cell can show, in the table's language.
QStringList AllStatusTexts();
// Text and markup of the file's status cell.
StatusCell BuildStatusCell(const protocol::CDownloadFile& file, const StatusTemplates& templates);

// The four lines a status cell's markup is made of: the panel around
// `content`, an empty spacer line and the panel's end.
QStringList StatusCellLines(const QString& content);
// The three lines a new row's status cell starts with.
QStringList InitialStatusLines(const QString& caption);

} // namespace dlm::ui
