// The first page: a centred message and a running progress bar while the
// program asks the transaction server for the order and checks the download
// servers; the logo in the band.
#pragma once

#include "ui/kit/PropertySheetThin.h"

class QProgressBar;

namespace dlm::ui {

namespace kit {
class CMarkupStatic;
class CStaticPng;
}

class CPageInitialization : public kit::CMLPropertyPage {
    Q_OBJECT
public:
    explicit CPageInitialization(QWidget* parent = nullptr);

    // The order is known and the file list's sources are being checked for
    // their load, which may take a while: the message says so.
    void ShowCheckingMirrors();

    kit::CMarkupStatic* informationLabel() const { return m_information; }
    QProgressBar* progressBar() const { return m_progress; }
    kit::CStaticPng* logo() const { return m_logo; }

private:
    void ShowMessage(const QString& key);

    kit::CMarkupStatic* m_information;
    QProgressBar* m_progress;
    kit::CStaticPng* m_logo;
};

// The logo (PNG 148) at its template place in the band, staying there when
// the page grows. Shared by every page.
kit::CStaticPng* AddPageLogo(kit::CMLPropertyPage& page, int templateId);
// A running progress bar without text.
void MakeMarquee(QProgressBar& bar);

} // namespace dlm::ui
