// A PKCS#12 file as the engine reads it: the protected header line with its enciphered
// password, then the DER structure and its MAC's iteration bound.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engines/p12/ProtectedP12.h"
#include "fuzz/FuzzSupport.h"
#include "platform/MachineIdentity.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The header's key comes from the machine; the seeds were made under this one.
  platform::SetVolumeSerialOverride(0x11223344);
  fuzzsupport::ScratchFolder();
  LoadP12Providers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzzsupport::WriteScratchFile("input.p12", data, size);
  PKCS12* structure = nullptr;
  int hadHeader = 0;
  char password[256];
  memset(password, 'x', sizeof password);
  int rc = ReadP12File(file.c_str(), &structure, &hadHeader, password, sizeof password);
  if ((rc == 0) != (structure != nullptr)) fuzzsupport::Fail("result and structure disagree");
  if (rc == 0 && hadHeader && !memchr(password, 0, sizeof password)) fuzzsupport::Fail("password not terminated");
  PKCS12_free(structure);

  // The header's hex on its own, as the password of a rewritten file is read back.
  std::string text(reinterpret_cast<const char*>(data), size);
  char small[16];
  if (ProtectPassword(1, text.c_str(), small, sizeof small) == 1 && !memchr(small, 0, sizeof small))
    fuzzsupport::Fail("short password not terminated");
  ERR_clear_error();
  return 0;
}
