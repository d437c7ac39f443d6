// The stages of an order as the flow goes through them (the record's
// DialogState); the download's completion sets the last one.
#pragma once

namespace dlm::run {

enum OrderStage : int {
    StateStart = 0,
    StateInitializing = 1,     // initialization task queued
    StateProductPageAdded = 2, // the product is known, the download list is due
    StateListRequested = 3,    // download-list task queued
    StateDownloadPageAdded = 4,
    StatePagesInCharge = 5,    // the list is there: the customer chooses, the files download
    StateCompleted = 9,
};

} // namespace dlm::run
