/*
 * Shared fixtures for the PKCS#11 engine tests. P11EngineTest gives each test its own folder, a
 * captured log and a freshly initialised engine, and P11CardTest adds virtual readers and a
 * forwarding module over a SoftHSM token. Token events from OpenSession are kept in one
 * process-wide record guarded by a mutex, which tests read, wait on or hook. Engine calls that may
 * raise a dialog run under WithoutDialog. The engine's keys are checked by signing, enveloping and
 * decrypting through OpenSSL in process and through the openssl command.
 */
#include "engines/p11/tests/P11TestSupport.h"

#include <openssl/cms.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "engines/common/NamePrinting.h"
#include "engines/common/tests/TestCerts.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Config.h"
#include "engines/p11/P11Dialogs.h"
#include "library/core/TokenKeyAdapter.h"
#include "platform/AtomicFile.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/HostLog.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace p11test {
namespace {

namespace dd = dialogdriver;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

// Set by SetUp before the engine's Init, because TestDataFilePath reads it whenever the engine
// asks for a data file.
std::string dataFolder;

// Joins the test folder and the file name, so "Pkcs11Eng.ini" becomes "<dir>/Pkcs11Eng.ini".
// snprintf cuts the result to size, the first argument is ignored, and 1 is returned every time.
int TestDataFilePath(int, const char* file, char* out, int size) {
  snprintf(out, static_cast<size_t>(size), "%s/%s", dataFolder.c_str(), file);
  return 1;
}

// The events and the hook share one mutex; changed wakes WaitFor after each recording.
struct EventState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::function<void(const Event&)> hook;
};

// Allocated once and never destroyed, so the record stays usable even after static destructors
// have run.
EventState& Recorded() {
  static EventState* state = new EventState;
  return *state;
}

}  // namespace

const lumadex::testsupport::TestPki& Pki() { return lumadex::testsupport::SharedTestPki(); }

std::string ModuleName(const std::string& file) { return file.substr(0, file.size() - 3); }

int Events::Callback(int event, const char* engine, int slot) {
  // A null engine name is recorded as hasEngine false with an empty string, so it can be told
  // apart from an empty name.
  Event e{event, engine != nullptr, engine ? engine : "", slot};
  // The hook is copied under the lock and run after the lock is released. It can therefore call
  // Clear, All or OnEvent without deadlocking on the non-recursive mutex.
  std::function<void(const Event&)> hook;
  {
    std::lock_guard<std::mutex> lock(Recorded().mutex);
    Recorded().events.push_back(e);
    hook = Recorded().hook;
  }
  // Waiters are woken only after the unlock, so they can take the mutex at once.
  Recorded().changed.notify_all();
  if (hook) hook(e);
  return 0;
}

void Events::Clear() {
  std::lock_guard<std::mutex> lock(Recorded().mutex);
  Recorded().events.clear();
  // The hook is dropped too, so one test's hook never runs during the next.
  Recorded().hook = nullptr;
}

std::vector<Event> Events::All() {
  std::lock_guard<std::mutex> lock(Recorded().mutex);
  return Recorded().events;
}

bool Events::WaitFor(int event, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(Recorded().mutex);
  // The predicate counts every matching event recorded since the last Clear, including those seen
  // before the call. With count 2 and one matching event already recorded, a single further event
  // is enough. The timeout is scaled by the test time factor, and false means it ran out.
  return Recorded().changed.wait_for(lock, lumadex::testsupport::Scaled(timeout), [&] {
    size_t seen = 0;
    for (const Event& e : Recorded().events) seen += e.event == event ? 1 : 0;
    return seen >= count;
  });
}

void Events::OnEvent(std::function<void(const Event&)> hook) {
  std::lock_guard<std::mutex> lock(Recorded().mutex);
  Recorded().hook = std::move(hook);
}

void P11EngineTest::SetUp() {
  // User folders are redirected first, so nothing the engine reads or writes during Init reaches
  // the real profile.
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  VirtualReaders::UsePrivateSocket();
  ASSERT_TRUE(dd::StartGui());
  lumadex::testsupport::ClearHostLog();
  Events::Clear();
  // This must be set before GetDataFilePath is installed and Init runs.
  dataFolder = dir.path;
  engine->Log = lumadex::testsupport::CaptureHostLog;
  engine->GetDataFilePath = TestDataFilePath;
  // Settings are loaded only after the log and data-path hooks are in place, so both are already
  // used while loading.
  engine->LoadSaveSettings(0);
  // An ASSERT failure returns from SetUp, which is why derived SetUps check HasFatalFailure.
  ASSERT_EQ(engine->Init(), 0);
  hsm = std::make_unique<SoftHsmTokens>(dir / "softhsm");
}

void P11EngineTest::TearDown() {
  dd::CloseAllDialogs();
  engine->Finalize();
  // Every captured log line is checked for the distinctive PIN, so a PIN leaking anywhere in the
  // test fails it.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find(PIN), std::string::npos) << line;
  Events::Clear();
  engine->Log = nullptr;
  engine->GetDataFilePath = nullptr;
  // The engine's settings block is reset, so a setting changed by one test does not carry into the
  // next.
  p11Settings = P11Settings{0, 1, 300};
}

void P11EngineTest::Restart() {
  engine->Finalize();
  ASSERT_EQ(engine->Init(), 0);
}

// The whole file is replaced, always under an "[ATRList]" header; lines holds "ATR=module"
// entries, each ending in a newline.
void P11EngineTest::WriteIni(const std::string& lines) { platform::WriteFileAtomically(dir / P11_INI_FILE, "[ATRList]\n" + lines); }

std::string P11EngineTest::IniText() const { return ReadFile(dir / P11_INI_FILE); }

void P11EngineTest::MakeCardToken(const std::string& label, const std::string& pin) {
  hsm->InitToken(label, pin);
  // The hex strings are the object ids that pair each key with its certificate on the token.
  hsm->ImportIdentity(label, pin, Pki(), "signer", "01");
  hsm->ImportIdentity(label, pin, Pki(), "qualified", "02");
  hsm->ImportIdentity(label, pin, Pki(), "encrypt", "03");
  hsm->ImportCertificate(label, pin, Pki().CertPem("ca"), "10");
  hsm->ImportIdentity(label, pin, Pki(), "expiring", "04", false);
}

int P11EngineTest::Open(const char* pin, const char* slot, int* session, const char* subject,
                        PseNotifyCallback callback) {
  // The default callback records into Events; any dialog that opens during OpenSession fails the
  // test.
  return WithoutDialog([&] { return pse->OpenSession(session, callback, pin, slot, subject); });
}

std::future<int> P11EngineTest::OpenAsync(const char* pin, const char* slot, int* session, const char* subject) {
  // The lambda copies the raw pointers, so pin, slot, subject and session must stay valid until
  // the future is ready.
  return std::async(std::launch::async,
                    [=, this] { return pse->OpenSession(session, &Events::Callback, pin, slot, subject); });
}

std::vector<std::string> P11EngineTest::CertSubjects(int session, bool chain) {
  std::vector<std::string> subjects;
  // If the call fails, an empty vector is returned whatever count holds.
  int count = -1;
  STACK_OF(X509)* certs = nullptr;
  STACK_OF(X509)* chainCerts = nullptr;
  if (WithoutDialog([&] { return pse->GetCertList(session, &count, &certs, &chainCerts); }) != 0) return subjects;
  STACK_OF(X509)* list = chain ? chainCerts : certs;
  // When the requested stack is null, sk_X509_num gives -1 and the loop does not run.
  for (int i = 0; i < sk_X509_num(list); ++i) subjects.push_back(SubjectOf(sk_X509_value(list, i)));
  return subjects;
}

X509* P11EngineTest::CertOf(int session, const std::string& kind) {
  // The PKI's certificate of that kind is matched with X509_cmp, so only an identical certificate
  // counts.
  X509Ptr wanted = LoadPkiCert(kind);
  X509* found = nullptr;
  int count = 0;
  STACK_OF(X509)* certs = nullptr;
  if (WithoutDialog([&] { return pse->GetCertList(session, &count, &certs, nullptr); }) == 0)
    for (int i = 0; i < sk_X509_num(certs) && !found; ++i)
      if (X509_cmp(sk_X509_value(certs, i), wanted.get()) == 0) found = sk_X509_value(certs, i);
  return found;
}

void P11CardTest::SetUp() {
  P11EngineTest::SetUp();
  // The base SetUp stopped on a fatal assertion, and nothing more is set up on a broken engine.
  if (HasFatalFailure()) return;
  readers = std::make_unique<VirtualReaders>();
  // Configure runs before the module object is built, so the module uses reader 0 and the token
  // "card".
  ForwardingModuleHooks::Configure(VirtualReaders::ReaderName(0), "card");
  module = std::make_unique<ForwardingModuleHooks>();
  MakeCardToken("card");
  // The entry maps the card's ATR to the forwarding module's name without ".so", for example
  // "libfwd.so" gives "libfwd".
  WriteIni(std::string(VirtualReaders::CARD_ATR) + "=" + ModuleName(P11_FORWARDING_MODULE) + "\n");
}

X509* P11CardTest::InsertAndOpen(const std::string& kind, int* session) {
  readers->InsertCard(0);
  // No slot is named, so the engine chooses the slot of the inserted card.
  return Open(PIN, nullptr, session) == 0 ? CertOf(*session, kind) : nullptr;
}

void P11CardTest::TearDown() {
  // The engine is finalised first, while the module and readers it may still use are alive.
  P11EngineTest::TearDown();
  module.reset();
  readers.reset();
}

std::string SubjectOf(X509* cert) {
  // Zeroed, so a name that prints nothing gives an empty string.
  char text[1024] = {};
  X509NameToDN(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

std::string PkiSubject(const std::string& kind) {
  X509Ptr cert = LoadPkiCert(kind);
  return cert ? SubjectOf(cert.get()) : "";
}

bool AnswerPinDialog(const std::string& caption, const std::string& pin, const std::string& prompt) {
  dd::Dialog d = dd::WaitForDialog(caption);
  if (!d) return false;
  if (!prompt.empty()) {
    // A wrong prompt is reported but does not stop the answer; each later step runs only if the
    // one before it succeeded.
    EXPECT_EQ(dd::Text(d, IDC_P11_PROMPT), prompt);
  }
  return dd::SetText(d, IDC_P11_PIN, pin) && dd::Click(d, platform::IDOK) && dd::WaitForClosed(d);
}

std::string SignWith(const PseFunctions* pse, X509* cert, const std::string& data) {
  // A null cert or a key the library cannot make gives an empty result; EVP_PKEY_free accepts
  // null.
  EVP_PKEY* key = cert ? TokenKey(pse, cert) : nullptr;
  std::string der = key ? CmsSign(cert, key, data) : std::string();
  EVP_PKEY_free(key);
  return der;
}

std::string SignWithoutDialog(const PseFunctions* pse, X509* cert, const std::string& data) {
  std::string der;
  WithoutDialog([&] {
    der = SignWith(pse, cert, data);
    // The signature leaves through der; this 0 is only the wrapper's result and is discarded.
    return 0;
  });
  return der;
}

EVP_PKEY* TokenKey(const PseFunctions* pse, X509* cert) { return TokenKeyFromCertificate(cert, pse->RsaMethod); }

std::string CmsSign(X509* cert, EVP_PKEY* key, const std::string& data) {
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // CMS_BINARY signs the bytes as they are, with no line-ending translation, and no extra
  // certificates are added.
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY);
  std::string der;
  if (cms) {
    unsigned char* out = nullptr;
    int length = i2d_CMS_ContentInfo(cms, &out);
    // The result stays empty when signing or encoding failed.
    if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
  }
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return der;
}

bool OpensslVerifies(const std::string& der, const std::string& data, const std::string& folder) {
  // The files have fixed names in folder, so each call overwrites the previous one's.
  WriteFile(folder + "/signed.p7m", der);
  // -1 stands when the tool gives no status, which counts as a failed verification.
  int status = -1;
  lumadex::testsupport::RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", folder + "/signed.p7m",
                                 "-CAfile", Pki().CertPem("ca"), "-binary", "-out", folder + "/verified.txt"},
                                &status);
  // Success needs both the tool's status 0 and the recovered content to equal data byte for byte.
  return status == 0 && ReadFile(folder + "/verified.txt") == data;
}

std::string OpensslEnvelope(const std::string& certPem, const std::string& data, const std::string& folder) {
  WriteFile(folder + "/plain.txt", data);
  int status = -1;
  lumadex::testsupport::RunTool({"openssl", "cms", "-encrypt", "-aes256", "-binary", "-in", folder + "/plain.txt",
                                 "-outform", "DER", "-out", folder + "/enveloped.p7m", certPem},
                                &status);
  // An empty string means the tool failed.
  return status == 0 ? ReadFile(folder + "/enveloped.p7m") : std::string();
}

bool CmsDecrypt(const std::string& der, X509* cert, EVP_PKEY* key, std::string* content) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The DER is parsed in one piece; a malformed input leaves cms null and ok false.
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  BIO* out = BIO_new(BIO_s_mem());
  // Without the debug flag a refused key would be hidden behind a random content key.
  bool ok = cms && CMS_decrypt(cms, key, cert, nullptr, out, CMS_BINARY | CMS_DEBUG_DECRYPT) == 1;
  if (ok) {
    char* bytes = nullptr;
    long length = BIO_get_mem_data(out, &bytes);
    // content is written only on success and is left untouched otherwise.
    content->assign(bytes, static_cast<size_t>(length));
  }
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return ok;
}

}  // namespace p11test
