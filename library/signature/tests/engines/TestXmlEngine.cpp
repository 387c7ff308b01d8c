// An XML-signature engine (category 8) for the envelope tests: it records every call with its
// arguments and answers from its script.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "library/signature/tests/engines/EnvelopeEngineScripts.h"

#define TEST_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Collects every sign, verify and IsXml call in order, and holds the results each call returns.
TestXmlScript script;

std::string Text(const char* s) { return s ? s : ""; }

// The whole file as raw bytes; false only when it cannot be opened.
bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

int GetStatus() { return 0; }

int Sign(x509_st* cert, evp_pkey_st* key, const char* in, int inLen, char** out, int* outLen, const char* templ,
         int templLen, int flags, int* result, intptr_t reserved) {
  // True only when both key and certificate are given and the key equals the certificate's public
  // key.
  const bool keyMatches = key && cert && EVP_PKEY_eq(key, X509_get0_pubkey(cert)) == 1;
  // A null template is recorded separately, since Text records it as an empty string.
  script.signs.push_back({cert, keyMatches, Text(in), inLen, out ? Text(*out) : "", outLen ? *outLen : 0, Text(templ),
                          templ == nullptr, templLen, flags, result != nullptr, reserved});
  if (result) *result = script.signResult;
  // A nonzero scripted result is returned without writing anything, and so is 0 when input or
  // output path is missing.
  if (script.signResult != 0 || !in || !out || !*out) return script.signResult;
  std::string document;
  if (!ReadFile(in, &document)) return 2;
  // The output is the input with "<Signature/>" appended, so IsXml later finds it signed.
  std::ofstream(*out, std::ios::binary) << document << "<Signature/>";
  return 0;
}

int Verify(const char* in, int len, stack_st** documents, intptr_t reserved) {
  script.verifies.push_back({Text(in), len, documents != nullptr, reserved});
  if (documents) *documents = script.documents;
  return script.verifyResult;
}

int IsXml(const void* in, int len, int* isSigned) {
  // Only a path (len at most 0, non-null) is recorded as itself; a buffer is recorded as
  // "<buffer>".
  script.isXmlPaths.push_back(len <= 0 && in ? static_cast<const char*>(in) : "<buffer>");
  std::string content;
  // A buffer is never XML here: only a readable file is examined.
  if (len > 0 || !in || !ReadFile(static_cast<const char*>(in), &content)) return 0;
  if (content.empty() || content[0] != '<') return 0;
  // Signed when "<Signature" occurs anywhere in the file, not only in its root element.
  if (isSigned) *isSigned = content.find("<Signature") != std::string::npos ? 1 : 0;
  return 1;
}

const XmlSignFunctions functions = {GetStatus, Sign, Verify, IsXml};

EngineData data = TestEngineData("TEST_XML", "Firma XML di prova", ENGINE_CAT_XMLSIGN, &functions,
                                 [] { return script.enabled ? 1 : 0; });

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData() { return &data; }

TEST_ENGINE_EXPORT TestXmlScript* TestXmlEngineScript() { return &script; }
