#include "platform/ProcessSetup.h"

#include "platform/PackagedStart.h"

#include <curl/curl.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dlm::platform {

namespace {
// The transfers' receive buffers and digest slots are this size or larger.
constexpr int LargeBufferBytes = 128 * 1024;
} // namespace

void PrepareProcess()
{
    TakePackagedStart();
    curl_global_init(CURL_GLOBAL_DEFAULT);
#if defined(__GLIBC__)
    // Each transfer's large buffers live as long as its file does. glibc
    // would otherwise raise this threshold after the first such buffer is
    // freed and keep the next ones in its per-thread heaps, where the holes
    // they leave stay resident for the rest of the run.
    mallopt(M_MMAP_THRESHOLD, LargeBufferBytes);
#endif
}

} // namespace dlm::platform
