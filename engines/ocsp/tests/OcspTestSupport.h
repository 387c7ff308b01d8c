// What the OCSP engine's tests share: the engine set up in this process as the host would (its
// log and settings database replaced by the test's), and OCSP responses made the way a
// responder makes them, with the faults a client must find switched on one by one.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/ocsp/OcspExchange.h"
#include "engines/ocsp/tests/OcspTestCerts.h"
#include "library/core/EngineData.h"
#include "testing/HostLog.h"
#include "testing/TempDir.h"

extern "C" EngineData* Get_EngineData(void);

namespace ocsptest {

enum class Nonce { Echo, Other, None };

// One response to a request, as a responder signs it.
struct ResponsePlan {
  X509* signer = nullptr;  // null: the test PKI's "ocsp" responder
  EVP_PKEY* key = nullptr;
  // The certificates put in the response, in order; unset: the signer's alone.
  std::optional<std::vector<X509*>> certs;
  int responseStatus = OCSP_RESPONSE_STATUS_SUCCESSFUL;
  int status = V_OCSP_CERTSTATUS_GOOD;
  int reason = OCSP_REVOKED_STATUS_NOSTATUS;
  long revokedAgo = 86400;  // seconds before now
  long thisUpdateAgo = 60;
  std::optional<long> nextUpdateIn = 3600;  // seconds after now (negative: in the past)
  Nonce nonce = Nonce::Echo;
  OCSP_CERTID* aboutId = nullptr;  // null: the request's identifier
  bool breakSignature = false;
};
ResponsePtr MakeResponse(const OcspRequest& request, const ResponsePlan& plan);

// The engine as the host leaves it after loading, with the settings the test gives through
// Config() (key "section\\name"; a value written "#..." is locked) read in, its log captured.
class OcspEngineTest : public ::testing::Test {
 public:
  static std::map<std::string, std::string>& Config();

 protected:
  TempDir dir;
  EngineData* engine = Get_EngineData();
  const CrlFunctions* crl = static_cast<const CrlFunctions*>(Get_EngineData()->functions);

  void SetUp() override;
  void TearDown() override;

  // Sets "Plugins\OcspPlugin\<key>" and loads the settings again.
  void Set(const std::string& key, const std::string& value);
  static std::vector<std::string> LogLines() { return lumadex::testsupport::HostLogLines(); }
  static void ClearLog() { lumadex::testsupport::ClearHostLog(); }
  static bool LogContains(const std::string& text) { return lumadex::testsupport::HostLogContains(text); }
  static std::string LogText() { return lumadex::testsupport::HostLogText(); }

  // Every output of one check, each starting from a value the engine never writes.
  struct Outcome {
    int code = -1;
    STACK_OF(X509)* certs = reinterpret_cast<STACK_OF(X509)*>(1);
    int noCheck = -7;
    int reason = -7;
    EngineTime revocationTime = -7;
    EngineTime thisUpdate = -7;
    EngineTime nextUpdate = -7;
    std::string text = "<unset>";
  };
  Outcome Check(X509* cert, X509* issuer);
};

// The settings text of a number.
inline std::string Number(int value) { return std::to_string(value); }

}  // namespace ocsptest
