// What a folder holds, for tests that check a run left nothing of its own in it.
#pragma once
#include <filesystem>
#include <set>
#include <string>

// Every name under folder, relative to it.
inline std::set<std::string> NamesUnder(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.insert(std::filesystem::relative(entry.path(), folder).string());
  return names;
}
