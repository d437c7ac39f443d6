// The steps of a run as the main window goes through them (DialogState);
// the download page sets the last one.
#pragma once

namespace dlm::ui {

// Steps of the run (DialogState).
enum DialogStateValue : int {
    StateStart = 0,
    StateInitializing = 1,     // initialization task queued
    StateProductPageAdded = 2, // the download list is due
    StateListRequested = 3,    // download-list task queued
    StateDownloadPageAdded = 4,
    StatePagesInCharge = 5,
    StateCompleted = 9,        // set by the download page
};

} // namespace dlm::ui
