#include "ui/kit/BrowseEdit.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

namespace dlm::ui::kit {

CBrowseEdit::CBrowseEdit(QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_button(new QToolButton(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_button);
    m_button->setText(QStringLiteral("..."));
    m_button->setFocusPolicy(Qt::TabFocus);
    setFocusProxy(m_edit);
    m_chooser = [](QWidget* owner, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
    };
    connect(m_button, &QToolButton::clicked, this, &CBrowseEdit::Browse);
    connect(m_edit, &QLineEdit::textChanged, this, &CBrowseEdit::textChanged);
}

QString CBrowseEdit::text() const { return m_edit->text(); }

void CBrowseEdit::setText(const QString& text) { m_edit->setText(text); }

void CBrowseEdit::SetFolderChooser(FolderChooser chooser)
{
    if (chooser)
        m_chooser = std::move(chooser);
}

void CBrowseEdit::Browse()
{
    const QString current = m_edit->text().trimmed();
    const QString start = !current.isEmpty() && QDir(current).exists() ? current : m_initialFolder;
    const QString chosen = m_chooser(this, m_title, start);
    if (chosen.isEmpty())
        return;
    m_edit->setText(chosen);
    emit Browsed(chosen);
}

} // namespace dlm::ui::kit
