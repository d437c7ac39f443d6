// The second page: the reseller's picture, an introduction with the product
// name, and the installation directory with "Next". The main window reveals
// the directory choice once the file list has arrived.
#pragma once

#include "ui/kit/PropertySheetThin.h"

#include <QString>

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

    kit::CStaticPng* picture() const { return m_picture; }
    kit::CMarkupStatic* informationLabel() const { return m_information; }
    QProgressBar* progressBar() const { return m_progress; }
    QLabel* pathLabel() const { return m_pathLabel; }
    kit::CBrowseEdit* pathEdit() const { return m_pathEdit; }
    kit::CThemedButton* nextButton() const { return m_next; }

private:
    QString ProductName() const;
    // True when `directory` holds a file named like one of the list's files.
    bool HoldsListedFile(const QString& directory) const;
    // True when an archive's extraction folder in `directory` already holds files.
    bool HoldsUnwrittenFiles(const QString& directory) const;
    void MoveToNextPage();

    IApplication& m_app;
    kit::CStaticPng* m_picture;
    kit::CMarkupStatic* m_information;
    QProgressBar* m_progress;
    QLabel* m_pathLabel;
    kit::CBrowseEdit* m_pathEdit;
    kit::CThemedButton* m_next;
};

} // namespace dlm::ui
