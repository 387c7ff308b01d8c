/*
 * Deletes the regular files of the all-users data folder whose names end in either configuration
 * ending, and ignores every filesystem error.
 */
#include "service/ConfigurationFiles.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/KnownFolders.h"

namespace wrapperservice {

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void DeleteMatching(const std::filesystem::path& folder, const std::string& ending) {
  std::error_code ec;
  // With the error code, a missing or unreadable folder gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    // A file that cannot be removed is left, and the loop goes on.
    if (EndsWith(entry.path().filename().string(), ending)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

void DeleteConfigurationFiles() {
  const std::filesystem::path folder = platform::CommonAppDataFolder();
  DeleteMatching(folder, "ConfigDbDefault.cfg");
  DeleteMatching(folder, "ConfigDb.cfg");
}

}  // namespace wrapperservice
