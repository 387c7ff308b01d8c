// A key-store engine for the login tests, built once per variant (see CMakeLists.txt). Its tokens
// are folders of PEM files (LoginTestEngine.h); its RSA method signs and decrypts with the key
// files, found by the modulus of the key object the library hands it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "library/core/tests/loginengines/LoginTestEngine.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/core/EngineData.h"
#include "testing/TestEngineParts.h"

namespace lt {

// Get_EngineData fills this description and returns it by pointer; Request also allocates its
// answer through its Malloc.
EngineData data;
int enabled = 1;
const char* const SECTION = "Plugins\\" LT_TAG;

void Journal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lumadex::testsupport::WriteJournalLine(LT_TAG, format, args);
  va_end(args);
}

const char* S(const char* s) { return s ? s : "(null)"; }

// A missing file reads as an empty string, which OpenSession takes as no open event. Trailing CR
// and LF are dropped, so a PIN written with a newline still matches.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// What tells a folder from one made again in its place: an inode number is soon given again,
// the time of birth is not. Empty when the folder is not there.
std::string FolderId(const std::string& folder) {
  struct statx id = {};
  if (statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &id) != 0) return "";
  std::string text = std::to_string(id.stx_dev_major) + ":" + std::to_string(id.stx_dev_minor) + ":" +
                     std::to_string(id.stx_ino);
  // Birth time is added only where the file system reports it; otherwise the id is device and
  // inode alone.
  if (id.stx_mask & STATX_BTIME)
    text += ":" + std::to_string(id.stx_btime.tv_sec) + "." + std::to_string(id.stx_btime.tv_nsec);
  return text;
}

// Owned by sessions through a unique_ptr, whose move into the map keeps the object's address, so
// the pointer Load stores in the certificates' key objects stays valid while the session is open.
// The destructor frees the stacks that GetCertList hands out, so those go with the session.
struct Token {
  std::string folder;
  STACK_OF(X509)* certs = sk_X509_new_null();
  STACK_OF(X509)* chain = sk_X509_new_null();
  std::vector<EVP_PKEY*> keys;
  PseNotifyCallback callback = nullptr;
  std::string pin;
  // Set by the presence of the PIN file, so an empty file asks for an empty PIN, while no file at
  // all accepts any PIN.
  bool hasPin = false;
  bool refuse = false;
  std::string folderId;  // the folder as it was opened

  ~Token() {
    sk_X509_pop_free(certs, X509_free);
    sk_X509_pop_free(chain, X509_free);
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
  }
};

std::mutex mutex;
std::map<int, std::unique_ptr<Token>> sessions;
// Handles only grow, and OpenSession takes one before it checks the PIN, so a refused open uses up
// a number: a wrong PIN on 100 makes the next open get 101.
int nextSession = 100;
PseNotifyCallback lastCallback = nullptr;

// Stems are the names ending in .cert.pem (the suffix alone does not count), sorted so the
// certificates keep the order of their names. A certificate that cannot be read fails the whole
// load; a missing or unreadable key only leaves its certificate without one, and the chain file is
// optional.
bool Load(Token& token) {
  std::vector<std::string> stems;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(token.folder, ec)) {
    std::string file = entry.path().filename().string();
    const std::string suffix = ".cert.pem";
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      stems.push_back(file.substr(0, file.size() - suffix.size()));
  }
  token.folderId = FolderId(token.folder);
  // The listing's error is checked after the loop, since a failed iterator just yields nothing. An
  // empty id is refused because SessionStands compares ids, and an empty stored id would match a
  // folder that is gone.
  if (ec || token.folderId.empty()) return false;
  std::sort(stems.begin(), stems.end());
  for (const std::string& stem : stems) {
    FILE* f = fopen((token.folder + "/" + stem + ".cert.pem").c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!cert) return false;
    sk_X509_push(token.certs, cert);
    // As the real engines do: the certificate's own key object carries a reference to the token.
    if (RSA* own = EVP_PKEY_get1_RSA(X509_get0_pubkey(cert))) {
      // get1 adds a reference to the RSA inside the certificate's key, so the app data lands on
      // that shared object and RSA_free drops only the added reference.
      RSA_set_app_data(own, &token);
      RSA_free(own);
    }
    f = fopen((token.folder + "/" + stem + ".key.pem").c_str(), "r");
    if (!f) continue;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (key) token.keys.push_back(key);
  }
  if (FILE* f = fopen((token.folder + "/" LT_TOKEN_CHAIN_FILE).c_str(), "r")) {
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) sk_X509_push(token.chain, cert);
    fclose(f);
  }
  token.hasPin = Exists(token.folder + "/" LT_TOKEN_PIN_FILE);
  if (token.hasPin) token.pin = ReadFile(token.folder + "/" LT_TOKEN_PIN_FILE);
  token.refuse = Exists(token.folder + "/" LT_TOKEN_REFUSE_FILE);
  return true;
}

// Raises the event from a thread of the engine and waits for the callback, with a time-out, so
// that a library that makes the engine's thread wait for the session shows as a failure instead
// of hanging the test.
int Raise(PseNotifyCallback callback, int event, const char* engineName, int slot) {
  if (!callback) return 2;
  // The promise is shared with the thread so it can still be set after a time-out, when Raise has
  // already returned. The name is copied for the same reason, and hasName keeps a null name apart
  // from an empty one.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::string name = engineName ? engineName : "";
  bool hasName = engineName != nullptr;
  std::thread([callback, event, name, hasName, slot, done] {
    callback(event, hasName ? name.c_str() : nullptr, slot);
    done->set_value();
  }).detach();
  bool inTime = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Journal("Event %d %s", event, inTime ? "returned" : "stuck");
  return inTime ? 0 : 1;
}

int Init() { return 0; }
void Finalize() {
  std::lock_guard<std::mutex> g(mutex);
  sessions.clear();
}
void SetHWND(HWND) {}
EnginePropertyPage* GetPropertyPage() { return nullptr; }
int IsEnabled() { return enabled; }

void LoadSaveSettings(int save) { lumadex::testsupport::LoadSaveEnabled(data, SECTION, save, enabled); }

Token* Find(int session) {
  auto it = sessions.find(session);
  return it == sessions.end() ? nullptr : it->second.get();
}

int OpenSession(int* session, PseNotifyCallback callback, const char* pin, const char* param, const char* dn) {
  Journal("OpenSession pin=%s param=%s dn=%s callback=%d", S(pin), S(param), S(dn), callback ? 1 : 0);
  auto token = std::make_unique<Token>();
  token->folder = param ? param : "";
  token->callback = callback;
  // The login parameter is the token's folder. A null parameter, or a folder that does not load,
  // gives 11101 before any handle is taken.
  if (!param || !Load(*token)) return 11101;
  int handle = 0;
  {
    std::lock_guard<std::mutex> g(mutex);
    handle = nextSession++;
  }
  // As a card's engine does: the handle is written before the PIN is checked.
  *session = handle;
  // The PIN is checked only when one is given and the token has a PIN file, so an empty PIN opens
  // a PIN token and leaves the check to Login. On a wrong PIN the token is freed on return, and
  // the handle already written names no session.
  if (pin && *pin && token->hasPin && token->pin != pin) return LT_WRONG_PIN;
  std::string event = ReadFile(token->folder + "/" LT_TOKEN_OPEN_EVENT_FILE);
  {
    std::lock_guard<std::mutex> g(mutex);
    lastCallback = callback;
    sessions[handle] = std::move(token);
  }
  // Raised after the lock is released, since Raise waits for the callback, and a callback calling
  // into the engine would otherwise block on mutex. The result of the wait is dropped, and atoi
  // makes non-numeric text event 0.
  if (!event.empty()) Raise(callback, atoi(event.c_str()), nullptr, 0);
  return 0;
}

int CloseSession(int session) {
  Journal("CloseSession %d", session);
  std::lock_guard<std::mutex> g(mutex);
  return sessions.erase(session) ? 0 : LT_NO_SESSION;
}

// The token's own stacks are handed out, not copies; each out-pointer may be null.
int GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain) {
  Journal("GetCertList %d chain=%d", session, chain ? 1 : 0);
  std::lock_guard<std::mutex> g(mutex);
  Token* token = Find(session);
  if (!token) return LT_NO_SESSION;
  if (count) *count = sk_X509_num(token->certs);
  if (certs) *certs = token->certs;
  if (chain) *chain = token->chain;
  return 0;
}

int GetStorageInfo(int, intptr_t, intptr_t, intptr_t) { return 0; }

int Login(int session, int reserved, const char* pin) {
  Journal("Login %d %d %s", session, reserved, S(pin));
  std::lock_guard<std::mutex> g(mutex);
  Token* token = Find(session);
  if (!token) return LT_NO_SESSION;
  // A token without a PIN file accepts any PIN, a null one included.
  return token->hasPin && token->pin != S(pin) ? LT_WRONG_PIN : 0;
}

// A token whose folder went, or was made again, is gone with its session.
int SessionStands(int session) {
  std::lock_guard<std::mutex> g(mutex);
  Token* token = Find(session);
  // The folder is looked at again on each call. A missing folder gives an empty id, which Load
  // never stores, and a folder made again differs in inode or birth time.
  return token && FolderId(token->folder) == token->folderId ? 0 : LT_NO_SESSION;
}

int ChangePwd(int session, int kind, const char* oldPwd, const char* newPwd) {
  Journal("ChangePwd %d %d %s %s", session, kind, S(oldPwd), S(newPwd));
  return 0;
}

int SetNotify(intptr_t, intptr_t) { return 0; }

int GetOperationName(int session, int function, char** name) {
  Journal("GetOperationName %d %d", session, function);
  // The arrays are writable because the result is a char*; a function outside 0 to 2 gets a null
  // name, still with result 0.
  static char names[][16] = {"Login", "Logout", "Cambio PIN"};
  *name = function >= 0 && function < 3 ? names[function] : nullptr;
  return 0;
}

int LaunchFunction(int session, int function, HWND owner, intptr_t reserved) {
  Journal("LaunchFunction %d %d %d %lld", session, function, owner ? 1 : 0, static_cast<long long>(reserved));
  return 0;
}

// The private key of an open session whose modulus is the key object's, as an RSA object of the
// default method; null when no session holds it or the token refuses. The journal tells whether
// the key object carried the token's reference.
RSA* PrivateKeyOf(const RSA* object, const char* operation) {
  // The lock is held for the whole search, journal line included. Sessions are walked in ascending
  // handle order and keys in load order, and the first key whose modulus equals the object's wins.
  // A refusing token still journals its ref line before returning null. The RSA returned holds its
  // own reference, which the caller frees.
  std::lock_guard<std::mutex> g(mutex);
  for (auto& [handle, token] : sessions) {
    for (EVP_PKEY* key : token->keys) {
      BIGNUM* n = nullptr;
      if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) continue;
      bool same = BN_cmp(n, RSA_get0_n(object)) == 0;
      BN_free(n);
      if (!same) continue;
      Journal("%s ref=%d", operation, RSA_get_app_data(object) == token.get() ? 1 : 0);
      return token->refuse ? nullptr : EVP_PKEY_get1_RSA(key);
    }
  }
  Journal("%s no key", operation);
  return nullptr;
}

int PrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  RSA* key = PrivateKeyOf(rsa, "RsaPrivateEncrypt");
  int n = key ? RSA_private_encrypt(flen, from, to, key, padding) : -1;
  RSA_free(key);
  return n;
}

int PrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  RSA* key = PrivateKeyOf(rsa, "RsaPrivateDecrypt");
  int n = key ? RSA_private_decrypt(flen, from, to, key, padding) : -1;
  RSA_free(key);
  return n;
}

int Sign(int type, const unsigned char* m, unsigned int length, unsigned char* signature, unsigned int* signatureLength,
         const RSA* rsa) {
  RSA* key = PrivateKeyOf(rsa, "RsaSign");
  int ok = key ? RSA_sign(type, m, length, signature, signatureLength, key) : 0;
  RSA_free(key);
  return ok;
}

RSA_METHOD* Method() {
  // Built once, on the first call, by the static's initialiser: a copy of OpenSSL's default PKCS#1
  // method with only the private-key operations replaced, so public operations stay the default
  // ones. The flags skip the key check and mark the private key as held outside the object.
  static RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(m, LT_TAG "_RSA");
    RSA_meth_set_priv_enc(m, PrivateEncrypt);
    RSA_meth_set_priv_dec(m, PrivateDecrypt);
    RSA_meth_set_sign(m, Sign);
    RSA_meth_set_flags(m, RSA_METHOD_FLAG_NO_CHECK | RSA_FLAG_EXT_PKEY);
    return m;
  }();
  return method;
}

// Filled by position, so the order must follow the fields of PseFunctions; Get_EngineData sets
// RsaMethod, since Method builds it at run time.
PseFunctions pse = {OpenSession, CloseSession,     GetCertList,    GetStorageInfo, Login,        ChangePwd,
                    SetNotify,   GetOperationName, LaunchFunction, nullptr,        SessionStands};

int NotCalled() { return 37; }

// All five numbers are journaled. An answer is written only when LT_CERTREQ_ANSWER is set, into a
// buffer from the engine data's Malloc that holds the text with its terminator.
int Request(HWND, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, char** answer) {
  Journal("Request %lld %lld %lld %lld %lld", static_cast<long long>(a), static_cast<long long>(b),
          static_cast<long long>(c), static_cast<long long>(d), static_cast<long long>(e));
  if (const char* text = getenv(LT_CERTREQ_ANSWER_ENV)) {
    void* buffer = nullptr;
    data.Malloc(&buffer, static_cast<int>(strlen(text) + 1));
    memcpy(buffer, text, strlen(text) + 1);
    *answer = static_cast<char*>(buffer);
  }
  const char* result = getenv(LT_CERTREQ_RESULT_ENV);
  return result ? atoi(result) : 0;
}

const CertRequestFunctions certRequest = {NotCalled, Request};

}  // namespace lt

// Fills the description again on each call. The variant's LT_CATEGORY decides at build time
// whether functions points at the certificate-request table or at pse.
extern "C" __attribute__((visibility("default"))) EngineData* Get_EngineData(void) {
  lt::pse.RsaMethod = lt::Method();
  lt::data.name = LT_NAME;
  lt::data.description = LT_DESCRIPTION;
  lt::data.number = "98";
  lt::data.version = "1.0.0.0";
  lt::data.category = LT_CATEGORY;
  lt::data.functions = LT_CATEGORY == ENGINE_CAT_CERTREQUEST ? static_cast<const void*>(&lt::certRequest)
                                                               : static_cast<const void*>(&lt::pse);
  lt::data.Init = lt::Init;
  lt::data.Finalize = lt::Finalize;
  lt::data.SetHWND = lt::SetHWND;
  lt::data.GetPropertyPage = lt::GetPropertyPage;
  lt::data.IsEnabled = lt::IsEnabled;
  lt::data.LoadSaveSettings = lt::LoadSaveSettings;
  return &lt::data;
}

// The callback is copied under the lock and raised outside it, so the engine's other calls are not
// blocked while Raise waits. The session it came from may already be closed.
extern "C" __attribute__((visibility("default"))) int LoginTestEngine_RaiseEvent(int event, const char* engineName,
                                                                                  int slot) {
  PseNotifyCallback callback = nullptr;
  {
    std::lock_guard<std::mutex> g(lt::mutex);
    callback = lt::lastCallback;
  }
  return lt::Raise(callback, event, engineName, slot);
}
