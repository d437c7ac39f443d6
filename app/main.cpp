#include "app/KZWApp.h"

#include <curl/curl.h>

int main(int argc, char* argv[])
{
    // Once, before any thread exists: libcurl's global set-up is not thread-safe.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return dlm::app::CKZWApp::Main(argc, argv);
}
