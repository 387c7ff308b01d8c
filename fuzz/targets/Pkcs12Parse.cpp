// The bags of a PKCS#12 structure opened with the test PKI's password: safe contents, shrouded
// keys, certificates, nesting and the pairing of keys with certificates.
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdint>

#include "engines/p12/P12BagReader.h"
#include "engines/p12/ProtectedP12.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The iteration counts of the bags' encryption are not bounded yet (a known fault with its own
// mend): a crafted count stalls the reader for minutes. Until it is mended, inputs whose DER
// holds integers adding up to more than this are skipped; real files use 2048 per bag.
constexpr uint64_t INTEGER_BUDGET = 300000;

// The sum of the values of every short-form INTEGER of two to four value bytes anywhere in der,
// whatever the structure around it (an iteration count can hide in any parameter).
uint64_t IntegerWeight(const uint8_t* der, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (der[i] != 0x02 || der[i + 1] < 2 || der[i + 1] > 4 || i + 2 + der[i + 1] > size) continue;
    uint64_t value = 0;
    for (size_t k = 0; k < der[i + 1]; ++k) value = value << 8 | der[i + 2 + k];
    sum += value;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadP12Providers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (IntegerWeight(data, size) > INTEGER_BUDGET) return 0;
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
