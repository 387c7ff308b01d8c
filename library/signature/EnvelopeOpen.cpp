#include "library/signature/EnvelopeOpen.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/SecurityCore.h"
#include "library/signature/CertificateCheck.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/InputLoader.h"
#include "library/signature/OutputWriter.h"
#include "library/signature/SignerVerification.h"

namespace {

constexpr int READ_BLOCK = 4096;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct DocumentFree {
  void operator()(ResultDocument* doc) const { DeleteResultDocument(doc); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using Bytes = std::unique_ptr<unsigned char[]>;

ResultTime Now() { return static_cast<ResultTime>(time(nullptr)); }

int ClampLength(int64_t length) { return static_cast<int>(std::clamp<int64_t>(length, 0, INT_MAX)); }

// What input loading found at one level.
struct Loaded {
  Pkcs7Ptr envelope;
  Bytes data;  // what travelled beside the envelope, or null
  int64_t dataLen = 0;
  int64_t offset = 0;  // where a time-stamped data's content begins in data
  int kind = INPUT_KIND_NONE;
  int detached = 0;
};

int Load(const void* in, int64_t length, Loaded& loaded) {
  loaded = Loaded{};
  unsigned char* data = nullptr;
  PKCS7* envelope = nullptr;
  int offset = CONTENT_OFFSET_REQUEST;
  const int result =
      LoadPkcs7Input(in, length, &data, &loaded.dataLen, &envelope, &offset, &loaded.kind, &loaded.detached);
  loaded.data.reset(data);
  loaded.envelope.reset(envelope);
  loaded.offset = result == 0 ? std::clamp<int64_t>(offset, 0, loaded.data ? loaded.dataLen : 0) : 0;
  return result;
}

// The content a level hands to the next one.
struct Content {
  Bytes bytes;
  int64_t length = 0;
  int64_t offset = 0;

  bool Empty() const { return !bytes || length - offset <= 0; }
  unsigned char* Begin() const { return bytes.get() + offset; }
  int64_t Size() const { return length - offset; }
};

// The data the caller handed in place of an output: bytes, or (length -1) a file path.
bool CallerData(char** outbuff, int* outLen, const void** data, int64_t* length) {
  if (!outbuff || !outLen || !*outbuff || *outLen == 0) return false;
  if (*outLen < 0) {
    if (!**outbuff) return false;
    *data = *outbuff;
    *length = -1;
  } else {
    *data = *outbuff;
    *length = *outLen;
  }
  return true;
}

// A copy of data (a file path when length <= 0) as the next level's content.
bool ReadWhole(const void* data, int64_t length, Content& out) {
  int64_t size = 0;
  BIO* stream = OpenInputStream(data, length, &size);
  if (!stream) return false;
  Bytes bytes(new (std::nothrow) unsigned char[static_cast<size_t>(std::max<int64_t>(size, 0)) + 1]);
  int64_t read = 0;
  while (bytes && read < size) {
    const int got = BIO_read(stream, bytes.get() + read, static_cast<int>(std::min<int64_t>(READ_BLOCK, size - read)));
    if (got <= 0) break;
    read += got;
  }
  BIO_free(stream);
  if (!bytes) return false;
  out.bytes = std::move(bytes);
  out.length = read;
  out.offset = 0;
  return true;
}

// Everything one opening carries from level to level.
struct Opening {
  CSecurityCore& core;
  char** outbuff;
  int* outLen;
  const SessionKeySource* keyOf;
  ResultDocument* top;
  Loaded loaded;
  Content content;
  // The data a signature or token covers came from the caller: it is never written back.
  bool external = false;
};

// What a token or a detached signature covers: the data that travelled with it, else the data
// the caller gave in place of the output, which from then on is never written back.
void CoveredData(Opening& op, const void** data, int64_t* length) {
  if (op.loaded.data) {
    *data = op.loaded.data.get();
    *length = op.loaded.dataLen;
    return;
  }
  CallerData(op.outbuff, op.outLen, data, length);
  op.external = true;
}

void TimeStampLevel(Opening& op, ResultDocument* doc) {
  const void* covered = nullptr;
  int64_t coveredLen = 0;
  CoveredData(op, &covered, &coveredLen);
  if (!covered || coveredLen == 0) {
    doc->errorCode = 20117;
    return;
  }
  VerifyTimeStampToken(covered, coveredLen, op.loaded.envelope.get(), &doc->timeStamp);
  CertCheckResult& tsa = doc->timeStamp.tsaCheck;
  tsa.resultCode = tsa.certificate ? VerifyCertificate(nullptr, 0, 0, &tsa) : 20201;
  doc->errorCode = doc->timeStamp.resultCode ? doc->timeStamp.resultCode : tsa.resultCode;

  // What the token covers is the next level: a signed file under a time stamp is verified too.
  if (op.loaded.data) {
    op.content.bytes = std::move(op.loaded.data);
    op.content.length = op.loaded.dataLen;
    op.content.offset = op.loaded.offset;
  } else {
    ReadWhole(covered, coveredLen, op.content);
  }
}

// false: the operation ends here without output.
bool EnvelopedLevel(Opening& op, ResultDocument* doc) {
  STACK_OF(X509)* certificates = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int listed = EnginePseEnumCertificates(op.core.engineName, op.core.session, &certificates, &chain);
  if (listed != 0 || sk_X509_num(certificates) <= 0) {
    doc->errorCode = 20301;
    return false;
  }
  unsigned char* decrypted = nullptr;
  int64_t length = 0;
  const int result =
      op.keyOf ? DecryptEnveloped(&decrypted, &length, op.loaded.envelope.get(), certificates, *op.keyOf)
               : DecryptEnveloped(&decrypted, &length, op.loaded.envelope.get(), certificates, op.core.engineName);
  op.content.bytes.reset(decrypted);
  op.content.length = decrypted ? length : 0;
  op.content.offset = 0;
  doc->decrypt.resultCode = result;
  doc->errorCode = result;
  return true;
}

void SignedLevel(Opening& op, ResultDocument* doc) {
  const void* detached = nullptr;
  int64_t detachedLen = 0;
  // Only a detached envelope takes the caller's data: otherwise the same arguments name the output.
  if (op.loaded.data || op.loaded.detached) CoveredData(op, &detached, &detachedLen);
  doc->signers.cadesLevel = 10;
  unsigned char* content = nullptr;
  int64_t length = 0;
  doc->errorCode = VerifySigners(&content, &length, detached, detachedLen, op.loaded.envelope.get(), &doc->signers);
  op.content.bytes.reset(content);
  op.content.length = content ? length : 0;
  op.content.offset = 0;
  doc->cadesLevel = std::min(doc->cadesLevel, doc->signers.cadesLevel);
  op.loaded.data.reset();

  if (doc->signers.count > 0) {
    WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Firmatari Inizio");
    for (int i = 0; i < doc->signers.count; ++i) CheckSignerCertificates(doc, i);
    WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Firmatari Fine");
  }
}

// The levels of the loaded input, each examined into its document. Returns the last document.
ResultDocument* Descend(Opening& op, int onelevel) {
  ResultDocument* doc = op.top;
  int kind = op.loaded.kind;
  int64_t dataLen = op.loaded.dataLen;
  int labelKind = RESULT_DOC_DATA;
  for (int level = 0;; ++level) {
    doc->kind = kind;
    doc->contentLength = ClampLength(dataLen);
    if (kind == RESULT_DOC_DATA) break;

    op.content = Content{};
    bool goOn = true;
    switch (kind) {
      case RESULT_DOC_TIMESTAMP:
        TimeStampLevel(op, doc);
        break;
      case RESULT_DOC_ENVELOPED:
        goOn = EnvelopedLevel(op, doc);
        break;
      case RESULT_DOC_SIGNED:
        SignedLevel(op, doc);
        break;
      default:
        goOn = false;
        break;
    }
    if (doc->errorCode) op.top->errorCode = doc->errorCode;
    if (!goOn || op.content.Empty()) return doc;

    // The next level: what its content is decides whether the descent goes on into it.
    op.loaded = Loaded{};
    const bool lastAllowed = level + 2 >= MAX_OPEN_LEVELS;
    const int loadResult = Load(op.content.Begin(), op.content.Size(), op.loaded);
    const int found = loadResult == 0 ? op.loaded.kind : INPUT_KIND_NONE;

    ResultDocument* next = NewResultDocument();
    if (!next) {
      doc->errorCode = 20200;
      op.top->errorCode = 20200;
      return doc;
    }
    doc->nested = next;
    doc = next;
    if (!onelevel && !lastAllowed && found == INPUT_KIND_SIGNED) {
      kind = RESULT_DOC_SIGNED;
      dataLen = op.loaded.dataLen;
      continue;
    }
    if (onelevel) {
      labelKind = found;
    } else if (found == INPUT_KIND_SIGNED) {
      // Beyond the levels an opening examines: shown, not verified.
      labelKind = found;
      doc->errorCode = 20109;
      WriteLog(LOG_LEVEL_WARNING, 20109, "Apertura: livelli oltre il %d non verificati", MAX_OPEN_LEVELS);
    } else {
      labelKind = found == INPUT_KIND_ENVELOPED ? RESULT_DOC_ENVELOPED : RESULT_DOC_DATA;
    }
    op.loaded = Loaded{};
    kind = RESULT_DOC_DATA;
    dataLen = op.content.Size();
  }

  // The loop ended at plain data: the innermost content goes to the caller.
  doc->kind = labelKind;
  if (op.outLen && !op.external) {
    if (const int written = WriteRawOutput(op.outbuff, op.outLen, op.content.Begin(), op.content.Size()))
      doc->errorCode = written;
  }
  return doc;
}

int Open(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int onelevel,
         char** outxml, const SessionKeySource* keyOf) {
  std::unique_ptr<ResultDocument, DocumentFree> top(NewResultDocument());
  if (!top) return 20200;
  Opening op{core, outbuff, outLen, keyOf, top.get(), {}, {}, false};

  if (const int loadResult = Load(inbuff, inLen, op.loaded)) {
    top->errorCode = loadResult;
  } else {
    const ResultDocument* last = Descend(op, onelevel);
    if (last->errorCode) top->errorCode = last->errorCode;
    if (last->warningCode) top->warningCode = last->warningCode;
  }

  // Failed verifications leave OpenSSL's reasons queued; they are told by the codes above and
  // must not be taken for the failure of whatever the thread does next.
  ERR_clear_error();
  if (outxml) {
    std::string report;
    WriteTopDocumentReport(*top, report);
    HandOverReport(report, outxml);
  }
  return top->errorCode;
}

}  // namespace

int OpenEnvelope(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int onelevel,
                 char** outxml) {
  return Open(core, inbuff, inLen, outbuff, outLen, onelevel, outxml, nullptr);
}

int OpenEnvelopeWithKeys(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen,
                         int onelevel, char** outxml, const SessionKeySource& keyOf) {
  return Open(core, inbuff, inLen, outbuff, outLen, onelevel, outxml, &keyOf);
}

void CheckSignerCertificates(ResultDocument* doc, int index) {
  SignersResult& level = doc->signers;
  SignerResult& signer = level.signer[index];
  CertCheckResult& check = signer.certCheck;
  CertCheckResult& tsa = signer.tsaCheck;

  // An accredited authority vouches for the token time: the certificate is checked as of then.
  ResultTime verificationTime = Now();
  if (tsa.certificate) {
    if (signer.timeStampTime) tsa.verificationTime = signer.timeStampTime;
    tsa.resultCode = VerifyCertificate(nullptr, 0, 0, &tsa);
    if ((tsa.accreditation & ACCREDITATION_QUALIFIED) && signer.timeStampTime)
      verificationTime = signer.timeStampTime;
  }
  check.verificationTime = verificationTime;

  if (X509* cert = check.certificate) {
    check.resultCode = VerifyCertificate(nullptr, 0, 0, &check);
    const bool usable = (check.accreditation & ACCREDITATION_QUALIFIED)
                            ? HasKeyUsage(cert, KU_NON_REPUDIATION)
                            : HasKeyUsage(cert, KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
    if (!usable) {
      if (!check.resultCode)
        check.resultCode = 22026;
      else
        check.warningCode = 22026;
    }
    if (!signer.warningCode) signer.warningCode = check.warningCode;
    if (!signer.errorCode) signer.errorCode = check.resultCode;
  }
  if (tsa.certificate) {
    if (!signer.warningCode) signer.warningCode = tsa.warningCode;
    if (!signer.timeStampCode) signer.timeStampCode = tsa.resultCode;
    if (!signer.errorCode) signer.errorCode = signer.timeStampCode;
  }

  const int counterResult = VerifyCounterSigners(&signer);
  if (!signer.errorCode) signer.errorCode = counterResult;

  if (!level.errorCode) level.errorCode = signer.errorCode;
  if ((!doc->errorCode && level.errorCode) || check.resultCode || tsa.resultCode)
    doc->errorCode = level.count == 1 ? level.errorCode : 20121;
  if (!doc->warningCode && !level.warningCode) {
    const int warning = check.warningCode ? check.warningCode : tsa.warningCode;
    level.warningCode = warning;
    doc->warningCode = warning;
  }
}

int VerifyCounterSigners(SignerResult* signer) {
  const int count = std::clamp(signer->counterSignerCount, 0, MAX_COUNTER_SIGNERS);
  if (count == 0) return signer->errorCode;
  WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica ControFirmatari Inizio");
  for (int i = 0; i < count; ++i) {
    SignerResult* counter = signer->counterSigners[i];
    if (!counter) continue;
    CertCheckResult& check = counter->certCheck;
    CertCheckResult& tsa = counter->tsaCheck;
    if (tsa.certificate) tsa.resultCode = VerifyCertificate(nullptr, 0, 0, &tsa);
    check.verificationTime = counter->timeStampTime ? counter->timeStampTime : Now();
    if (check.certificate) check.resultCode = VerifyCertificate(nullptr, 0, 0, &check);
    VerifyCounterSigners(counter);

    if (check.resultCode || tsa.resultCode) {
      signer->counterErrorCode = 20126;
      if (!counter->errorCode) counter->errorCode = check.resultCode;
      if (tsa.resultCode) {
        if (!counter->errorCode) counter->errorCode = tsa.resultCode;
        if (!counter->timeStampCode) counter->timeStampCode = tsa.resultCode;
      }
    }
    // A countersigner that failed for any reason (its signature, its own countersigners) marks the list.
    if (counter->errorCode) signer->counterErrorCode = 20126;
    if (!signer->errorCode) signer->errorCode = signer->counterErrorCode;

    if (!counter->warningCode) counter->warningCode = check.warningCode ? check.warningCode : tsa.warningCode;
    if (!signer->counterWarningCode) signer->counterWarningCode = counter->warningCode;
    if (!signer->warningCode) signer->warningCode = signer->counterWarningCode;
  }
  WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica ControFirmatari Fine");
  return signer->errorCode;
}
