// Opening a buffer end to end in a started library without engines: every level peeled,
// every signer and time stamp verified as far as the input allows, the content handed out and
// the report, which must always be well-formed XML.
#include <libxml/parser.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "library/core/DataFiles.h"
#include "library/core/SecurityCore.h"
#include "library/signature/EnvelopeOperations.h"

namespace {
CSecurityCore* core = nullptr;

void IgnoreXmlError(void*, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SetLibraryFolderForTesting(fuzzsupport::ScratchFolder());
  TheApp().InitCore(nullptr, nullptr);
  core = StartedCore();
  if (!core) fuzzsupport::Fail("library not started");
  xmlSetGenericErrorFunc(nullptr, IgnoreXmlError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input means "a file path" to opening; a fuzzer must not choose paths.
  if (size == 0) return 0;
  char* out = nullptr;
  int outLength = 0;
  char* report = nullptr;
  const int oneLevel = data[0] & 1;
  OpenEnvelope(*core, data, static_cast<int64_t>(size), &out, &outLength, oneLevel, &report);
  if (out && outLength < 0) fuzzsupport::Fail("negative content length");
  if (report) {
    xmlDocPtr doc = xmlReadMemory(report, static_cast<int>(strlen(report)), "report.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      fprintf(stderr, "%s\n", report);
      fuzzsupport::Fail("report is not well-formed XML");
    }
    xmlFreeDoc(doc);
  }
  delete[] out;
  delete[] report;
  ERR_clear_error();
  return 0;
}
