// An edit field with a browse button that chooses a directory.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLineEdit;
class QToolButton;

namespace dlm::ui::kit {

class CBrowseEdit : public QWidget {
    Q_OBJECT
public:
    // Asks the user for a folder; an empty result means cancelled.
    using FolderChooser = std::function<QString(QWidget* parent, const QString& title, const QString& startFolder)>;

    explicit CBrowseEdit(QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return m_edit; }
    QToolButton* browseButton() const { return m_button; }
    QString text() const;
    void setText(const QString& text);

    // Title of the folder dialog.
    void SetDialogTitle(const QString& title) { m_title = title; }
    QString dialogTitle() const { return m_title; }
    // Where the dialog starts when the field is empty or not a folder.
    void SetInitialFolder(const QString& folder) { m_initialFolder = folder; }

    // Replaces the platform's folder dialog (tests, embedding).
    void SetFolderChooser(FolderChooser chooser);

public slots:
    void Browse();

signals:
    void textChanged(const QString& text);
    void Browsed(const QString& folder);

private:
    QLineEdit* m_edit;
    QToolButton* m_button;
    QString m_title;
    QString m_initialFolder;
    FolderChooser m_chooser;
};

} // namespace dlm::ui::kit
