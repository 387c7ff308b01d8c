// The main of test programs that drive windows in process: Qt (on the offscreen platform unless
// the run names another) and the staged resource library, as the installed programs find it.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "platform/ResourceLibrary.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
    return RUN_ALL_TESTS();
}
