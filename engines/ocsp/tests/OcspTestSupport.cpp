#include "engines/ocsp/tests/OcspTestSupport.h"

#include <openssl/pem.h>

#include <cstdio>

#include "engines/ocsp/OcspCheck.h"
#include "engines/ocsp/OcspSettings.h"
#include "testing/HostLog.h"

namespace ocsptest {
namespace {

// A value written "#..." reads as locked.
int ReadConfig(const char* section, const char* key, char* buf, int size, int* value, int* locked) {
  auto found = OcspEngineTest::Config().find(std::string(section) + "\\" + key);
  if (found == OcspEngineTest::Config().end()) return 1;
  std::string text = found->second;
  bool isLocked = !text.empty() && text[0] == '#';
  if (isLocked) text.erase(0, 1);
  if (locked) *locked = isLocked ? 1 : 0;
  if (value) *value = atoi(text.c_str());
  if (buf && size > 0) snprintf(buf, static_cast<size_t>(size), "%s", text.c_str());
  return 0;
}

int WriteConfig(const char* section, const char* key, const char* text, int value) {
  OcspEngineTest::Config()[std::string(section) + "\\" + key] = text ? text : std::to_string(value);
  return 0;
}

}  // namespace

ResponsePtr MakeResponse(const OcspRequest& request, const ResponsePlan& plan) {
  X509* signer = plan.signer ? plan.signer : Cert("ocsp");
  EVP_PKEY* key = plan.key ? plan.key : Key("ocsp");
  if (plan.responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return ResponsePtr(OCSP_response_create(plan.responseStatus, nullptr));

  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  ASN1_TIME* thisUpdate = X509_gmtime_adj(nullptr, -plan.thisUpdateAgo);
  ASN1_TIME* nextUpdate = plan.nextUpdateIn ? X509_gmtime_adj(nullptr, *plan.nextUpdateIn) : nullptr;
  ASN1_TIME* revoked = plan.status == V_OCSP_CERTSTATUS_REVOKED ? X509_gmtime_adj(nullptr, -plan.revokedAgo) : nullptr;
  OCSP_CERTID* id = plan.aboutId ? plan.aboutId : request.id;
  EXPECT_NE(OCSP_basic_add1_status(basic, id, plan.status, plan.reason, revoked, thisUpdate, nextUpdate), nullptr);
  ASN1_TIME_free(thisUpdate);
  ASN1_TIME_free(nextUpdate);
  ASN1_TIME_free(revoked);
  if (plan.nonce == Nonce::Echo) {
    EXPECT_EQ(OCSP_copy_nonce(basic, request.request), 1);
  } else if (plan.nonce == Nonce::Other) {
    static unsigned char other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(OCSP_basic_add1_nonce(basic, other, sizeof other), 1);
  }
  // The certificates lie outside what is signed: they are added in the order the case wants.
  EXPECT_EQ(OCSP_basic_sign(basic, signer, key, EVP_sha256(), nullptr, OCSP_NOCERTS), 1);
  for (X509* cert : plan.certs.value_or(std::vector<X509*>{signer})) OCSP_basic_add1_cert(basic, cert);
  if (plan.breakSignature) {
    const ASN1_OCTET_STRING* signature = OCSP_resp_get0_signature(basic);
    const_cast<unsigned char*>(ASN1_STRING_get0_data(signature))[10] ^= 0x01;
  }
  ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic));
  OCSP_BASICRESP_free(basic);
  return response;
}

void OcspEngineTest::SetUp() {
  Config().clear();
  ClearLog();
  engine->Log = lumadex::testsupport::CaptureHostLog;
  engine->ReadConfig = ReadConfig;
  engine->WriteConfig = WriteConfig;
  engine->LoadSaveSettings(0);
  ASSERT_EQ(engine->Init(), 0);
}

void OcspEngineTest::TearDown() {
  engine->Finalize();
  engine->Log = nullptr;
  engine->ReadConfig = nullptr;
  engine->WriteConfig = nullptr;
  ocspSettings = OcspSettings{};
}

std::map<std::string, std::string>& OcspEngineTest::Config() {
  static std::map<std::string, std::string> config;
  return config;
}

void OcspEngineTest::Set(const std::string& key, const std::string& value) {
  Config()["Plugins\\OcspPlugin\\" + key] = value;
  engine->LoadSaveSettings(0);
}

OcspEngineTest::Outcome OcspEngineTest::Check(X509* cert, X509* issuer) {
  Outcome out;
  char* text = nullptr;
  out.code = crl->Check(0, 0, cert, issuer, &out.certs, &out.noCheck, &out.reason, &out.revocationTime,
                        &out.thisUpdate, &out.nextUpdate, &text);
  out.text = text ? text : "<null>";
  return out;
}

}  // namespace ocsptest
