// A PDF-signature engine (category 9) for the envelope tests: it records every call with its
// arguments and answers from its script.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "library/signature/tests/engines/EnvelopeEngineScripts.h"

// C linkage and default visibility keep the exported names unmangled and visible, so the test can
// find them with dlsym on this module.
#define TEST_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The one script of this engine: the test fills the answers through TestPdfEngineScript, and each
// call below appends to its records.
TestPdfScript script;
// All contexts handed out point to this same address, so a made context is told apart from a freed
// one only by the null written on free.
int contextToken;  // what a context points to

std::string Text(const char* s) { return s ? s : ""; }
// A null pointer and a non-positive length both record an empty Bytes; the Null flags stored
// beside it tell a null argument from an empty one.
Bytes Copy(const unsigned char* p, int len) { return p && len > 0 ? Bytes(p, p + len) : Bytes(); }

// A malloc'ed copy, as the library frees it.
template <typename T>
T* Handed(const void* bytes, size_t len, size_t extra = 0) {
  // The extra bytes are zeroed after the copy. For example, names of 5 bytes with extra 1 become a
  // 6-byte block whose last byte is 0, so the text ends as a C string.
  auto* p = static_cast<T*>(malloc(len + extra));
  memcpy(p, bytes, len);
  if (extra) memset(reinterpret_cast<char*>(p) + len, 0, extra);
  return p;
}

int GetStatus() { return 0; }

int SignPhase(const char* in, const char* out, void* context, int mode, const unsigned char* signature,
              int signatureLen, const unsigned char* digestIn, int digestInLen, unsigned char** digest,
              int* digestLen, const unsigned char* certDer, int certDerLen, int page, int x1, int y1, int x2,
              int y2, int flags, const char* text, int reserved, char** label) {
  // The call is recorded before anything is answered, so a phase whose result is an error still
  // shows up in phases.
  script.phases.push_back({Text(in), Text(out), context, mode, signature == nullptr, Copy(signature, signatureLen),
                           digestIn == nullptr, Copy(digestIn, digestInLen), digest != nullptr, digestLen != nullptr,
                           Copy(certDer, certDerLen), page, x1, y1, x2, y2, flags, Text(text), reserved,
                           label != nullptr});
  // A call without a signature is taken as phase one. Only that phase hands out the digest, and
  // only when both out-pointers are given. The digest points into the script's own buffer, so it
  // stays valid only while the script's digest is left unchanged.
  const bool first = signature == nullptr;
  if (first && digest && digestLen) {
    *digest = script.digest.empty() ? nullptr : script.digest.data();
    *digestLen = static_cast<int>(script.digest.size());
  }
  // Like the digest, the label points into the script's string, and it is null when the string is
  // empty.
  if (label) *label = script.label.empty() ? nullptr : script.label.data();
  return first ? script.phaseOneResult : script.phaseTwoResult;
}

int Verify(const char* in, const char* name, void* context, char** names, unsigned char** certDer, int* certDerLen,
           int* reserved1, int* errorFlag, int* wholeDocument, int* revision, int* revisions, int* reserved2,
           int* reserved3) {
  // The call's index is the count of earlier Verify calls, so answer i of signatures serves call
  // i.
  const size_t call = script.verifies.size();
  script.verifies.push_back({Text(in), name == nullptr, Text(name), context, names != nullptr, certDer != nullptr,
                             certDerLen != nullptr,
                             reserved1 && errorFlag && wholeDocument && revision && revisions && reserved2 &&
                                 reserved3});
  // Names are handed out only by call 0, as a malloc'ed copy ending in a zero byte.
  if (call == 0 && names && !script.names.empty())
    *names = Handed<char>(script.names.data(), script.names.size(), 1);
  // Once the scripted signatures are used up, the call is still recorded but answers 99 and writes
  // no outputs. For example, with two signatures the third call returns 99.
  if (call >= script.signatures.size()) return 99;
  const TestPdfSignature& answer = script.signatures[call];
  // The certificate is handed out as a malloc'ed copy only when both pointers are given and the
  // answer has one.
  if (certDer && certDerLen && !answer.certDer.empty()) {
    *certDer = Handed<unsigned char>(answer.certDer.data(), answer.certDer.size());
    *certDerLen = static_cast<int>(answer.certDer.size());
  }
  if (errorFlag) *errorFlag = answer.errorFlag;
  if (wholeDocument) *wholeDocument = answer.wholeDocument;
  if (revision) *revision = answer.revision;
  if (revisions) *revisions = answer.revisions;
  return answer.result;
}

int IsPdf(const void* in, int len, int* isSigned) {
  // Only a path (len of zero or less) is read; an in-memory buffer and a null input both answer 0.
  if (len > 0 || !in) return 0;
  std::ifstream file(static_cast<const char*>(in), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), {});
  // A file shorter than five bytes fails this compare too, so an empty or missing file is not a
  // PDF.
  if (content.compare(0, 5, "%PDF-") != 0) return 0;
  if (isSigned) *isSigned = content.find("/ByteRange") != std::string::npos ? 1 : 0;
  return 1;
}

// Context only counts: free non-zero adds to contextsFreed and nulls the handle; otherwise it adds
// to contextsMade.
int Context(void** context, int free) {
  if (free) {
    ++script.contextsFreed;
    if (context) *context = nullptr;
  } else {
    ++script.contextsMade;
    if (context) *context = &contextToken;
  }
  return 0;
}

const PdfSignFunctions functions = {GetStatus, nullptr, SignPhase, Verify, IsPdf, Context};

// The enabled lambda reads the script on every call, so the test can switch the engine off after
// the module is loaded.
EngineData data = TestEngineData("TEST_PDF", "Firma PDF di prova", ENGINE_CAT_PDFSIGN, &functions,
                                 [] { return script.enabled ? 1 : 0; });

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData() { return &data; }

// The address of this module's single script; engine and test share one process, so the test reads
// the very containers the calls fill.
TEST_ENGINE_EXPORT TestPdfScript* TestPdfEngineScript() { return &script; }
