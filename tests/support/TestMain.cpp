/*
 * Test entry point: it starts Google Test, prepares the process and creates the Qt application
 * object that event-driven tests need.
 */
#include <gtest/gtest.h>

#include "platform/ProcessSetup.h"

#ifdef DLM_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    dlm::platform::PrepareProcess();
    // Tests never need a display, also when ctest lists them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Created after InitGoogleTest, which has already taken its own flags out of argc and argv.
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
