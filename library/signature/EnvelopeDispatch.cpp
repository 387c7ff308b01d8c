#include "library/signature/EnvelopeDispatch.h"

#include <openssl/stack.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "engines/common/NamePrinting.h"
#include "library/core/BaseConfig.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/SecurityCore.h"
#include "library/signature/CertificateCheck.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/InputLoader.h"
#include "library/signature/OutputWriter.h"
#include "library/signature/RequestInputs.h"
#include "library/signature/VerificationReport.h"
#include "platform/AtomicFile.h"

namespace {

constexpr int MAX_PDF_SIGNATURES = 10;
// The PDF engine's digest of a revision: no more of it is signed.
constexpr int MAX_PDF_DIGEST = 1024;

// Where the PDF engine draws the signature, and its flags: passed as they are.
constexpr int PDF_PAGE = 1, PDF_X1 = 340, PDF_Y1 = 670, PDF_X2 = 560, PDF_Y2 = 770, PDF_FLAGS = -1;
constexpr int PDF_MODE_ADD = 1;
constexpr int PDF_MODE_CADES = 3;
constexpr int XML_SIGN_FLAGS = 16;
// The certificate-check code of a critical extension not understood.
constexpr int UNHANDLED_CRITICAL_EXTENSION = 22034;

ResultTime Now() { return static_cast<ResultTime>(time(nullptr)); }

template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text ? text : "");
}

char* SubjectText(X509* cert, char* buf, int size) {
  buf[0] = 0;
  if (cert) X509NameToDN(X509_get_subject_name(cert), buf, size);
  return buf;
}

// Replaces a report that this operation stored before.
void ReplaceReport(const std::string& text, char** outxml) {
  if (!outxml) return;
  delete[] *outxml;
  *outxml = nullptr;
  HandOverReport(text, outxml);
}

// The certificate check of a signer that an engine verified; it keeps the engine's codes unless
// they are empty.
void CheckEngineSigner(SignerResult& signer) {
  int code = VerifyCertificate(nullptr, 0, 0, &signer.certCheck);
  signer.certCheck.resultCode = code;
  if (!signer.warningCode) signer.warningCode = signer.certCheck.warningCode;
  if (!signer.errorCode) signer.errorCode = code;
}

// The level's and the document's codes after one more signer: the first signer error is the
// level's, and the document shows 20121 for a failed level or for the first certificate warning.
void CombineSignerCodes(ResultDocument& doc, const SignerResult& signer) {
  SignersResult& level = doc.signers;
  if (!level.errorCode && signer.errorCode) level.errorCode = signer.errorCode;
  if (!doc.errorCode && level.errorCode) doc.errorCode = 20121;
  if (!doc.warningCode && !level.warningCode && signer.certCheck.warningCode) {
    level.warningCode = signer.certCheck.warningCode;
    doc.warningCode = 20121;
  }
}

void BuildXmlDocuments(ResultDocument* parent, const OPENSSL_STACK* records, int depth) {
  // The records describe hostile input; the report could not show deeper levels anyway.
  if (!parent || !records || depth >= MAX_REPORT_DOCUMENT_DEPTH) return;
  for (int i = 0; i < OPENSSL_sk_num(records); ++i) {
    auto* record = static_cast<const XmlDocumentRecord*>(OPENSSL_sk_value(records, i));
    if (!record) continue;
    ResultDocument* doc = NewResultDocument();
    if (!doc) return;
    if (!AppendAddedContent(parent, doc)) {
      DeleteResultDocument(doc);
      return;
    }
    doc->kind = RESULT_DOC_XMLSIGNATURE;
    doc->xmlKind = record->xmlKind;
    doc->errorCode = record->errorCode;
    doc->warningCode = record->warningCode;
    // The engine's label need not be terminated within its field.
    snprintf(doc->contentInfo, sizeof doc->contentInfo, "%.*s", static_cast<int>(sizeof record->label),
             record->label);
    doc->contentLength = 0;

    if (const OPENSSL_STACK* signers = record->signers) {
      doc->signers.count = std::min(OPENSSL_sk_num(signers), MAX_SIGNERS);
      WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Firmatari Inizio");
      for (int s = 0; s < doc->signers.count; ++s) {
        SignerResult& signer = doc->signers.signer[s];
        auto* engineSigner = static_cast<const XmlSignerRecord*>(OPENSSL_sk_value(signers, s));
        signer.certCheck.verificationTime = Now();
        if (!engineSigner) {
          signer.errorCode = 20113;
        } else {
          signer.errorCode = engineSigner->resultCode;
          CopyField(signer.detailText, engineSigner->text);
          if (!engineSigner->certificate) {
            signer.errorCode = 20113;
          } else {
            signer.certCheck.certificate = X509_dup(engineSigner->certificate);
            if (signer.certCheck.certificate)
              CheckEngineSigner(signer);
            else
              signer.errorCode = 20200;
          }
        }
        CombineSignerCodes(*doc, signer);
      }
    }
    WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Firmatari Fine");
    BuildXmlDocuments(doc, record->documents, depth + 1);
  }
}

// The names that the PDF engine gives, each followed by ";"; empty pieces are skipped.
std::vector<std::string> SplitNames(const char* names) {
  std::vector<std::string> list;
  std::string current;
  for (const char* p = names; p && *p; ++p) {
    if (*p != ';') {
      current += *p;
    } else if (!current.empty()) {
      list.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) list.push_back(current);
  return list;
}

// The paths of a file operation, asked before a key is chosen or anything is written: an input
// that is there but is no file to read would keep its reader waiting or reading without end
// (20100; a missing one keeps the operation's own code); an output that is the input itself, or
// that a finished file may not replace, stays as it is (20101). read receives the identity of
// the input as opened here, which the output's writer never replaces either.
int RefusedPaths(const char* input, const char* output, std::vector<platform::FileIdentity>* read) {
  if (input)
    if (int refused = OpenRequestInput(input, read)) return refused;
  if (output && !platform::MayReplace(output, *read)) return 20101;
  return 0;
}

// The file output of the buffer forms, when they write one.
const char* OutputFile(char* const* outbuff, const int* outLen) {
  return outbuff && outLen && *outLen == OUTPUT_TO_FILE ? *outbuff : nullptr;
}

// The input file of the buffer forms: a path when no length is given.
const char* InputFile(const void* inbuff, int64_t inLen) {
  return inLen <= 0 ? static_cast<const char*>(inbuff) : nullptr;
}

// An opening's output, when it writes one, may not be its input by any name (20101). Whether it
// is an output at all, or data the input's signature or token covers, only the input tells: the
// opening asks the rest of RefusedPaths once it has loaded the input.
int RefusedOpeningPaths(const char* input, const char* output, std::vector<platform::FileIdentity>* read) {
  if (int refused = RefusedPaths(input, nullptr, read)) return refused;
  const std::optional<platform::FileIdentity> named = output ? platform::IdentityOf(output) : std::nullopt;
  return named && std::find(read->begin(), read->end(), *named) != read->end() ? 20101 : 0;
}

// The signer certificate of the session for a new signature, and its test.
int ChooseSigningKey(CSecurityCore& core, int qualified, int withCrl, char** outxml, int silent, X509** cert) {
  *cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  int result = SelectUserKey(core.owner, core.engineName, core.session,
                             qualified ? KEY_USAGE_NON_REPUDIATION : KEY_USAGE_DIGITAL_SIGNATURE, nullptr, nullptr,
                             cert, &chain, silent);
  if (result != 0) return result;
  if (!*cert) return 11108;
  return envelope::TestSignerCertificate(*cert, false, withCrl, outxml, nullptr);
}

}  // namespace

namespace envelope {

int Pkcs7CreateBuffer(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int op,
                      const void* detachorlist, int64_t detachorlistLen, int ts, int addsign, int withCrl, int smime,
                      int format, char** outxml, int silent) {
  const RequestInputs inputs;
  return inputs.Outcome([&] {
    if (op < PKCS7_OP_SIGN || op > PKCS7_OP_SIGN_QUALIFIED) return 0;
    if (!inbuff) return 20100;
    std::vector<platform::FileIdentity> read;
    const char* output = OutputFile(outbuff, outLen);
    if (int refused = RefusedPaths(InputFile(inbuff, inLen), output, &read)) return refused;
    // A signer added to a detached envelope reads its content from the file the options name.
    if ((op == PKCS7_OP_SIGN || op == PKCS7_OP_SIGN_QUALIFIED) && addsign && detachorlist && detachorlistLen < 0)
      if (int refused = RefusedPaths(static_cast<const char*>(detachorlist), output, &read)) return refused;
    // The m7m envelope carries a time-stamp reply: around a signature or an encryption it would
    // be a file that nothing can read back.
    if (format == OUTPUT_FORMAT_M7M && op != PKCS7_OP_TIMESTAMP) return 20200;
    // Options announced without their bytes are no options.
    if (!detachorlist) detachorlistLen = 0;
    EnvelopeRequest request{};
    request.input = inbuff;
    request.inputLength = inLen;
    request.output = outbuff;
    request.outputLength = outLen;
    request.operation = op;
    request.options = detachorlist;
    request.optionsLength = detachorlistLen;
    request.timeStamp = ts;
    request.addSign = addsign;
    request.withCrl = withCrl;
    request.smime = smime;
    request.format = format;
    request.report = outxml;
    request.silent = silent;
    request.inputs = std::move(read);
    switch (op) {
      case PKCS7_OP_ENCRYPT:
        return CreateEnvelopedData(core, request);
      case PKCS7_OP_TIMESTAMP:
        return CreateTimeStampToken(core, request);
      default:
        return CreateSignature(core, request);
    }
  }());
}

int Pkcs7CreateFile(CSecurityCore& core, const char* inbuff, const char* outbuff, int op, const char* detachorlist,
                    int ts, int addsign, int withCrl, int smime, int format, char** outxml, int silent) {
  switch (op) {
    case PKCS7_OP_PDF_SIGN:
    case PKCS7_OP_PDF_SIGN_QUALIFIED:
      return PdfSignFile(core, inbuff, outbuff, op == PKCS7_OP_PDF_SIGN_QUALIFIED, ts, addsign, withCrl, outxml,
                         silent);
    case PKCS7_OP_XML_SIGN:
    case PKCS7_OP_XML_SIGN_QUALIFIED: {
      int result = XMLSignCreateFileTempl(core, inbuff, outbuff, detachorlist, op == PKCS7_OP_XML_SIGN_QUALIFIED, ts,
                                          addsign, withCrl, nullptr, silent);
      // The file just written is verified at once, and that is what the caller is told.
      return result == 0 ? XMLSignOpenFile(outbuff, nullptr, outxml) : result;
    }
    default: {
      char* outPath = const_cast<char*>(outbuff);
      int toFile = -1;
      const bool hasOptions = detachorlist && *detachorlist;
      return Pkcs7CreateBuffer(core, inbuff, -1, &outPath, outbuff ? &toFile : nullptr, op, detachorlist,
                               hasOptions ? -1 : 0, ts, addsign, withCrl, smime, format, outxml, silent);
    }
  }
}

int Pkcs7OpenBuffer(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen,
                    int onelevel, char** outxml) {
  const RequestInputs inputs;
  return inputs.Outcome([&] {
    if (!inbuff) return 20100;
    std::vector<platform::FileIdentity> read;
    if (int refused = RefusedOpeningPaths(InputFile(inbuff, inLen), OutputFile(outbuff, outLen), &read)) return refused;
    return OpenEnvelope(core, inbuff, inLen, outbuff, outLen, onelevel, outxml, read);
  }());
}

int Pkcs7OpenFile(CSecurityCore& core, const char* inbuff, const char* outbuff, int onelevel, char** outxml) {
  const RequestInputs inputs;
  return inputs.Outcome([&] {
    if (!inbuff) return 20100;
    // Before the type test, which may hand the path to an engine.
    std::vector<platform::FileIdentity> read;
    if (int refused = RefusedOpeningPaths(inbuff, outbuff, &read)) return refused;
    // Only an XML or PDF engine can take the file elsewhere; without one, the type test would read
    // and decode the whole file once more for nothing.
    if (IsEngineCategoryEnabled(ENGINE_CAT_XMLSIGN) || IsEngineCategoryEnabled(ENGINE_CAT_PDFSIGN)) {
      int encoding = 0;
      int xmlSigned = 0, pdfSigned = 0;
      GetFileTypeP7(inbuff, -1, &encoding, nullptr, nullptr);
      if (encoding == INPUT_ENCODING_MIME && EngineXmlIsXml(nullptr, inbuff, -1, &xmlSigned))
        return XMLSignOpenFile(inbuff, nullptr, outxml);
      if (encoding == INPUT_ENCODING_PDF && EnginePdfIsPdf(nullptr, inbuff, -1, &pdfSigned) && pdfSigned)
        return PdfVerifyFile(inbuff, outxml);
    }
    // The paths are checked above: the buffer form's own checks would only repeat them.
    char* outPath = const_cast<char*>(outbuff);
    int fromFile = -1;
    return OpenEnvelope(core, inbuff, -1, &outPath, outbuff ? &fromFile : nullptr, onelevel, outxml, read);
  }());
}

int GetFileTypeP7(const void* inbuff, int64_t inLen, int* encoding, int* type, int* detached) {
  const RequestInputs inputs;
  // Never the content offset, whatever the caller left in *encoding.
  int foundEncoding = 0, foundKind = 0, foundDetached = 0;
  // Something that is no file to read is refused as every other road refuses it.
  const int refused = InputFile(inbuff, inLen) ? OpenRequestInput(static_cast<const char*>(inbuff), nullptr) : 0;
  int result = refused ? refused
                       : LoadPkcs7Input(inbuff, inLen, nullptr, nullptr, nullptr, &foundEncoding, &foundKind,
                                        &foundDetached);
  if (result != 0 && !refused && inLen <= 0 && inbuff) {
    int xmlSigned = 0, pdfSigned = 0;
    if (EngineXmlIsXml(nullptr, inbuff, -1, &xmlSigned)) {
      foundEncoding = INPUT_ENCODING_MIME;
      foundKind = xmlSigned ? INPUT_KIND_SIGNED_XML : INPUT_KIND_XML;
      result = 0;
    } else if (EnginePdfIsPdf(nullptr, inbuff, -1, &pdfSigned)) {
      foundEncoding = INPUT_ENCODING_PDF;
      foundKind = pdfSigned ? INPUT_KIND_SIGNED_PDF : INPUT_KIND_PDF;
      result = 0;
    }
  }
  if (result != 0) result = refused ? refused : 20102;
  result = inputs.Outcome(result);
  if (result != 0) foundEncoding = foundKind = foundDetached = 0;
  if (encoding) *encoding = foundEncoding;
  if (type) *type = foundKind;
  if (detached) *detached = foundDetached;
  return result;
}

int VerifyCert(const void* cert, int64_t len, char** outxml) {
  X509* loaded = cert ? LoadCertificate(cert, len) : nullptr;
  char subject[512];
  WriteLog(LOG_LEVEL_DEBUG, 0, "Start test certificato firma:%s", SubjectText(loaded, subject, sizeof subject));
  int result = 0;
  if (!loaded) {
    result = len == -1 ? 20100 : 20109;
  } else {
    CertCheckResult check{};
    check.verificationTime = Now();
    check.certificate = loaded;
    result = VerifyCertificate(nullptr, 0, 0, &check);
    check.resultCode = result;
    if (outxml) {
      std::string report;
      WriteCertificateReport(check, report);
      HandOverReport(report, outxml);
    }
    FreeCertCheckResult(&check);
  }
  WriteLog(LOG_LEVEL_DEBUG, result, "End test certificato firma");
  return result;
}

int TestSignerCertificate(X509* cert, bool tolerateNoVerificationEngine, int withCrl, char** outxml,
                          X509_CRL** crl) {
  char subject[512];
  WriteLog(LOG_LEVEL_DEBUG, 0, "Start test certificato firma:%s", SubjectText(cert, subject, sizeof subject));
  CertCheckResult check{};
  check.verificationTime = Now();
  check.certificate = cert;
  int result = VerifyCertificate(nullptr, 0, 0, &check);
  // Whatever the engines say, and without any, a certificate with a critical extension that
  // nothing here understands may not be relied on (RFC 5280).
  if ((result == 0 || result == 20127) && (X509_get_extension_flags(cert) & EXFLAG_CRITICAL))
    result = UNHANDLED_CRITICAL_EXTENSION;
  if (result == 20127 && tolerateNoVerificationEngine) {
    check.warningCode = 20127;
    result = 0;
  }
  check.resultCode = result;
  WriteLog(LOG_LEVEL_DEBUG, result, "End test certificato firma");
  if (outxml) {
    std::string report;
    WriteCertificateReport(check, report);
    *outxml = nullptr;
    HandOverReport(report, outxml);
  }
  if (result == 0 && withCrl) {
    if (!check.crl) {
      result = 20124;
    } else if (crl) {
      *crl = check.crl;
      check.crl = nullptr;
    }
  }
  check.certificate = nullptr;  // the caller's
  FreeCertCheckResult(&check);
  return result;
}

int XMLSignCreateFileTempl(CSecurityCore& core, const char* inbuff, const char* outbuff, const char* templ,
                           int qualified, int, int, int withCrl, char** outxml, int silent) {
  if (!inbuff) return 20100;
  if (!outbuff) return 20101;
  std::vector<platform::FileIdentity> read;
  if (int refused = RefusedPaths(inbuff, outbuff, &read)) return refused;
  X509* cert = nullptr;
  int result = ChooseSigningKey(core, qualified, withCrl, outxml, silent, &cert);
  if (result != 0) return result;
  EVP_PKEY* key = SessionKeyObject(core.engineName, cert);
  char* outPath = const_cast<char*>(outbuff);
  int toFile = -1;
  int engineResult = 0;
  result = EngineXmlSign(nullptr, cert, key, inbuff, -1, &outPath, &toFile, templ, -1, XML_SIGN_FLAGS,
                         &engineResult, 0);
  EVP_PKEY_free(key);
  return result;
}

int XMLSignOpenFile(const char* inbuff, const char*, char** outxml) {
  if (!inbuff) return 20100;
  stack_st* records = nullptr;
  int result = EngineXmlVerify(nullptr, inbuff, -1, &records, 0);
  if (records) {
    ResultDocument top;
    InitResultDocument(&top);
    BuildXmlSignatureResult(&top, records);
    if (outxml && AddedContentCount(top) > 0) {
      std::string report;
      WriteTopDocumentReport(*AddedContentAt(top, 0), report);
      HandOverReport(report, outxml);
    }
    FreeResultDocument(&top);
  }
  return result;
}

void BuildXmlSignatureResult(ResultDocument* parent, const stack_st* records) { BuildXmlDocuments(parent, records, 0); }

int PdfSignFile(CSecurityCore& core, const char* inbuff, const char* outbuff, int qualified, int ts, int addsign,
                int withCrl, char** outxml, int silent) {
  WriteLog(LOG_LEVEL_ERROR, 0, "PDF Start Sign Siglen");
  if (!inbuff) return 20100;
  if (!outbuff) return 20101;
  std::vector<platform::FileIdentity> read;
  if (int refused = RefusedPaths(inbuff, outbuff, &read)) return refused;
  X509* cert = nullptr;
  int result = ChooseSigningKey(core, qualified, withCrl, outxml, silent, &cert);
  if (result != 0) {
    WriteLog(LOG_LEVEL_ERROR, result, "PDF End Sign Siglen");
    return result;
  }

  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert, &der);
  void* context = nullptr;
  EnginePdfContext(nullptr, &context, 0);
  const int mode = addsign > 0 ? PDF_MODE_ADD : 0;
  const int firstMode = mode + (GetBaseConfig()->CadesSign ? PDF_MODE_CADES : 0);
  unsigned char* engineDigest = nullptr;
  int engineDigestLen = 0;
  char* label = nullptr;
  result = EnginePdfSignPhase(nullptr, inbuff, outbuff, context, firstMode, nullptr, 0, nullptr, 0, &engineDigest,
                              &engineDigestLen, der, derLen, PDF_PAGE, PDF_X1, PDF_Y1, PDF_X2, PDF_Y2, PDF_FLAGS, "",
                              0, &label);
  if (result == 0) {
    unsigned char digest[MAX_PDF_DIGEST];
    const int digestLen = engineDigest ? std::clamp(engineDigestLen, 0, MAX_PDF_DIGEST) : 0;
    if (digestLen > 0) memcpy(digest, engineDigest, digestLen);
    char* signature = nullptr;
    int signatureLen = 0;
    // An empty digest would make the signature's input a file path.
    int created = digestLen > 0
                      ? Pkcs7CreateBuffer(core, digest, digestLen, &signature, &signatureLen,
                                          qualified ? PKCS7_OP_SIGN_QUALIFIED : PKCS7_OP_SIGN, DETACHED_PDF_OPTION,
                                          11, ts, 0, 0, 0, 1, nullptr, silent)
                      : 20107;
    WriteLog(LOG_LEVEL_ERROR, created, "PDF phase1 CreatePdfSign Siglen %d", signatureLen);
    if (created == 0 && signature && signatureLen > 0) {
      result = EnginePdfSignPhase(nullptr, inbuff, outbuff, context, mode,
                                  reinterpret_cast<const unsigned char*>(signature), signatureLen, digest, digestLen,
                                  nullptr, nullptr, der, derLen, PDF_PAGE, PDF_X1, PDF_Y1, PDF_X2, PDF_Y2, PDF_FLAGS,
                                  "", 0, &label);
    } else {
      result = 20107;
    }
    delete[] signature;
  }
  if (outxml && label && *label) {
    std::string report;
    WritePdfSignatureReport(label, result, report);
    ReplaceReport(report, outxml);
  }
  WriteLog(LOG_LEVEL_ERROR, result, "PDF End Sign Siglen");
  EnginePdfContext(nullptr, &context, 1);
  OPENSSL_free(der);
  return result;
}

int PdfVerifyFile(const char* inbuff, char** outxml) {
  if (!inbuff) return 20100;
  ResultDocument doc;
  InitResultDocument(&doc);
  doc.kind = RESULT_DOC_PDFSIGNATURE;
  CopyField(doc.contentInfo, inbuff);

  std::vector<std::string> names;
  int result = 0;
  int examined = 0;
  bool report = true;
  for (int i = 0; i < MAX_PDF_SIGNATURES && (i == 0 || i < static_cast<int>(names.size())); ++i) {
    char* nameList = nullptr;
    unsigned char* der = nullptr;
    int derLen = 0, reserved1 = 0, errorFlag = 0, whole = 0, revision = 0, revisions = 0, reserved2 = 0,
        reserved3 = 0;
    result = EnginePdfVerify(nullptr, inbuff, i == 0 ? nullptr : names[i].c_str(), nullptr, &nameList, &der,
                             &derLen, &reserved1, &errorFlag, &whole, &revision, &revisions, &reserved2, &reserved3);
    if (i == 0 && nameList) names = SplitNames(nameList);
    free(nameList);
    SignerResult& signer = doc.signers.signer[i];
    if (result != 0 || (i == 0 && names.empty())) {
      free(der);
      report = false;
      break;
    }
    signer.errorCode = errorFlag ? 20107 : 0;
    snprintf(signer.detailText, sizeof signer.detailText,
             "<REVISION label=\"Revisione\">%d di %d</REVISION><RANGE label=\"Oggetto della firma\">%s</RANGE>",
             revision, revisions, whole ? "Intero documento" : "Parte del documento");
    signer.certCheck.verificationTime = Now();
    if (der && derLen > 0) {
      const unsigned char* p = der;
      signer.certCheck.certificate = d2i_X509(nullptr, &p, derLen);
      if (signer.certCheck.certificate)
        CheckEngineSigner(signer);
      else
        signer.errorCode = 20113;
    }
    free(der);
    CombineSignerCodes(doc, signer);
    ++examined;
  }
  doc.signers.count = examined;
  if (report && outxml) {
    std::string text;
    WriteTopDocumentReport(doc, text);
    HandOverReport(text, outxml);
  }
  FreeResultDocument(&doc);
  return result;
}

}  // namespace envelope

namespace {

template <typename Table>
const Table* EngineTable(const char* name, int category) {
  EngineData* engine = FindEngine(name, category, 0);
  return engine ? static_cast<const Table*>(engine->functions) : nullptr;
}

}  // namespace

int EngineXmlSign(const char* name, X509* cert, EVP_PKEY* key, const char* in, int inLen, char** out, int* outLen,
                  const char* templ, int templLen, int flags, int* result, intptr_t reserved) {
  auto* t = EngineTable<XmlSignFunctions>(name, ENGINE_CAT_XMLSIGN);
  if (!t || !t->Sign) return 1;
  return t->Sign(cert, key, in, inLen, out, outLen, templ, templLen, flags, result, reserved);
}

int EngineXmlVerify(const char* name, const char* in, int len, stack_st** documents, intptr_t reserved) {
  auto* t = EngineTable<XmlSignFunctions>(name, ENGINE_CAT_XMLSIGN);
  if (!t || !t->Verify) return 1;
  return t->Verify(in, len, documents, reserved);
}

int EnginePdfSignPhase(const char* name, const char* in, const char* out, void* context, int mode,
                       const unsigned char* signature, int signatureLen, const unsigned char* digestIn,
                       int digestInLen, unsigned char** digest, int* digestLen, const unsigned char* certDer,
                       int certDerLen, int page, int x1, int y1, int x2, int y2, int flags, const char* text,
                       int reserved, char** label) {
  auto* t = EngineTable<PdfSignFunctions>(name, ENGINE_CAT_PDFSIGN);
  if (!t || !t->SignPhase) return 1;
  return t->SignPhase(in, out, context, mode, signature, signatureLen, digestIn, digestInLen, digest, digestLen,
                      certDer, certDerLen, page, x1, y1, x2, y2, flags, text, reserved, label);
}

int EnginePdfVerify(const char* name, const char* in, const char* signatureName, void* context, char** names,
                    unsigned char** certDer, int* certDerLen, int* reserved1, int* errorFlag, int* wholeDocument,
                    int* revision, int* revisions, int* reserved2, int* reserved3) {
  auto* t = EngineTable<PdfSignFunctions>(name, ENGINE_CAT_PDFSIGN);
  if (!t || !t->Verify) return 1;
  return t->Verify(in, signatureName, context, names, certDer, certDerLen, reserved1, errorFlag, wholeDocument,
                   revision, revisions, reserved2, reserved3);
}
