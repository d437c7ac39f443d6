/*
 * Builds the program's message boxes from text-table keys: ShowMessageBox fetches or formats the
 * key's text, shows it modally under the fixed caption and passes the box through
 * PrepareMessageBox, which boxes built elsewhere use too.
 */
#include "ui/MessageBox.h"

#include "core/LanguageTable.h"

namespace dlm::ui {

void PrepareMessageBox(QMessageBox& box, const QString& key)
{
    box.setObjectName(key);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
}

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const QString& key, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons, const QStringList& arguments)
{
    // Without arguments the key's text is used as it stands; only a non-empty list goes through
    // formatting.
    const QString text = arguments.isEmpty() ? core::GetText(key) : core::GetFormattedText(key, arguments);
    QMessageBox box(icon, QString::fromLatin1(MessageBoxCaption), text, buttons, parent);
    PrepareMessageBox(box, key);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace dlm::ui
