// Decryption of an enveloped (or signed-and-enveloped) PKCS#7 object with a software key: the
// recipient entries, the key transport, the content cipher and the inflation of compressed
// Entrust content. The input is DER, else an Entrust archive.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "library/signature/EntrustFile.h"
#include "library/signature/EnvelopeCrypto.h"

namespace {
STACK_OF(X509)* certificates = nullptr;
EVP_PKEY* key = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  certificates = sk_X509_new_null();
  // A certificate without the key first, so the search through the list is exercised too.
  sk_X509_push(certificates, fuzzsupport::DataCertificate("pki/signer.cert.pem"));
  sk_X509_push(certificates, fuzzsupport::DataCertificate("pki/encrypt.cert.pem"));
  key = fuzzsupport::DataKey("pki/encrypt.key.pem");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  PKCS7* envelope = d2i_PKCS7(nullptr, &p, static_cast<long>(size));
  if (!envelope) {
    BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
    envelope = ParseEntrustArchive(in, fuzzsupport::INFLATED_BOUND);
    BIO_free(in);
  }
  if (!envelope) {
    ERR_clear_error();
    return 0;
  }
  const SessionKeySource keyOf = [](X509* cert) -> EVP_PKEY* {
    if (X509_check_private_key(cert, key) != 1) return nullptr;
    EVP_PKEY_up_ref(key);
    return key;
  };
  unsigned char* content = nullptr;
  int64_t length = -1;
  int rc = DecryptEnveloped(&content, &length, envelope, certificates, keyOf);
  if (rc == 0 ? (!content || length < 0 || content[length] != 0) : (content || length != 0))
    fuzzsupport::Fail("decryption outputs inconsistent with its result");
  delete[] content;
  PKCS7_free(envelope);
  ERR_clear_error();
  return 0;
}
