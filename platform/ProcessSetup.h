// What every program of the project sets up first, before any thread exists.
#pragma once

namespace dlm::platform {

// What the launcher of the packaged program handed over (PackagedStart.h),
// libcurl's global set-up (not thread-safe, so it must come first) and the
// allocator's treatment of the transfers' large buffers.
void PrepareProcess();

} // namespace dlm::platform
