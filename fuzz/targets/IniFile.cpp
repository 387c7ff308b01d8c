// The private INI file reader: sections, key listings, values cut to the buffer, and a write
// into an existing file that the reader then finds.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/IniFile.h"

namespace {
// Every look-up reads the file again; enough of them to reach every rule.
constexpr size_t LOOKUPS = 32;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzzsupport::WriteScratchFile("input.ini", data, size);
  size_t lookups = 0;
  for (const std::string& section : platform::IniSections(file)) {
    for (const std::string& key : platform::IniKeys(file, section)) {
      if (++lookups > LOOKUPS) break;
      char small[8];
      char value[512];
      const int n = platform::IniGetString(file, section, key, "", small, sizeof small);
      if (n < 0 || n >= static_cast<int>(sizeof small) || small[n] != 0) fuzzsupport::Fail("value not cut to the buffer");
      platform::IniGetString(file, section, key, "", value, sizeof value);
      platform::IniGetInt(file, section, key, -1);
    }
    if (lookups > LOOKUPS) break;
  }
  if (!platform::IniWriteString(file, "Fuzz Section", "Written Key", "the value")) fuzzsupport::Fail("write failed");
  char back[64];
  platform::IniGetString(file, "fuzz section", "written key", "", back, sizeof back);
  if (strcmp(back, "the value") != 0) fuzzsupport::Fail("written value not read back");
  return 0;
}
