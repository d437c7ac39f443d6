/*
 * Prepares the process, then runs the application and returns its exit code.
 */
#include "app/KZWApp.h"

#include "platform/ProcessSetup.h"

int main(int argc, char* argv[])
{
    dlm::platform::PrepareProcess();
    return dlm::app::CKZWApp::Main(argc, argv);
}
