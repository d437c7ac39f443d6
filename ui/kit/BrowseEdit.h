// An edit field with a browse button that chooses a directory.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QFileDialog;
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

    // Title of the folder dialog; the browse button is named by it for
    // screen readers and its tooltip.
    void SetDialogTitle(const QString& title);
    // Where the dialog starts when the field names no folder that exists.
    void SetInitialFolder(const QString& folder) { m_initialFolder = folder; }

    // The folder the dialog opens in: the field's folder, or its nearest
    // existing parent (a folder still to be made opens where it will be made);
    // else the same for the initial folder; else the home folder. The root
    // alone says nothing about either and does not count.
    QString StartFolder() const;

    // Replaces the platform's folder dialog (tests, embedding).
    void SetFolderChooser(FolderChooser chooser);

    // The folder dialog the default chooser shows: it starts in
    // `startFolder` and is wide enough for its whole title where the screen
    // allows.
    static std::unique_ptr<QFileDialog> MakeFolderDialog(QWidget* parent, const QString& title,
                                                         const QString& startFolder);

public slots:
    void Browse();

signals:
    void textChanged(const QString& text);
    void Browsed(const QString& folder);
    // Enter in the field: the page's main command runs, the key goes no further.
    void Submitted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* m_edit;
    QToolButton* m_button;
    QString m_title;
    QString m_initialFolder;
    FolderChooser m_chooser;
};

} // namespace dlm::ui::kit
