// The third page, which downloads the files. This is its frame: the main
// window adds it when the file list has arrived and forwards power and
// session events to it.
#pragma once

#include "ui/kit/PropertySheetThin.h"

namespace dlm::ui {

class CKZWDlg;
class IApplication;

class CPageDownload : public kit::CMLPropertyPage {
    Q_OBJECT
public:
    CPageDownload(IApplication& app, CKZWDlg& dialog, QWidget* parent = nullptr);

    // Stops every download (suspend, session end).
    virtual void StopAll() {}
    // Restarts what StopAll stopped (resume after suspend).
    virtual void PrepareRestart() {}

protected:
    IApplication& m_app;
    CKZWDlg& m_dialog;
};

} // namespace dlm::ui
