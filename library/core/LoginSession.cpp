// CSecurityCore's login session: reuse, re-authentication, the token choice, the expiry warning,
// logout, and the operations on the session's engine.
#include "library/core/LoginSession.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "engines/common/CertUtil.h"
#include "library/core/BaseConfig.h"
#include "library/core/EngineHost.h"
#include "library/core/KeyChooser.h"
#include "library/core/LocalisedText.h"
#include "library/core/Log.h"
#include "library/core/LoginHook.h"
#include "library/core/SecurityCore.h"
#include "library/core/SupportChoiceDialog.h"
#include "library/core/TokenKeyAdapter.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"

namespace {

const int CANCELLED = 9999;
// Nobody can be asked: there is no display for the choice.
const int NO_DISPLAY = 11118;
// The token engines' codes: the token, or its session, went away under an operation.
const int SESSION_LOST = 11110;
const int TOKEN_REMOVED = 11115;
const char* const CORESERVICE = "CORESERVICE";
const char* const CERT_REQUEST_ENGINE = "P12_ENGINE";
const int LAUNCH_INSTALL_CERTS = 20;
const int LAUNCH_REMOVE_CERTS = 29;

bool Given(const char* text) { return text && *text; }

template <size_t N>
bool Fits(const char (&)[N], const char* text) {
  return !text || strlen(text) < N;
}

template <size_t N>
void Store(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text ? text : "");
}

// The session keeps a keyed digest of the PIN, never the PIN: enough to tell whether the next
// login brings the same one. The key is new in every process. False (and out empty) when no
// digest can be made; such a login is never reused.
bool PinDigest(const char* pin, char (&out)[256]) {
  out[0] = 0;
  static std::once_flag once;
  static unsigned char key[32];
  static bool keyed = false;
  std::call_once(once, [] { keyed = RAND_bytes(key, sizeof key) == 1; });
  if (!keyed || !pin) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(pin), strlen(pin), md, &length))
    return false;
  for (unsigned int i = 0; i < length; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
  OPENSSL_cleanse(md, sizeof md);
  return true;
}

bool SamePin(const char* stored, const char* pin) {
  char digest[256];
  bool same = PinDigest(pin, digest) && strlen(stored) == strlen(digest) &&
              CRYPTO_memcmp(stored, digest, strlen(digest)) == 0;
  OPENSSL_cleanse(digest, sizeof digest);
  return same;
}

std::atomic<void (*)(const char*, int)> loginHook{nullptr};

// Counts the sessions: a new one on every successful login and every logout that closed one.
std::atomic<unsigned long long> sessionGeneration{0};

// The application's callback as handed to the engine at the last login.
std::atomic<PseNotifyCallback> eventTarget{nullptr};

// Set on the relay's thread while the application's callback runs: the session the event was
// raised in.
struct Delivery {
  bool active = false;
  unsigned long long generation = 0;
};
thread_local Delivery delivery;

struct QueuedEvent {
  int event = 0;
  bool hasEngine = false;
  std::string engine;
  int slot = 0;
  PseNotifyCallback target = nullptr;
  unsigned long long generation = 0;
};

void Deliver(const QueuedEvent& e) {
  delivery = {true, e.generation};
  e.target(e.event, e.hasEngine ? e.engine.c_str() : nullptr, e.slot);
  delivery = {};
}

// One thread for the life of the process, started by the first event: engines raise events from
// their own threads, possibly while a call that holds the session waits for them.
class EventRelay {
 public:
  void Post(QueuedEvent e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) {
        try {
          std::thread([this] { Run(); }).detach();
          running_ = true;
        } catch (const std::system_error&) {
          WriteLog(LOG_LEVEL_ERROR, 0, "Evento del supporto consegnato senza thread dedicato");
        }
      }
      if (running_) {
        queue_.push_back(std::move(e));
        wake_.notify_one();
        return;
      }
    }
    Deliver(e);
  }

 private:
  [[noreturn]] void Run() {
    for (;;) {
      QueuedEvent e;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      Deliver(e);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedEvent> queue_;
  bool running_ = false;
};

// Never destroyed: its thread may still wait on it while the process ends.
EventRelay& Relay() {
  static EventRelay* relay = new EventRelay;
  return *relay;
}

// The open session is taken again when the same engine, parameter and PIN come back, with the
// DN the session was opened for (a session opened without a DN serves any).
bool CanReuse(const CSecurityCore& core, const char* name, const char* param, const char* pin, const char* dn) {
  if (!Given(name) || !Given(param) || !Given(pin)) return false;
  if (!core.engineName[0] || !core.loginParam[0] || !core.pin[0]) return false;
  if (core.dn[0] && (!Given(dn) || strcmp(dn, core.dn) != 0)) return false;
  return strcmp(name, core.engineName) == 0 && strcmp(param, core.loginParam) == 0 && SamePin(core.pin, pin);
}

// Whether a login's texts name the open session's key: the engine and the parameter each empty
// or the session's own.
bool NamesSessionKey(const CSecurityCore& core, const char* name, const char* param) {
  return (!Given(name) || strcmp(name, core.engineName) == 0) && (!Given(param) || strcmp(param, core.loginParam) == 0);
}

// Asks the session's engine, without a PIN, whether the open session still stands; true (with
// the reason logged) when its token or token session went.
bool SessionGone(const CSecurityCore& core) {
  const int reason = EnginePseSessionStands(core.engineName, core.session);
  if (reason != 0)
    WriteLog(LOG_LEVEL_WARNING, reason, "Sessione del supporto %s non piu' disponibile: nuovo login", core.engineName);
  return reason != 0;
}

// The texts of the answer of a certificate request: the file, a colon and the file's password.
// Leading colons are skipped; the password is the rest of the text, colons and all.
bool SplitRequestAnswer(const std::string& answer, std::string& file, std::string& password) {
  size_t start = answer.find_first_not_of(':');
  if (start == std::string::npos) return false;
  size_t colon = answer.find(':', start);
  file = answer.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
  password = colon == std::string::npos ? std::string() : answer.substr(colon + 1);
  return !file.empty() && !password.empty();
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// What the engines get as the token-event callback.
int RelayTokenEvent(int event, const char* engineName, int slot) {
  QueuedEvent e;
  e.event = event;
  e.hasEngine = engineName != nullptr;
  if (engineName) e.engine = engineName;
  e.slot = slot;
  e.target = eventTarget.load();
  e.generation = sessionGeneration.load();
  if (e.target) Relay().Post(std::move(e));
  return 0;
}

}  // namespace

int SelectPseEngine(HWND owner, char* name) {
  char title[256];
  char prompt[256];
  GetLocalisedString(0, CORESERVICE, "SELECT_SUPPORT_TITLE", "KDL Security Client", title, sizeof title);
  GetLocalisedString(0, CORESERVICE, "SELECT_SUPPORT", "Seleziona il tipo di supporto", prompt, sizeof prompt);
  char* names[ENGINE_LIST_MAX_NAMES] = {};
  char descriptions[ENGINE_LIST_DESCRIPTIONS_SIZE];
  const int count = ListEnabledEngines(ENGINE_CAT_PSE, names, descriptions);
  int chosen = -1;
  int result = CANCELLED;
  if (count >= 2 && !platform::DialogsCanBeAnswered()) {
    WriteLog(LOG_LEVEL_WARNING, NO_DISPLAY, "Scelta del supporto: nessun display su cui chiederla");
    result = NO_DISPLAY;
  } else if (count >= 2) {
    chosen = SelectFromList(owner, title, prompt, descriptions, SELECT_LIST_PLAIN, nullptr);
  } else if (count == 1) {
    chosen = 0;
  } else {
    GetLocalisedString(2, CORESERVICE, "MESS_BOX_3", "Nessun supporto disponibile|KDL Security Client", owner,
                       platform::MB_OK);
  }
  const bool picked = chosen >= 0 && chosen < count;
  if (picked) snprintf(name, SESSION_ENGINE_NAME_SIZE, "%s", names[chosen]);
  for (int i = 0; i < count; ++i) free(names[i]);
  return picked ? 0 : result;
}

int HasExpiringCertificates(const char* engineName, int session) {
  if (!FindEngine(engineName, ENGINE_CAT_PSE, 0)) return 0;
  STACK_OF(X509)* certs = nullptr;
  if (EnginePseEnumCertificates(engineName, session, &certs, nullptr) != 0) return 0;
  const int64_t now = time(nullptr);
  for (int i = 0; i < sk_X509_num(certs); ++i)
    if (CertificateExpiresSoon(sk_X509_value(certs, i), now)) return 1;
  return 0;
}

int GetUserDNameOfKey(const char* engineName, int session, int keyUsage, char* buf, int size) {
  X509* cert = nullptr;
  int result = SelectUserKey(nullptr, engineName, session, keyUsage, nullptr, nullptr, &cert, nullptr, 1);
  if (result != 0) return result;
  if (!cert) return CANCELLED;
  if (buf && size > 0) X509NameToDN(X509_get_subject_name(cert), buf, size);
  return 0;
}

int CSecurityCore::Login(int flags, const char* name, const char* param, const char* pinText, const char* dnText) {
  // Set when the open session's own key is to be opened anew: its token or token session went.
  bool sessionGone = false;
  if (session != -1) {
    // A renewal is for the open session's key only: a login naming another key opens that one,
    // or the key that signs would not be the one named.
    if (flags != 0 && NamesSessionKey(*this, name, param)) {
      if (!SessionGone(*this)) {
        if (void (*hook)(const char*, int) = loginHook.load()) hook(loginParam, LUMADEX_LOGIN_RENEWS);
        int result = EnginePseReauthenticate(engineName, session, pinText);
        WriteLog(LOG_LEVEL_INFO, result, "Nuova autenticazione sul supporto %s", engineName);
        // The engine's session may be logged out now: a login with the same texts must not take
        // it as it is, but open a new one.
        if (result != 0) OPENSSL_cleanse(pin, sizeof pin);
        // A session that went meanwhile (its token, or its key store replaced at its name between
        // the engine's two reads) is opened anew, as when the engine had said so first: its old
        // key never signs after a renewal that failed on what stands there now.
        if (result != SESSION_LOST && result != TOKEN_REMOVED) return result;
        WriteLog(LOG_LEVEL_WARNING, result, "Sessione del supporto %s non piu' disponibile: nuovo login", engineName);
      }
      sessionGone = true;
    } else if (flags == 0 && CanReuse(*this, name, param, pinText, dnText)) {
      if (!SessionGone(*this)) return 0;
    }
  }
  // Copies: the caller may hand in texts of the session itself, which the logout empties.
  std::string engine = Given(name) ? name : "";
  std::string parameter = param ? param : "";
  std::string subject = dnText ? dnText : "";
  bool hasParameter = param != nullptr;
  bool hasSubject = dnText != nullptr;
  if (sessionGone) {
    // What the renewal leaves out is the session's own: the same key, opened again.
    if (engine.empty()) engine = engineName;
    if (!Given(param) && loginParam[0]) {
      parameter = loginParam;
      hasParameter = true;
    }
    if (!dnText && dn[0]) {
      subject = dn;
      hasSubject = true;
    }
  }
  if (engine.empty()) {
    char chosen[SESSION_ENGINE_NAME_SIZE] = "";
    if (int result = SelectPseEngine(owner, chosen)) return result;
    engine = chosen;
  }
  Logout();
  const PseNotifyCallback target = callback;
  eventTarget = target;
  int result = EnginePseLogin(owner, engine.c_str(), &session, target ? &RelayTokenEvent : nullptr, pinText,
                              hasParameter ? parameter.c_str() : nullptr, hasSubject ? subject.c_str() : nullptr);
  WriteLog(LOG_LEVEL_INFO, result, "Login sul supporto %s", engine.c_str());
  if (result != 0) {
    // An engine may keep the session of a failed login (and the token's module with it) until it
    // is closed: nothing else would close it.
    if (session != -1) EnginePseLogout(engine.c_str(), session);
    session = -1;
    return result;
  }
  ++sessionGeneration;
  Store(engineName, engine.c_str());
  Store(loginParam, hasParameter ? parameter.c_str() : nullptr);
  Store(dn, hasSubject ? subject.c_str() : nullptr);
  // A login whose texts were cut to the session's fields could be mistaken for another one:
  // without the PIN's digest it is never taken again.
  const bool whole = Fits(engineName, engine.c_str()) && Fits(loginParam, parameter.c_str()) &&
                     Fits(dn, subject.c_str());
  if (!(whole && Given(pinText) && PinDigest(pinText, pin))) pin[0] = 0;
  if (Given(pinText)) return 0;
  // The engine asked for the PIN itself: a person is there to read the warning.
  if (HasExpiringCertificates(engineName, session) == 1)
    GetLocalisedString(2, CORESERVICE, "MESS_BOX_5",
                       "Almeno un certificato scaduto o in scadenza!\r\n(Vedi elenco chiavi per dettagli)|KDL Security Client",
                       owner, platform::MB_OK);
  return 0;
}

int CSecurityCore::Logout() {
  if (session != -1) {
    // A token event's logout is for the session the event was raised in: a session opened
    // since is not the one whose token went away.
    if (delivery.active && delivery.generation != sessionGeneration.load()) return 0;
    EnginePseLogout(engineName, session);
    ++sessionGeneration;
    WriteLog(LOG_LEVEL_INFO, 0, "Logout dal supporto %s", engineName);
  }
  engineName[0] = 0;
  loginParam[0] = 0;
  OPENSSL_cleanse(pin, sizeof pin);
  dn[0] = 0;
  session = -1;
  return 0;
}

int CSecurityCore::KeyUseResult(int result) {
  const int failure = TakeKeyFailure();
  if (result == 0 || failure == 0) return result;
  if (failure == SESSION_LOST || failure == TOKEN_REMOVED) {
    WriteLog(LOG_LEVEL_ERROR, failure, "Sessione del supporto %s non piu' disponibile", engineName);
    Logout();
  } else if (SessionGone(*this)) {
    // The login before the operation failed (a PIN locked, a login the token refused): the
    // session can no longer sign, and the caller keeps the engine's reason.
    Logout();
  }
  return failure;
}

int CSecurityCore::ChangePwd(const char* oldPwd, const char* newPwd, int kind) {
  return EnginePseChangePassword(engineName, session, oldPwd, newPwd, kind);
}

int CSecurityCore::GetUserDName(int keyUsage, char* buf, int size) {
  return GetUserDNameOfKey(engineName, session, keyUsage, buf, size);
}

int CSecurityCore::GetLoginTimeout() {
  const char* text = GetBaseConfig()->LoginTimeout;
  char* end = nullptr;
  errno = 0;
  long seconds = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || seconds < INT_MIN || seconds > INT_MAX) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  return *end ? 0 : static_cast<int>(seconds);
}

int CSecurityCore::CurrentPSEHasFunction(int function) {
  return session == -1 ? 0 : PseHasFunction(engineName, session, function);
}

int CSecurityCore::InstallCerts(int remove) {
  return EnginePseLaunchFunction(engineName, session, remove ? LAUNCH_REMOVE_CERTS : LAUNCH_INSTALL_CERTS, owner, 0);
}

int CSecurityCore::CertRequest() {
  char* answer = nullptr;
  int result = EngineCertRequest(nullptr, owner, 0, 0, 0, 0, 0, &answer);
  if (!answer) return result;
  std::string text = answer;
  OPENSSL_cleanse(answer, strlen(answer));
  free(answer);
  std::string file;
  std::string password;
  if (SplitRequestAnswer(text, file, password) && result == 0) {
    Logout();
    result = Login(0, CERT_REQUEST_ENGINE, file.c_str(), password.c_str(), nullptr);
  } else {
    WriteLog(LOG_LEVEL_WARNING, result, "Richiesta certificato senza file utilizzabile");
  }
  Wipe(text);
  Wipe(password);
  return result;
}

extern "C" void LumadexSetLoginHook(void (*hook)(const char* param, int point)) { loginHook = hook; }
