/*
 * Tests that ModuleLog formats its printf-style arguments and hands level, code and text to the
 * installed sink. It also checks that nothing happens with no sink and that long text reaches the
 * sink uncut. Capture records the call count and the last line for the checks.
 */
#include "engines/common/ModuleLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int g_calls = 0;
std::string g_text;

void Capture(int level, int code, const char* text)
{
    ++g_calls;
    g_text = std::to_string(level) + "/" + std::to_string(code) + "/" + text;
}

TEST(ModuleLog, FormatsIntoTheSinkAndIsSilentWithout)
{
    g_calls = 0;
    SetModuleLogSink(nullptr);
    ModuleLog(1, 20101, "lost %d", 1);
    EXPECT_EQ(g_calls, 0);

    SetModuleLogSink(Capture);
    ModuleLog(1, 20101, "file %s, code %d, 100%%", "a.p7m", 7);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_text, "1/20101/file a.p7m, code 7, 100%");

    // Cutting to the log's line length is the sink's business.
    const std::string longText(3000, 'x');
    ModuleLog(4, 0, "%s", longText.c_str());
    EXPECT_EQ(g_text, "4/0/" + longText);
    // Removes the sink so later tests do not write into this file's globals.
    SetModuleLogSink(nullptr);
}

}  // namespace
