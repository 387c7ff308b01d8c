// Encryption: the recipients of a request (the user's own encryption certificate, the address
// book's choice or resolution of a list), their certificate checks for the report, and the
// enveloped data itself.
#include "library/signature/EnvelopeCrypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <strings.h>

#include <ctime>
#include <memory>
#include <string>

#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/SecurityCore.h"
#include "library/signature/CertificateCheck.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/InputLoader.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/OutputWriter.h"
#include "library/signature/SignedDataBuilder.h"
#include "library/signature/VerificationReport.h"

namespace {

constexpr int KEY_USAGE_KEY_ENCIPHERMENT = 0x20;
constexpr const char* ONLY_ME = "ONLYME";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
struct CertListFree {
  void operator()(STACK_OF(X509)* list) const { sk_X509_pop_free(list, X509_free); }
};
using CertList = std::unique_ptr<STACK_OF(X509), CertListFree>;

// A negative length is a NUL-terminated text, as the exports pass it.
bool IsOnlyMe(const void* options, int64_t length) {
  if (!options || length == 0) return false;
  if (length > 0 && length < 6) return false;
  return strncasecmp(static_cast<const char*>(options), ONLY_ME, 6) == 0;
}

std::string RecipientNames(const void* options, int64_t length) {
  const char* text = static_cast<const char*>(options);
  return length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
}

// The data through the envelope's content stream, wrapped in a MIME attachment when asked.
bool WriteContent(BIO* content, BIO* data, const std::string& mimeName, int64_t limit = -1) {
  return signedata::WriteContent(content, data, mimeName, limit) && BIO_flush(content) > 0;
}

std::string MimeName(const void* input, int64_t inputLength, int smime) {
  return smime ? MimeAttachmentName(input, inputLength) : std::string();
}

// A new enveloped data for the recipients, without content yet. Null when a recipient is refused.
PKCS7* NewEnvelope(STACK_OF(X509)* recipients) {
  std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_new());
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) || !PKCS7_set_cipher(p7.get(), EVP_des_ede3_cbc()))
    return nullptr;
  for (int i = 0; i < sk_X509_num(recipients); ++i) {
    if (!PKCS7_add_recipient(p7.get(), sk_X509_value(recipients, i))) {
      WriteLog(LOG_LEVEL_ERROR, 1, "Destinatario %d non accettato per la cifra", i + 1);
      return nullptr;
    }
  }
  return p7.release();
}

// An encryption of a file into a file that never holds the file: the content-encryption key is
// made and given to the recipients first, the content is encrypted on its way to the output.
struct StreamedEncryption {
  std::unique_ptr<PKCS7, Pkcs7Free> envelope;
  std::unique_ptr<BIO, BioFree> cipher;
  int64_t size = -1;     // the bytes of the file that are encrypted
  std::string mimeName;
  int64_t length = 0;    // of the encrypted content

  // 0, or 1 when the envelope cannot be made.
  int Prepare(const EnvelopeRequest& request, STACK_OF(X509)* recipients) {
    BIO_free(OpenInputStream(request.input, request.inputLength, &size));
    envelope.reset(size >= 0 ? NewEnvelope(recipients) : nullptr);
    if (!envelope) return 1;
    cipher.reset(PKCS7_dataInit(envelope.get(), nullptr));
    if (!cipher) return 1;
    // The memory stream the content would collect in: it goes to the output instead.
    BIO_free_all(BIO_pop(cipher.get()));
    PKCS7_ENC_CONTENT* encrypted = envelope->d.enveloped->enc_data;
    if (!encrypted->enc_data && !(encrypted->enc_data = ASN1_OCTET_STRING_new())) return 1;
    mimeName = MimeName(request.input, request.inputLength, request.smime);
    const int64_t plain = mimeName.empty() ? size : signedata::MimeAttachmentSize(size, mimeName);
    // CBC with padding: always one block more than the whole blocks of the plain text.
    const int64_t block = EVP_CIPHER_get_block_size(EVP_des_ede3_cbc());
    length = (plain / block + 1) * block;
    return 0;
  }

  int Write(const EnvelopeRequest& request) {
    auto produce = [this, &request](BIO* to) {
      std::unique_ptr<BIO, BioFree> source(OpenInputStream(request.input, request.inputLength, nullptr));
      if (!source) return false;
      BIO_push(cipher.get(), to);
      const bool ok = WriteContent(cipher.get(), source.get(), mimeName, size);
      BIO_pop(cipher.get());
      return ok;
    };
    return WriteStreamedOutput(request.output, request.outputLength, envelope.get(), request.format, length,
                               produce, request.inputs);
  }
};

// Checks every recipient now; the CERTIFICATE elements are collected when a report is wanted.
// true when every check passed.
bool CheckRecipients(STACK_OF(X509)* recipients, std::string* elements) {
  WriteLog(LOG_LEVEL_DEBUG, 0, "Start test certificati cifra");
  bool allPassed = true;
  for (int i = 0; i < sk_X509_num(recipients); ++i) {
    CertCheckResult check{};
    check.verificationTime = static_cast<ResultTime>(time(nullptr));
    check.certificate = sk_X509_value(recipients, i);
    check.resultCode = VerifyCertificate(nullptr, 0, 0, &check);
    if (check.resultCode != 0) allPassed = false;
    if (elements) WriteCertificateReport(check, *elements);
    check.certificate = nullptr;  // the list's
    FreeCertCheckResult(&check);
  }
  WriteLog(LOG_LEVEL_DEBUG, 0, "End test certificati cifra");
  return allPassed;
}

// The names of the ";"-separated list that the address book resolves to no certificate, each
// asked on its own; "; "-separated. *asked counts the names, *notFound those of the answer. The
// questions write nothing to the log: each would repeat for its one name what the question of
// the whole list wrote.
std::string NamesNotFound(const std::string& names, size_t* asked, size_t* notFound) {
  QuietLog quiet;
  *asked = *notFound = 0;
  std::string missing;
  for (size_t at = 0; at <= names.size();) {
    size_t end = names.find(';', at);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    at = end + 1;
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name.empty()) continue;
    ++*asked;
    CertList found(sk_X509_new_null());
    if (found && EngineAbFindRecipients(nullptr, 0, 0, name.c_str(), found.get()) == 0 && sk_X509_num(found.get()) > 0)
      continue;
    missing += (missing.empty() ? "" : "; ") + name;
    ++*notFound;
  }
  return missing;
}

// The user's own certificate first, then the address book's. 0, or the request's failure code;
// *notFound names what the address book could not resolve.
int CollectRecipients(CSecurityCore& core, const EnvelopeRequest& request, bool onlyMe, STACK_OF(X509)* recipients,
                      std::string* notFound) {
  X509* own = nullptr;
  if (SelectUserKey(core.owner, core.engineName, core.session, KEY_USAGE_KEY_ENCIPHERMENT, nullptr, nullptr, &own,
                    nullptr, request.silent) == 0 &&
      own) {
    X509* copy = X509_dup(own);
    if (!copy || !sk_X509_push(recipients, copy)) {
      X509_free(copy);
      return 1;
    }
  } else if (onlyMe) {
    return 20301;
  }
  if (onlyMe) return 0;

  if (!IsEngineCategoryEnabled(ENGINE_CAT_ADDRESSBOOK)) return 20200;
  if (request.optionsLength == 0) {
    if (EngineAbSelectRecipients(nullptr, 0, 0, core.owner, recipients) == 1) return 20202;
  } else {
    const std::string names = RecipientNames(request.options, request.optionsLength);
    // A misspelt name must not leave its person unable to read the file.
    if (EngineAbFindRecipients(nullptr, 0, 0, names.c_str(), recipients) != 0) {
      size_t asked = 0, missing = 0;
      *notFound = NamesNotFound(names, &asked, &missing);
      if (notFound->empty()) *notFound = names;
      // The names go to the caller's report; the log, which one call must not flood, counts them.
      WriteLog(LOG_LEVEL_ERROR, 20110, "Nomi dell'elenco dei destinatari non trovati in rubrica: %zu su %zu", missing,
               asked);
      return 20110;
    }
  }
  return 0;
}

}  // namespace

int CreateEnvelopedData(const void* data, int64_t dataLen, PKCS7** envelope, STACK_OF(X509)* recipients,
                        int smime) {
  if (!data || !envelope || sk_X509_num(recipients) <= 0) return 1;
  std::unique_ptr<BIO, BioFree> input(OpenInputStream(data, dataLen, nullptr));
  if (!input) return 1;

  std::unique_ptr<PKCS7, Pkcs7Free> p7(NewEnvelope(recipients));
  if (!p7) return 1;
  std::unique_ptr<BIO, BioFree> content(PKCS7_dataInit(p7.get(), nullptr));
  if (!content || !WriteContent(content.get(), input.get(), MimeName(data, dataLen, smime)) ||
      !PKCS7_dataFinal(p7.get(), content.get()))
    return 1;

  PKCS7_free(*envelope);
  *envelope = p7.release();
  return 0;
}

int CreateEnvelopedData(CSecurityCore& core, const EnvelopeRequest& request) {
  if (!request.input) return 20100;
  const bool onlyMe = IsOnlyMe(request.options, request.optionsLength);
  CertList recipients(sk_X509_new_null());
  if (!recipients) return 1;
  std::string notFound;
  int result = CollectRecipients(core, request, onlyMe, recipients.get(), &notFound);
  if (result == 20110 && request.report) {
    std::string report;
    WriteRecipientsNotFoundReport(notFound, report);
    HandOverReport(report, request.report);
  }
  if (result != 0) return result;
  if (sk_X509_num(recipients.get()) == 0) return 20123;

  std::string elements;
  const bool checksPassed = CheckRecipients(recipients.get(), request.report ? &elements : nullptr);
  // A file into a file is encrypted on its way out; anything else is built whole first.
  const bool streamed = request.inputLength <= 0 && request.outputLength &&
                        *request.outputLength == OUTPUT_TO_FILE && request.format >= OUTPUT_FORMAT_DER &&
                        request.format <= OUTPUT_FORMAT_NONE;
  StreamedEncryption encryption;
  PKCS7* envelope = nullptr;
  if (streamed)
    result = encryption.Prepare(request, recipients.get());
  else
    result = CreateEnvelopedData(request.input, request.inputLength, &envelope, recipients.get(), request.smime);
  std::unique_ptr<PKCS7, Pkcs7Free> owned(envelope);

  if (request.report) {
    std::string report;
    WriteRecipientsReport(sk_X509_num(recipients.get()), result != 0, !checksPassed, elements, report);
    HandOverReport(report, request.report);
  }
  recipients.reset();
  if (result != 0) return result;
  if (streamed) return encryption.Write(request);
  return WritePkcs7Output(request.output, request.outputLength, envelope, request.format, request.input,
                          request.inputLength, request.inputs);
}
