// The bags of a PKCS#12 structure opened with the test PKI's password: safe contents, shrouded
// keys, certificates, nesting and the pairing of keys with certificates.
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdint>

#include "engines/p12/P12BagReader.h"
#include "engines/p12/ProtectedP12.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadP12Providers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  PKCS12* structure = d2i_PKCS12(nullptr, &p, static_cast<long>(size));
  if (!structure) return 0;
  P12Contents contents;
  if (ParsePkcs12(structure, "prova123", &contents)) {
    if (sk_X509_num(contents.certs) != static_cast<int>(contents.keys.size()))
      fuzzsupport::Fail("keys and certificates unpaired");
  }
  PKCS12_free(structure);
  ERR_clear_error();
  return 0;
}
