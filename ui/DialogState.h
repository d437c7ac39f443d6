// The stages of the order as the window shows them.
#pragma once

#include "run/OrderStage.h"

namespace dlm::ui {

using DialogStateValue = run::OrderStage;
using run::StateStart;
using run::StateInitializing;
using run::StateProductPageAdded;
using run::StateListRequested;
using run::StateDownloadPageAdded;
using run::StatePagesInCharge;
using run::StateCompleted;

} // namespace dlm::ui
