// What the test engines of the envelope tests (a token, an XML-signature and a PDF-signature
// engine) answer, and what they were asked. Each engine keeps one script, reached by the test
// through the engine's extra export (dlsym on the engine's module); engine and test are built by
// the same compiler and share one process, so the script holds C++ containers.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "library/core/EngineData.h"

using Bytes = std::vector<unsigned char>;

// Category 1: a session whose certificates are the test's.
struct TestTokenScript {
  bool enabled = true;
  STACK_OF(X509)* certs = nullptr;  // the test's, handed out as they are
  STACK_OF(X509)* chain = nullptr;
  int certListResult = 0;
  std::vector<int> sessionsAsked;
};

// Category 8. IsXml answers for a file whose first byte is '<', signed when it holds
// "<Signature"; Sign writes the input followed by "<Signature/>" to the output path.
struct TestXmlSignCall {
  X509* cert;
  bool keyIsCertificatesKey;
  std::string in;
  int inLen;
  std::string out;  // the text *out named
  int outLenIn;     // *outLen on entry
  std::string templ;
  bool templNull;
  int templLen;
  int flags;
  bool resultPlace;
  intptr_t reserved;
};

struct TestXmlVerifyCall {
  std::string in;
  int len;
  bool documentsPlace;
  intptr_t reserved;
};

struct TestXmlScript {
  bool enabled = true;
  int signResult = 0;
  int verifyResult = 0;
  stack_st* documents = nullptr;  // the test's XmlDocumentRecord list, handed out by Verify
  std::vector<std::string> isXmlPaths;
  std::vector<TestXmlSignCall> signs;
  std::vector<TestXmlVerifyCall> verifies;
};

// Category 9. IsPdf answers for a file that begins with "%PDF-", signed when it holds
// "/ByteRange".
struct TestPdfPhaseCall {
  std::string in, out;
  void* context;
  int mode;
  bool signatureNull;
  Bytes signature;
  bool digestInNull;
  Bytes digestIn;
  bool digestPlace, digestLenPlace;
  Bytes certDer;
  int page, x1, y1, x2, y2, flags;
  std::string text;
  int reserved;
  bool labelPlace;
};

struct TestPdfSignature {  // the answer to one Verify call
  int result = 0;
  Bytes certDer;
  int errorFlag = 0, wholeDocument = 0, revision = 0, revisions = 0;
};

struct TestPdfVerifyCall {
  std::string in;
  bool nameNull;
  std::string name;
  void* context;
  bool namesPlace, derPlace, derLenPlace, flagsPlaces;
};

struct TestPdfScript {
  bool enabled = true;
  Bytes digest;  // what phase one hands out
  int phaseOneResult = 0;
  int phaseTwoResult = 0;
  std::string label;
  std::string names;  // handed out (malloc'ed) by the first Verify call
  std::vector<TestPdfSignature> signatures;
  std::vector<TestPdfPhaseCall> phases;
  std::vector<TestPdfVerifyCall> verifies;
  int contextsMade = 0, contextsFreed = 0;
};

// The descriptor of one test engine, which always initialises and has no settings page.
inline EngineData TestEngineData(const char* name, const char* description, int category, const void* functions,
                                 int (*isEnabled)()) {
  EngineData data{};
  data.name = name;
  data.description = description;
  data.number = "90";
  data.version = "1.0.0.0";
  data.category = category;
  data.functions = functions;
  data.Init = [] { return 0; };
  data.Finalize = [] {};
  data.SetHWND = [](HWND) {};
  data.GetPropertyPage = []() -> EnginePropertyPage* { return nullptr; };
  data.IsEnabled = isEnabled;
  return data;
}

#define TEST_TOKEN_SCRIPT_EXPORT "TestTokenEngineScript"
#define TEST_XML_SCRIPT_EXPORT "TestXmlEngineScript"
#define TEST_PDF_SCRIPT_EXPORT "TestPdfEngineScript"
typedef TestTokenScript* (*TestTokenScriptFn)(void);
typedef TestXmlScript* (*TestXmlScriptFn)(void);
typedef TestPdfScript* (*TestPdfScriptFn)(void);
