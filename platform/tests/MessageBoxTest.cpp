/*
 * With no display variables set, ShowMessageBox hands caption and text to the sink and answers
 * with the cancelling choice of each button set. That choice is IDNO for yes/no, IDCANCEL for
 * OK/cancel and IDOK when OK is the only button.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/MessageBox.h"

using namespace platform;

TEST(MessageBox, WithoutADisplayTheTextIsHandedOnAndTheChoiceCancelled) {
  // Before anything brings up a GUI in this process.
  const char* qpa = getenv("QT_QPA_PLATFORM");
  // Copied so it can be put back at the end; an unset or empty variable is not restored.
  std::string saved = qpa ? qpa : "";
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::string seen;
  // The sink joins them as "caption:text".
  SetHeadlessMessageSink([&](const std::string& text, const std::string& caption) { seen = caption + ":" + text; });
  EXPECT_EQ(ShowMessageBox(nullptr, "Proseguo?", "KDL", MB_YESNO), IDNO);
  EXPECT_EQ(seen, "KDL:Proseguo?");
  EXPECT_EQ(ShowMessageBox(nullptr, "t", "c", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(ShowMessageBox(nullptr, "t", "c", MB_OK), IDOK);
  // Cleared so that no later call writes into `seen`, which ends with this test.
  SetHeadlessMessageSink(nullptr);
  if (!saved.empty()) setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
}
