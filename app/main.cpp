#include "app/KZWApp.h"

int main(int argc, char* argv[])
{
    return dlm::app::CKZWApp::Main(argc, argv);
}
