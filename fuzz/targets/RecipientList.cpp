// The recipient list an address-book engine hands back: hex DER certificates parted by ";".
//
// A changed hex digit rarely leaves a certificate behind it, so the parser behind the hex would
// mostly see none. An input that begins as DER (0x30) is taken as certificates one after another
// instead, each as long as its header says (the rest, when a header does not read, as one more
// piece); the target writes their list itself, so that changes fall inside the certificates.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "engines/common/HexCodec.h"
#include "fuzz/FuzzSupport.h"
#include "library/core/RecipientList.h"

namespace {

constexpr uint8_t DER_SEQUENCE = 0x30;

std::string ListOfCertificates(const uint8_t* data, size_t size) {
  std::string list;
  size_t at = 0;
  while (at < size) {
    const unsigned char* p = data + at;
    long length = 0;
    int tag = 0, xclass = 0;
    const int read = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(size - at));
    size_t piece = size - at;
    // 0x80: no header that reads; constructed with 1: an indefinite length.
    if (!(read & 0x80) && read != (V_ASN1_CONSTRUCTED | 1)) {
      const size_t header = static_cast<size_t>(p - (data + at));
      if (header + static_cast<size_t>(length) <= piece) piece = header + static_cast<size_t>(length);
    }
    std::string hex(2 * piece + 1, '\0');
    hex.resize(static_cast<size_t>(BinToHex(hex.data(), data + at, static_cast<int>(piece))) - 1);
    list += hex;
    list += ';';
    at += piece;
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string shaped = size > 0 && data[0] == DER_SEQUENCE ? ListOfCertificates(data, size) : std::string();
  const char* list = shaped.empty() ? reinterpret_cast<const char*>(data) : shaped.c_str();
  const int length = shaped.empty() ? static_cast<int>(size) : static_cast<int>(shaped.size() + 1);
  STACK_OF(X509)* recipients = sk_X509_new_null();
  int pushed = DecodeRecipientList(list, length, recipients);
  if (pushed != sk_X509_num(recipients)) fuzzsupport::Fail("count differs from the certificates pushed");
  sk_X509_pop_free(recipients, X509_free);
  ERR_clear_error();
  return 0;
}
