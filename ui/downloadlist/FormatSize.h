// Byte counts as the list shows them; the formatting lives in core/, where
// the order's flow and dlmtool reach it too.
#pragma once

#include "core/FormatSize.h"

namespace dlm::ui {

using core::FormatSize;

} // namespace dlm::ui
