// The tests' program: the private bus with the fake service, then Qt and the resource library.
#include <gtest/gtest.h>

#include <QApplication>

#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/ResourceLibrary.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    clientkit::testsupport::StartTestBus();
    QApplication app(argc, argv);
    // As the installed program finds it beside itself.
    if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
    const int result = RUN_ALL_TESTS();
    clientkit::testsupport::StopTestBus();
    return result;
}
