// The tests' program: the private bus with the fake service, then Qt and the resource library.
#include <gtest/gtest.h>

#include <QApplication>

#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/ResourceLibrary.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // The basket server's stand-in answers from its own interface file.
    clientkit::testsupport::StartTestBus(
        {{"com.vantorel.Lumadex.Batchor",
          {FAKE_SERVICE_PATH, LUMADEX_SOURCE_DIR "/basket/com.vantorel.Lumadex.IWrapperCom2.xml",
           "com.vantorel.Lumadex.IWrapperCom2", "/com/vantorel/Lumadex/WrapperCom2", "com.vantorel.Lumadex.Batchor"}}});
    QApplication app(argc, argv);
    // As the installed program finds it beside itself.
    if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
    const int result = RUN_ALL_TESTS();
    clientkit::testsupport::StopTestBus();
    return result;
}
