// The second page: the reseller's picture, an introduction with the product
// name, and the installation directory with "Next". The main window reveals
// the directory choice once the file list has arrived. The field shows the
// folder the files land in, the product's folder included; Enter in it is
// "Next".
#pragma once

#include "ui/kit/PropertySheetThin.h"

#include <QString>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;

namespace dlm::ui {

class IApplication;

namespace kit {
class CBrowseEdit;
class CMarkupStatic;
class CStaticPng;
class CThemedButton;
}

class CPageProductinfo : public kit::CMLPropertyPage {
    Q_OBJECT
public:
    CPageProductinfo(IApplication& app, QWidget* parent = nullptr);

    // Hides the progress bar and shows the directory label, field and Next.
    void RevealDirectoryChoice();

    // "Next": checks (and creates) the directory, asks about an earlier
    // installation, stores it as the target. True when the sheet moved on.
    bool ValidateTargetDirectory();

    // The stored target when it still exists, else the desktop plus the product folder.
    QString InitialDirectory() const;
    // The folder the files of the field's text go to (the product's folder
    // added where the text does not end in it); empty for a text that names
    // no folder.
    QString DestinationOf(const QString& typed) const;

    kit::CStaticPng* picture() const { return m_picture; }
    kit::CMarkupStatic* informationLabel() const { return m_information; }
    QProgressBar* progressBar() const { return m_progress; }
    QLabel* pathLabel() const { return m_pathLabel; }
    kit::CBrowseEdit* pathEdit() const { return m_pathEdit; }
    kit::CThemedButton* nextButton() const { return m_next; }
    // Where the free space of a directory is read (the file system's own
    // figure unless replaced).
    void SetFreeSpaceProbe(std::function<std::int64_t(const QString& directory)> probe);

    // Says where the files go while the field's text does not show it.
    QLabel* destinationLabel() const { return m_destination; }

private:
    QString ProductName() const;
    // True when `directory` holds a file named like one of the list's files.
    bool HoldsListedFile(const QString& directory) const;
    // True when an archive's extraction folder in `directory` already holds files.
    bool HoldsUnwrittenFiles(const QString& directory) const;
    void MoveToNextPage();
    void ShowDestination();
    // When the directory's file system lacks room for the download, the
    // customer chooses: true goes on, false stays to choose another folder.
    bool EnoughSpaceOrGoOn(const QString& directory);

    IApplication& m_app;
    kit::CStaticPng* m_picture;
    kit::CMarkupStatic* m_information;
    QProgressBar* m_progress;
    QLabel* m_pathLabel;
    kit::CBrowseEdit* m_pathEdit;
    kit::CThemedButton* m_next;
    QLabel* m_destination;
    std::function<std::int64_t(const QString&)> m_freeSpace;
};

} // namespace dlm::ui
