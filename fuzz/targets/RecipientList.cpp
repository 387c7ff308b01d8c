// The recipient list an address-book engine hands back: hex DER certificates parted by ";".
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "library/core/RecipientList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  STACK_OF(X509)* recipients = sk_X509_new_null();
  int pushed = DecodeRecipientList(reinterpret_cast<const char*>(data), static_cast<int>(size), recipients);
  if (pushed != sk_X509_num(recipients)) fuzzsupport::Fail("count differs from the certificates pushed");
  sk_X509_pop_free(recipients, X509_free);
  ERR_clear_error();
  return 0;
}
