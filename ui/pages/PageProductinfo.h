// The second page: the reseller's picture, an introduction with the product
// name, and the installation directory with "Next". The main window reveals
// the directory choice once the file list has arrived. The field shows the
// folder the files land in, the product's folder included; Enter in it is
// "Next".
#pragma once

#include "ui/Application.h"
#include "ui/kit/PropertySheetThin.h"

#include <QString>

class QLabel;
class QProgressBar;

namespace dlm::run {
class COrderFlow;
}

namespace dlm::ui {

namespace kit {
class CBrowseEdit;
class CMarkupStatic;
class CStaticPng;
class CThemedButton;
}

class CPageProductinfo : public kit::CMLPropertyPage {
    Q_OBJECT
public:
    // The folder the customer chooses goes to `flow`, which checks it and asks.
    CPageProductinfo(IApplication& app, run::COrderFlow& flow, QWidget* parent = nullptr);

    // Hides the progress bar and shows the directory label, field and Next.
    void RevealDirectoryChoice();

    // "Next": the field's folder goes to the flow, which checks (and
    // creates) it, asks about an earlier installation and about room, and
    // stores it; the sheet moves on once it is chosen.
    void ValidateTargetDirectory();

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

    // Says where the files go while the field's text does not show it.
    QLabel* destinationLabel() const { return m_destination; }

private:
    QString ProductName() const;
    void MoveToNextPage();
    void ShowDestination();
    void OnTargetChosen(const QString& directory);
    void OnTargetNotChosen(bool browse);

    IApplication& m_app;
    run::COrderFlow& m_flow;
    kit::CStaticPng* m_picture;
    kit::CMarkupStatic* m_information;
    QProgressBar* m_progress;
    QLabel* m_pathLabel;
    kit::CBrowseEdit* m_pathEdit;
    kit::CThemedButton* m_next;
    QLabel* m_destination;
};

} // namespace dlm::ui
