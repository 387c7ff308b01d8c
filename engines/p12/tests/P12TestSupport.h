// What the PKCS#12 engine's tests share: the engine set up in this process as the host would,
// copies of the test PKI's files, PKCS#12 structures made for one case, and programs run with
// their input and output.
#pragma once

#include "testing/dialogdriver/WithoutDialog.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "library/core/EngineData.h"
#include "testing/Files.h"
#include "testing/HostLog.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

extern "C" EngineData* Get_EngineData(void);

namespace p12test {

inline constexpr const char* PASSWORD = lumadex::testsupport::TestPki::PASSWORD;
inline constexpr uint32_t THIS_MACHINE = 0x1A2B3C4D;

const lumadex::testsupport::TestPki& Pki();

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
X509* LoadCert(const std::string& pemPath);

// The engine loaded as the host does it, its log captured, its settings at their defaults, its
// certificate stores and settings tree in the test's own folder.
class P12EngineTest : public ::testing::Test {
 protected:
  TempDir dir;
  EngineData* engine = Get_EngineData();
  const PseFunctions* pse = static_cast<const PseFunctions*>(Get_EngineData()->functions);

  void SetUp() override;
  void TearDown() override;

  // A copy of a file of the test PKI in the test's folder.
  std::string Fixture(const std::string& name) const;
  // OpenSession on a thread of its own, failing the test when a dialog opens.
  int Open(const std::string& file, const char* password, int* session, const char* subject = nullptr);
  static std::vector<std::string> LogLines() { return lumadex::testsupport::HostLogLines(); }
  static bool LogContains(const std::string& text) { return lumadex::testsupport::HostLogContains(text); }
  // The thumbprints of the user's "MY" store.
  std::vector<std::string> MyStore() const;
};

// Runs fn on a thread of its own; a dialog that opens meanwhile fails the test.
using dialogdriver::WithoutDialog;

// Bags of a PKCS#12 structure made for a test: keys and certificates of the test PKI by kind.
struct Bag {
  enum Kind { SHROUDED_KEY, PLAIN_KEY, CERT } kind;
  std::string of;          // "signer", "encrypt", "ca" ...
  std::string localKeyId;  // empty: none
  bool encryptedSafe = false;
};
std::string MakePkcs12(const std::vector<Bag>& bags, const char* password);
// The structure of MakePkcs12 with the iteration counts of its shrouded keys and encrypted
// safes changed to these (0: left) without running them, its MAC made anew over password, or
// left out.
std::string WithIterations(const std::string& der, const char* password, long keyIterations, long safeIterations,
                           bool mac);
// A structure whose MAC verifies but whose plain safe holds no bag set.
std::string MakeUnreadablePkcs12(const char* password);

// The encryption algorithms of a structure: each encrypted safe's and each shrouded key's (for
// PBES2 the cipher), in order.
std::vector<int> EncryptionNids(const std::string& der);

// The library's adapter in small: a fresh RSA from the certificate's modulus and exponent with
// the engine's method (with the certificate's key reference, or without any), in a new EVP_PKEY.
EVP_PKEY* EngineKey(X509* cert, const RSA_METHOD* method, bool withReference);

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs argv[0] (no shell) with input on its standard input.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace p12test
