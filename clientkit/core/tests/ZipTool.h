// Archives made by the zip command, as other people's systems make them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/TestPki.h"

namespace clientkit::testsupport {

// `zip -r archive entries...` run inside folder; the test fails when zip does.
inline void ZipInto(const std::string& folder, const std::string& archive, const std::vector<std::string>& entries) {
  std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && shift && zip -q -r \"$@\"", folder, "-", archive};
  argv.insert(argv.end(), entries.begin(), entries.end());
  int status = 0;
  lumadex::testsupport::RunTool(argv, &status);
  EXPECT_EQ(status, 0) << archive;
}

}  // namespace clientkit::testsupport
