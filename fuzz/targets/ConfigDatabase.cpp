// The configuration file reader and its line cipher: a file is loaded, saved enciphered and
// loaded again, and every entry must come back as it was.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "library/core/ConfigCipher.h"
#include "library/core/ConfigDb.h"
#include "platform/MachineIdentity.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The cipher's key comes from the machine; a fixed one keeps runs reproducible.
  platform::SetVolumeSerialOverride(0x11223344);
  fuzzsupport::ScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzzsupport::WriteScratchFile("input.cfg", data, size);
  const std::string saved = fuzzsupport::ScratchFolder() + "/saved.cfg";
  ConfigDb first;
  ConfigDbSetLoadPath(&first, input.c_str(), 0);
  if (ConfigDbLoad(&first) != 0) fuzzsupport::Fail("existing file not loaded");
  if (ConfigDbSave(&first, saved.c_str(), 0, CONFIG_KEY_MACHINE) != 0) fuzzsupport::Fail("save failed");
  ConfigDb second;
  ConfigDbSetLoadPath(&second, saved.c_str(), 0);
  ConfigDbLoad(&second);
  if (first.names != second.names || first.values != second.values || first.kinds != second.kinds)
    fuzzsupport::Fail("entries changed by save and reload");

  // The cipher on its own, with either key: hex of any text deciphers to the text.
  const int variant = size % 2 ? CONFIG_KEY_DEPLOYABLE : CONFIG_KEY_MACHINE;
  // Whoever calls a target, the string functions below never see a null pointer.
  const char* text = size ? reinterpret_cast<const char*>(data) : "";
  const int length = static_cast<int>(strnlen(text, size));
  std::string hex(static_cast<size_t>(length) * 2 + 32, '\0');
  ConfigCipher(0, text, length, hex.data(), static_cast<int>(hex.size()), variant);
  std::string plain(static_cast<size_t>(length) + 1, '\0');
  ConfigCipher(1, hex.data(), static_cast<int>(strlen(hex.c_str())), plain.data(), length, variant);
  if (memcmp(plain.data(), text, static_cast<size_t>(length)) != 0) fuzzsupport::Fail("cipher round trip differs");
  // Arbitrary text as ciphertext.
  ConfigCipher(1, text, static_cast<int>(size), plain.data(),
               static_cast<int>(plain.size()) - 1, variant);
  return 0;
}
