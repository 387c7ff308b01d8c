// Time-stamped data (RFC 5544) in DER or base64, and what input loading takes out of it.
//
// A changed byte of DER mostly breaks a length, and a changed character of base64 what it
// decodes to, so the taking apart behind the decoding would mostly see the seeds unchanged. An
// input whose first byte is a control character (no DER, no base64 begins so) describes the data
// instead, which the target writes itself around the fixed time-stamp token and CRL:
//   byte 0  bit 0 metadata, bit 1 hash-protected, bit 2 the CRL beside the token, bit 3 the
//           content itself (else only its address), bit 4 a second token
//   byte 1  the encoding: DER, base64 in lines, base64 on one line
//   then    the file name up to a zero byte, then the content.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "library/signature/TimeStampedData.h"

namespace {

PKCS7* token = nullptr;
X509_CRL* crl = nullptr;

enum Part : uint8_t { METADATA = 1, HASH_PROTECTED = 2, CRL_BESIDE = 4, CONTENT = 8, SECOND_TOKEN = 16 };
enum Encoding : uint8_t { DER, BASE64_LINES, BASE64_ONE_LINE, ENCODINGS };

bool Described(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] < 0x20 && data[0] != '\t' && data[0] != '\n' && data[0] != '\r';
}

bool AddToken(STACK_OF(TimeStampAndCRL)* evidence, bool withCrl) {
  TimeStampAndCRL* entry = TimeStampAndCRL_new();
  if (!entry) return false;
  PKCS7_free(entry->TimeStampToken);
  entry->TimeStampToken = PKCS7_dup(token);
  if (withCrl) entry->CertificateList = X509_CRL_dup(crl);
  if (!entry->TimeStampToken || !sk_TimeStampAndCRL_push(evidence, entry)) {
    TimeStampAndCRL_free(entry);
    return false;
  }
  return true;
}

// The DER of the data the input describes; empty when it cannot be written.
std::string WrittenData(const uint8_t* data, size_t size) {
  const uint8_t parts = data[0];
  const char* rest = reinterpret_cast<const char*>(data + 2);
  const size_t restSize = size - 2;
  const size_t nameSize = strnlen(rest, restSize);
  const char* content = rest + std::min(nameSize + 1, restSize);
  const size_t contentSize = restSize - static_cast<size_t>(content - rest);

  // Made with its required parts (the content, its version and evidence); the optional ones follow.
  TSDContentInfo* info = TSDContentInfo_new();
  std::string der;
  if (!info) return der;
  TimeStampedData* tsd = info->content;
  info->contentType = OBJ_txt2obj("1.2.840.113549.1.9.16.1.31", 1);
  bool ok = tsd && info->contentType && ASN1_INTEGER_set(tsd->version, 1);
  if (ok && (parts & CONTENT)) {
    tsd->content = ASN1_OCTET_STRING_new();
    ok = tsd->content && ASN1_OCTET_STRING_set(tsd->content, reinterpret_cast<const unsigned char*>(content),
                                               static_cast<int>(contentSize));
  } else if (ok) {
    tsd->dataUri = ASN1_IA5STRING_new();
    ok = tsd->dataUri && ASN1_STRING_set(tsd->dataUri, "http://example.it/d", -1);
  }
  if (ok && (parts & METADATA)) {
    tsd->metaData = MetaData_new();
    ok = tsd->metaData;
    if (ok) {
      tsd->metaData->hashProtected = (parts & HASH_PROTECTED) ? 0xff : 0;
      tsd->metaData->fileName = ASN1_UTF8STRING_new();
      ok = tsd->metaData->fileName && ASN1_STRING_set(tsd->metaData->fileName, rest, static_cast<int>(nameSize));
    }
  }
  if (ok) {
    Evidence* evidence = tsd->temporalEvidence;
    ok = evidence;
    if (ok) {
      evidence->type = TSD_EVIDENCE_TST;
      evidence->d.tstEvidence = sk_TimeStampAndCRL_new_null();
    }
    ok = ok && evidence->d.tstEvidence && AddToken(evidence->d.tstEvidence, parts & CRL_BESIDE) &&
         (!(parts & SECOND_TOKEN) || AddToken(evidence->d.tstEvidence, false));
  }
  unsigned char* encoded = nullptr;
  const int length = ok ? i2d_TSDContentInfo(info, &encoded) : -1;
  if (length > 0) der.assign(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
  OPENSSL_free(encoded);
  TSDContentInfo_free(info);
  return der;
}

std::string Encoded(const std::string& der, Encoding encoding) {
  if (encoding == DER) return der;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* memory = BIO_new(BIO_s_mem());
  std::string text;
  if (b64 && memory) {
    if (encoding == BASE64_ONE_LINE) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, memory);
    if (BIO_write(chain, der.data(), static_cast<int>(der.size())) == static_cast<int>(der.size()) &&
        BIO_flush(chain) == 1) {
      char* bytes = nullptr;
      const long n = BIO_get_mem_data(memory, &bytes);
      text.assign(bytes, static_cast<size_t>(n));
    }
    BIO_pop(b64);
  }
  BIO_free(b64);
  BIO_free(memory);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  token = fuzzsupport::DataDer<PKCS7>("ts/token.der", d2i_PKCS7);
  crl = fuzzsupport::DataDer<X509_CRL>("ts/crl.der", d2i_X509_CRL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string written;
  if (Described(data, size)) {
    written = Encoded(WrittenData(data, size), static_cast<Encoding>(data[1] % ENCODINGS));
    if (written.empty()) return 0;
    data = reinterpret_cast<const uint8_t*>(written.data());
    size = written.size();
  }
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  TSDContentInfo* tsd = ParseTsdContentInfo(in);
  if (tsd) {
    PKCS7* taken = nullptr;
    unsigned char* covered = nullptr;
    int64_t coveredLength = -1, offset = -1;
    if (TakeTimeStampedData(tsd, &taken, &covered, &coveredLength, &offset)) {
      if (!taken || offset < 0 || coveredLength < 0 || offset > coveredLength) fuzzsupport::Fail("taken parts inconsistent");
      // The token moved out of the structure: freeing both must not free it twice.
    }
    delete[] covered;
    PKCS7_free(taken);
    TSDContentInfo_free(tsd);
  }
  BIO_free(in);
  ERR_clear_error();
  return 0;
}
