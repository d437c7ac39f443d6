// The program's message boxes: the text of a table key, the caption
// "Download Manager", an icon by kind. Texts are always shown as plain text,
// so a server-supplied value can never turn into rich text or a link.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

namespace dlm::ui {

inline constexpr char MessageBoxCaption[] = "Download Manager";

// Shows the text of `key`, formatted with `arguments`, modally over `parent`
// and returns the button pressed. The box's object name is the key, which
// lets automation and tests tell the boxes apart.
// Gives a box built elsewhere (other buttons, opened without waiting) what
// every box of the program has: the key as its object name and plain,
// selectable text.
void PrepareMessageBox(QMessageBox& box, const QString& key);

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const QString& key, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           const QStringList& arguments = {});

} // namespace dlm::ui
