// The signature requests of the envelope exports: the key and its certificate test, the existing
// envelope for the modes that add to one, the builder, output writing; and the bare time-stamp
// token of an input.
#include "library/signature/SignatureCreation.h"

#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <strings.h>

#include "engines/common/TimeStampClient.h"
#include "library/core/Log.h"
#include "library/core/SecurityCore.h"
#include "library/signature/EnvelopeDispatch.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/InputLoader.h"
#include "library/signature/M7mBoundary.h"
#include "library/signature/OutputWriter.h"
#include "library/signature/RequestInputs.h"
#include "library/signature/ResultTree.h"
#include "library/signature/SignedDataBuilder.h"
#include "library/signature/SignerVerification.h"
#include "library/signature/StreamedSignedData.h"
#include "library/signature/VerificationReport.h"

namespace {

constexpr int ADD_SIGN_COUNTER_FIRST = 10;
constexpr int ADD_SIGN_TIMESTAMP_FIRST = 20;
constexpr int ADD_SIGN_LAST = 29;
constexpr int PDF_OPTION_LENGTH = 11;

bool AddsTimeStampOnly(int addSign) { return addSign >= ADD_SIGN_TIMESTAMP_FIRST && addSign <= ADD_SIGN_LAST; }

// The signer of the existing envelope that a countersignature or a time stamp is for, or -1.
int TargetPosition(int addSign) {
  if (addSign >= ADD_SIGN_TIMESTAMP_FIRST && addSign <= ADD_SIGN_LAST) return addSign - ADD_SIGN_TIMESTAMP_FIRST;
  if (addSign >= ADD_SIGN_COUNTER_FIRST && addSign < ADD_SIGN_TIMESTAMP_FIRST) return addSign - ADD_SIGN_COUNTER_FIRST;
  return -1;
}

int BuilderMode(int addSign) {
  const int position = TargetPosition(addSign);
  if (position < 0) return SIGN_MODE_NEW;
  return (AddsTimeStampOnly(addSign) ? SIGN_MODE_TIMESTAMP_FIRST : SIGN_MODE_COUNTER_FIRST) + position;
}

int DetachMode(const EnvelopeRequest& request) {
  if (request.optionsLength == 0) return DETACH_MODE_ATTACHED;
  if (request.optionsLength == PDF_OPTION_LENGTH &&
      strncasecmp(static_cast<const char*>(request.options), DETACHED_PDF_OPTION, PDF_OPTION_LENGTH) == 0)
    return DETACH_MODE_PDF_DIGEST;
  return DETACH_MODE_DETACHED;
}

// What one request holds until it ends.
struct SignatureWork {
  X509* cert = nullptr;       // the session's
  X509* further = nullptr;    // the session's
  EVP_PKEY* key = nullptr;
  X509_CRL* crl = nullptr;
  PKCS7* envelope = nullptr;
  ~SignatureWork() {
    EVP_PKEY_free(key);
    X509_CRL_free(crl);
    PKCS7_free(envelope);
  }
};

// The user's key for the operation and the test of its certificate.
int ChooseKey(CSecurityCore& core, const EnvelopeRequest& request, SignatureWork& work) {
  STACK_OF(X509)* chain = nullptr;
  const int usage = request.operation == PKCS7_OP_SIGN_QUALIFIED ? KEY_USAGE_NON_REPUDIATION
                                                                 : KEY_USAGE_DIGITAL_SIGNATURE;
  int result = SelectUserKey(core.owner, core.engineName, core.session, usage, nullptr, nullptr, &work.cert, &chain,
                             request.silent);
  if (result != 0) return result;
  if (!work.cert) return 11108;
  result = envelope::TestSignerCertificate(work.cert, true, request.withCrl, request.report,
                                           request.withCrl ? &work.crl : nullptr);
  if (result != 0) return result;
  work.key = SessionKeyObject(core.engineName, work.cert);
  if (!work.key) return 1;
  work.further = sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  return 0;
}

// A file into a file, in a format that can be written as it goes.
bool FileToFile(const EnvelopeRequest& request) {
  return request.inputLength <= 0 && request.outputLength && *request.outputLength == OUTPUT_TO_FILE &&
         request.format >= OUTPUT_FORMAT_DER && request.format <= OUTPUT_FORMAT_NONE;
}

// The envelope that a parallel signature, a countersignature or a time stamp goes into. With
// outside, an attached envelope in a file is taken without its content, which stays in the file
// and is written from there.
// Nothing is added over content that the envelope's signers did not sign: the signer that is
// countersigned or stamped, and every signer beside which another is added, must have signed the
// content, as the pass that digests the content finds. That is the pass that reads the frame of
// an envelope in a file; else, for a parallel signer, the builder's signing pass; else one here.
int LoadExistingEnvelope(const EnvelopeRequest& request, SignatureWork& work, bool* detached,
                         OutsideContent* outside) {
  std::unique_ptr<BIO, void (*)(BIO*)> digested(nullptr, BIO_free_all);
  if (outside && DetachMode(request) == DETACH_MODE_ATTACHED) {
    const char* path = static_cast<const char*>(request.input);
    auto digest = std::make_shared<std::vector<unsigned char>>();
    BIO* frameDigests = nullptr;
    work.envelope = ReadSignedFileFrame(path, &outside->length, digest.get(), &frameDigests);
    digested.reset(frameDigests);
    // Every later pass must read the content that this one did.
    if (work.envelope)
      outside->existing = [path, digest](BIO* to) { return CopySignedFileContent(path, *digest, to); };
    // Its start read but not its end: damaged, which loading it whole would only find again.
    if (bool detached = true; !work.envelope && IsStreamableSignedFile(path, &detached) && !detached) return 20103;
  }
  int kind = INPUT_KIND_SIGNED, isDetached = 0;
  if (!work.envelope && (LoadPkcs7Input(request.input, request.inputLength, nullptr, nullptr, &work.envelope, nullptr,
                                        &kind, &isDetached) != 0 ||
                         kind != INPUT_KIND_SIGNED))
    return 20103;
  *detached = isDetached != 0;
  // A detached envelope can only be extended with its data, which comes as the options.
  if (*detached && request.optionsLength == 0) return 20105;
  const int position = TargetPosition(request.addSign);
  if (position >= 0 && position >= sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(work.envelope))) return 20105;
  if (digested) return CheckSignersCover(digested.get(), work.envelope, position);
  if (position < 0) return 0;
  BIO* content = nullptr;
  int result = ReadPkcs7Content(&content, work.envelope, *detached ? request.options : nullptr,
                                *detached ? request.optionsLength : 0, nullptr, nullptr);
  digested.reset(content);
  return result ? result : CheckSignersCover(digested.get(), work.envelope, position);
}

// With withCrl, a time stamp embeds the CRL of the stamped signer's certificate, which must pass
// its check now.
int TestStampedSigner(const EnvelopeRequest& request, SignatureWork& work) {
  PKCS7_SIGNER_INFO* si =
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(work.envelope), TargetPosition(request.addSign));
  PKCS7_ISSUER_AND_SERIAL* id = si ? si->issuer_and_serial : nullptr;
  X509* cert = id ? X509_find_by_issuer_and_serial(work.envelope->d.sign->cert, id->issuer, id->serial) : nullptr;
  if (!cert) return 20113;
  return envelope::TestSignerCertificate(cert, false, 1, request.report, &work.crl);
}

}  // namespace

int CreateSignature(CSecurityCore& core, const EnvelopeRequest& request) {
  SignatureWork work;
  const void* data = request.input;
  int64_t dataLen = request.inputLength;
  OutsideContent outside;
  // A mode that means nothing is refused before anything is read or a key is asked for.
  if (request.addSign < 0 || request.addSign > ADD_SIGN_LAST) return 20105;
  // The envelope a signer or a time stamp goes into is read before a key is asked for: an envelope
  // that cannot take it (damaged, or without the signer named) is refused at once, and its
  // signers are counted by the pass that digests its content, not by a reading of their own.
  if (request.addSign != 0) {
    bool detached = false;
    if (int result = LoadExistingEnvelope(request, work, &detached, FileToFile(request) ? &outside : nullptr))
      return result;
    if (request.withCrl && AddsTimeStampOnly(request.addSign))
      if (int result = TestStampedSigner(request, work)) return result;
    data = detached ? request.options : nullptr;
    dataLen = detached ? request.optionsLength : 0;
  }
  if (!AddsTimeStampOnly(request.addSign))
    if (int result = ChooseKey(core, request, work)) return result;

  // An attached signature of a file into a file never holds the content: a new one in DER is
  // written by the pass that digests the file; in text, the file is digested in one pass and
  // copied into the envelope in a second, which must read the same bytes. One added to an envelope
  // in a file copies that envelope's content over.
  const bool newOverFile =
      request.addSign == 0 && DetachMode(request) == DETACH_MODE_ATTACHED && FileToFile(request);
  const bool streamed = newOverFile || outside.existing;
  std::optional<ContentFirstOutput> direct;
  if (newOverFile && request.format == OUTPUT_FORMAT_DER) {
    direct.emplace(request.output, request.outputLength, request.inputs);
    if (!direct->Made()) return 20101;
    outside.contentSink = [&direct](PKCS7* unsignedEnvelope, int64_t length, int64_t extraAfter) {
      return direct->ContentSink(unsignedEnvelope, length, extraAfter);
    };
  }
  int result = CreateOrExtendSignedData(data, dataLen, &work.envelope, work.key, work.cert, work.further,
                                        DetachMode(request), request.timeStamp, BuilderMode(request.addSign),
                                        request.smime, work.crl, streamed ? &outside : nullptr);
  if (result == 1 && direct && direct->WriteFailed()) result = 20106;
  if (result != 0) {
    WriteLog(LOG_LEVEL_ERROR, result, "Firma non creata");
    return result;
  }
  if (direct) return direct->Finish(work.envelope);
  if (streamed) {
    ContentProducer produce = outside.existing;
    if (outside.existing) {
      PKCS7_set_detached(work.envelope, 0);
      work.envelope->d.sign->contents->d.data = ASN1_OCTET_STRING_new();
      if (!work.envelope->d.sign->contents->d.data) return 20200;
    } else {
      // The copy is held to the digest that the new signer signed.
      PKCS7_SIGNER_INFO* signer = signedata::SignerAt(work.envelope, 0);
      const ASN1_OCTET_STRING* signedDigest = signer ? PKCS7_digest_from_attributes(signer->auth_attr) : nullptr;
      if (!signedDigest) return 1;
      const std::vector<unsigned char> digest(signedDigest->data, signedDigest->data + signedDigest->length);
      produce = [&request, &outside, digest](BIO* to) {
        BIO* source = OpenInputStream(request.input, request.inputLength, nullptr);
        const bool ok = source && WriteAsBefore(to, EVP_sha256(), digest, [&](BIO* through) {
                          return signedata::WriteContent(through, source, outside.mimeName, outside.size);
                        });
        BIO_free(source);
        return ok;
      };
    }
    return WriteStreamedOutput(request.output, request.outputLength, work.envelope, request.format, outside.length,
                               produce, request.inputs);
  }
  return WritePkcs7Output(request.output, request.outputLength, work.envelope, request.format, request.input,
                          request.inputLength, request.inputs);
}

int CreateTimeStampToken(CSecurityCore&, const EnvelopeRequest& request) {
  const bool fromFile = request.inputLength <= 0;
  const bool m7m = request.format == OUTPUT_FORMAT_M7M;
  // The boundary of an m7m is looked for in the file as the file goes to the engine: the message
  // is written around it before the file is read again.
  M7mBoundary boundary;
  InputPipe::Watch watch;
  if (m7m && fromFile) watch = [&boundary](const unsigned char* bytes, size_t length) { boundary.See(bytes, length); };
  PKCS7* token = nullptr;
  int result = RequestTimeStampToken(request.input, request.inputLength, &token, watch);
  if (m7m && !fromFile) boundary.See(static_cast<const unsigned char*>(request.input), request.inputLength);
  // The token of a file stamps the bytes the engine was handed; a second reading of the file must
  // find them again, or the file changed meanwhile (the m7m's copy of the file checks that itself).
  if (token && (request.report || (fromFile && !m7m))) {
    ResultDocument doc;
    InitResultDocument(&doc);
    doc.kind = RESULT_DOC_TIMESTAMP;
    int64_t size = request.inputLength;
    if (size <= 0)
      if (BIO* file = OpenInputStream(request.input, request.inputLength, &size)) BIO_free(file);
    doc.contentLength = size > 0 && size <= INT_MAX ? static_cast<int>(size) : 0;
    doc.errorCode = VerifyTimeStampToken(request.input, request.inputLength, token, &doc.timeStamp);
    if (fromFile && doc.errorCode == TSCLI_ERR_IMPRINT_MISMATCH) NoteInputChanged(INPUT_CONTENT_CHANGED);
    if (request.report) {
      std::string report;
      WriteTopDocumentReport(doc, report);
      HandOverReport(report, request.report);
    }
    FreeResultDocument(&doc);
  }
  const std::string chosen = m7m ? boundary.Chosen() : std::string();
  if (result == 0 && m7m && chosen.empty()) result = 20106;
  if (result == 0)
    if (const int changed = InputChange()) result = changed;
  if (result == 0)
    result = WritePkcs7Output(request.output, request.outputLength, token, request.format, request.input,
                              request.inputLength, request.inputs, m7m ? chosen.c_str() : nullptr);
  PKCS7_free(token);
  return result;
}
