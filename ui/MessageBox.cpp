#include "ui/MessageBox.h"

#include "core/LanguageTable.h"

namespace dlm::ui {

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const QString& key, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons, const QStringList& arguments)
{
    const QString text = arguments.isEmpty() ? core::GetText(key) : core::GetFormattedText(key, arguments);
    QMessageBox box(icon, QString::fromLatin1(MessageBoxCaption), text, buttons, parent);
    box.setObjectName(key);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace dlm::ui
