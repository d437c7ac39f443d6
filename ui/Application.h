// What the windows need of the application object: what the order's flow
// needs of it.
#pragma once

#include "run/OrderHost.h"

namespace dlm::ui {

using IApplication = run::IOrderHost;

} // namespace dlm::ui
