// Private INI files with the usual rules: sections and keys compare without regard to case,
// values are cut to the caller's buffer, a key listing is a run of texts each ended by a zero.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Copies the value (or defaultText) into buf cut to size - 1 characters; returns the number of
// characters copied.
int IniGetString(const std::string& file, const std::string& section, const std::string& key,
                 const char* defaultText, char* buf, int size);
int IniGetInt(const std::string& file, const std::string& section, const std::string& key,
              int defaultValue);
std::vector<std::string> IniKeys(const std::string& file, const std::string& section);
std::vector<std::string> IniSections(const std::string& file);
// Writes (or with a null value removes) a key; the file is rewritten atomically.
bool IniWriteString(const std::string& file, const std::string& section, const std::string& key,
                    const char* value);

}  // namespace platform
