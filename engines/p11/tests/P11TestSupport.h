// What the PKCS#11 engine's tests share: the engine set up in this process as the host would
// (log captured, Pkcs11Eng.ini in the test's folder, settings at their defaults), SoftHSM2 tokens
// filled from the test PKI, the token events the engine reports, and signatures and envelopes
// made with the engine's keys through OpenSSL and checked with the openssl command.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "library/core/EngineData.h"
#include "testing/HostLog.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/dialogdriver/WithoutDialog.h"
#include "testing/p11/ForwardingModuleHooks.h"
#include "testing/p11/SoftHsmTokens.h"
#include "testing/p11/VirtualReaders.h"

extern "C" EngineData* Get_EngineData(void);

namespace p11test {

using namespace std::chrono_literals;
using lumadex::testsupport::ForwardingModuleHooks;
using lumadex::testsupport::SoftHsmTokens;
using lumadex::testsupport::VirtualReaders;

// Distinctive, so that a PIN that leaks into the log is found.
inline constexpr const char* PIN = "Segreto-2468";
inline constexpr const char* PUK = SoftHsmTokens::SO_PIN;

const lumadex::testsupport::TestPki& Pki();

// A module name as Pkcs11Eng.ini writes it: the file without ".so".
std::string ModuleName(const std::string& file);

// A token event as the engine reported it.
struct Event {
  int event = 0;
  bool hasEngine = false;
  std::string engine;
  int slot = -1;
};

// The callback given to OpenSession records every event; onEvent, when set, runs in the callback
// (on the engine's monitor thread) after the recording.
class Events {
 public:
  static int Callback(int event, const char* engine, int slot);
  static void Clear();
  static std::vector<Event> All();
  // Waits until count events of that kind were reported.
  static bool WaitFor(int event, size_t count = 1, std::chrono::milliseconds timeout = 20s);
  static void OnEvent(std::function<void(const Event&)> hook);
};

class P11EngineTest : public ::testing::Test {
 protected:
  TempDir dir;
  EngineData* engine = Get_EngineData();
  const PseFunctions* pse = static_cast<const PseFunctions*>(Get_EngineData()->functions);
  std::unique_ptr<SoftHsmTokens> hsm;

  void SetUp() override;
  void TearDown() override;

  // Finalize and Init, as a host that unloads the engine and loads it again.
  void Restart();
  void WriteIni(const std::string& lines);
  std::string IniText() const;
  // A token holding the signer (id 01, digital signature), the qualified signer (02,
  // non-repudiation) and the encryption key (03) with their certificates, the CA certificate, and
  // a certificate whose key is elsewhere (04).
  void MakeCardToken(const std::string& label, const std::string& pin = PIN);

  // OpenSession on a thread of its own, failing the test when a dialog opens.
  int Open(const char* pin, const char* slot, int* session, const char* subject = nullptr,
           PseNotifyCallback callback = &Events::Callback);
  std::future<int> OpenAsync(const char* pin, const char* slot, int* session, const char* subject = nullptr);
  // The subjects (as the engine prints them) of the session's certificates and chain.
  std::vector<std::string> CertSubjects(int session, bool chain = false);
  X509* CertOf(int session, const std::string& kind);

  static std::vector<std::string> LogLines() { return lumadex::testsupport::HostLogLines(); }
  static bool LogContains(const std::string& text) { return lumadex::testsupport::HostLogContains(text); }
};

// The engine with pcscd's virtual readers and the forwarding module serving the token "card" as
// the card in reader 0, named for the card's ATR in Pkcs11Eng.ini.
class P11CardTest : public P11EngineTest {
 protected:
  std::unique_ptr<VirtualReaders> readers;
  std::unique_ptr<ForwardingModuleHooks> module;

  void SetUp() override;
  void TearDown() override;
  // The card in reader 0 and a session on it with PIN: the certificate of kind, null when the
  // session did not open or has no such certificate.
  X509* InsertAndOpen(const std::string& kind, int* session);
};

using dialogdriver::WithoutDialog;

// The subject as the engine and the library print it; PkiSubject: of a certificate kind of the PKI.
std::string SubjectOf(X509* cert);
std::string PkiSubject(const std::string& kind);

// Waits for the PIN dialog with that caption, checks its prompt when one is given, types the PIN
// and presses OK; false when no such dialog came or it did not close.
bool AnswerPinDialog(const std::string& caption, const std::string& pin, const std::string& prompt = "");

// The key object of a token certificate, as the library makes it (the caller frees it).
EVP_PKEY* TokenKey(const PseFunctions* pse, X509* cert);
// CmsSign with the token key of cert; empty when signing failed.
std::string SignWith(const PseFunctions* pse, X509* cert, const std::string& data);
// SignWith where no dialog may open.
std::string SignWithoutDialog(const PseFunctions* pse, X509* cert, const std::string& data);

// A CMS signed-data of data (attached, with signed attributes) by cert with key, in DER; empty
// when signing failed.
std::string CmsSign(X509* cert, EVP_PKEY* key, const std::string& data);
// Whether `openssl cms -verify` accepts the signature against the test CA and gives data back.
bool OpensslVerifies(const std::string& der, const std::string& data, const std::string& folder);
// An enveloped-data for the certificate's holder made by `openssl cms -encrypt`, in DER.
std::string OpensslEnvelope(const std::string& certPem, const std::string& data, const std::string& folder);
// The content of an enveloped-data opened with cert and key; false when it cannot be opened.
bool CmsDecrypt(const std::string& der, X509* cert, EVP_PKEY* key, std::string* content);

}  // namespace p11test
