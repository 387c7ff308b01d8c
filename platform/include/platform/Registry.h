// File-backed replacement of the system registry.
//
// A key is a folder, its values live in one file "values" inside it, rewritten atomically.
// Key paths use '\' between parts, as the callers write them; parts and value names compare
// without regard to case. The root folder is $LUMADEX_REGISTRY_ROOT when set, else
// $XDG_CONFIG_HOME/lumadex/registry (~/.config/...).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Hive { LocalMachine, CurrentUser };
enum class RegType : uint32_t { Text = 1, Binary = 3, Dword = 4 };

struct RegValue {
  RegType type = RegType::Text;
  std::vector<unsigned char> data;  // text without terminator; dword as 4 little-endian bytes
};

std::string RegistryRoot();

// Each returns false when the key or value could not be written (callers may ignore it).
bool RegSetText(Hive hive, const std::string& key, const std::string& name, const std::string& text);
bool RegSetDword(Hive hive, const std::string& key, const std::string& name, uint32_t value);
bool RegSetBinary(Hive hive, const std::string& key, const std::string& name,
                  const std::vector<unsigned char>& data);
bool RegDeleteValue(Hive hive, const std::string& key, const std::string& name);

bool RegKeyExists(Hive hive, const std::string& key);
std::optional<RegValue> RegGetValue(Hive hive, const std::string& key, const std::string& name);
std::vector<std::string> RegListValues(Hive hive, const std::string& key);

// Copies a text value into buf, always terminated, cut to size - 1; false when missing
// or when the value is not text.
bool RegGetText(Hive hive, const std::string& key, const std::string& name, char* buf, int size);

}  // namespace platform
