/*
 * Carries out the engine's session operations. Opening reads a PKCS#12 file, asking for the file
 * and the password through the dialogs when they are not given, and parses it. A new session then
 * holds the file's certificates, chain, keys and password, and the digest of the bytes read. Later
 * calls copy what they need out of the session inside WithSession and work on the file outside it.
 * The digest ties a session to its file: login and P12SessionStands compare it with the file's
 * bytes now, and a password change moves it to the bytes written.
 */
#include "engines/p12/P12Entries.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <strings.h>

#include <cstring>
#include <memory>

#include "engines/common/CertUtil.h"
#include "engines/common/ModuleLog.h"
#include "engines/p12/P12BagReader.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12Dialogs.h"
#include "engines/p12/P12Files.h"
#include "engines/p12/P12Memory.h"
#include "engines/p12/P12Sessions.h"
#include "engines/p12/ProtectedP12.h"

namespace {

constexpr int OPERATION_COUNT = 6;
const char* const OPERATION_NAMES[OPERATION_COUNT] = {"Login", "Logout", "Cambio pin", nullptr, nullptr, "CertProp"};
constexpr int OP_PROPAGATE = 20;
constexpr int OP_REMOVE = 29;

// Tells a wrong password from unreadable contents by the last queued OpenSSL error: a PKCS#12 MAC
// verification failure points to the password, anything else to the contents.
int ParseFailure() {
  unsigned long error = ERR_peek_last_error();
  bool mac = ERR_GET_LIB(error) == ERR_LIB_PKCS12 && ERR_GET_REASON(error) == PKCS12_R_MAC_VERIFY_FAILURE;
  ERR_clear_error();
  return mac ? P12_WRONG_PASSWORD : P12_CONTENTS_UNREADABLE;
}

// A session's file that no longer holds what the session read from it: a renewed one saved at
// its name, say.
int FileReplaced(const char* file) {
  ModuleLog(1, P12_UNKNOWN_SESSION, "P12Plugin il file %s non e' piu' quello aperto dalla sessione", file);
  return P12_UNKNOWN_SESSION;
}

bool SubjectMatches(X509* cert, const char* subject) {
  char text[P12_PATH_SIZE];
  X509NameToDN(X509_get_subject_name(cert), text, sizeof text);
  return strcasecmp(text, subject) == 0;
}

int OpenSessionSteps(int* session, PseNotifyCallback callback, const char* password, const char* file,
                     const char* subject) {
  char path[P12_PATH_SIZE] = {};
  // A null or empty file is chosen with the file dialog, starting in the configured profile
  // folder; a path too long for the buffer fails before anything is read.
  if (!file || !*file) {
    if (!ChooseP12File(p12Settings.defaultProfileDir, path, sizeof path)) return P12_CANCELLED;
  } else if (strlen(file) >= sizeof path) {
    return P12_CANNOT_OPEN;
  } else {
    strcpy(path, file);
  }
  ModuleLog(3, 0, "P12Plugin start p12_open_engine_session p12file=%s", path);

  Secret opened;
  PKCS12* read = nullptr;
  P12Digest digest = {};
  int rc = OpenFile(password, path, &read, nullptr, opened.text, &digest);
  // p12 owns the structure at once, so it is freed on every return below, the failing ones
  // included.
  Pkcs12Ptr p12(read);
  if (rc != P12_OK) return rc;

  auto created = std::make_unique<P12Session>();
  P12Contents contents;
  if (!ParsePkcs12(p12.get(), opened.text, &contents)) return ParseFailure();
  if (sk_X509_num(contents.certs) == 0) return P12_NO_KEY;
  // Only the file's first certificate is compared with subject, ignoring case; a null or empty
  // subject skips the check.
  if (subject && *subject && !SubjectMatches(sk_X509_value(contents.certs, 0), subject)) return P12_SUBJECT_MISMATCH;

  strcpy(created->file, path);
  created->digest = digest;
  memcpy(created->password, opened.text, sizeof created->password);
  created->certs = contents.certs;
  created->chain = contents.chain;
  created->keys.swap(contents.keys);
  // Cleared after the hand-over so that only the session refers to the stacks.
  contents.certs = contents.chain = nullptr;
  created->notify = callback;
  int id = AddSession(std::move(created));
  if (session) *session = id;

  // The session is already registered, so propagation finds it by id; its result does not change
  // what the open returns.
  if (p12Settings.autoPropagation) P12LaunchFunction(id, OP_PROPAGATE, nullptr, 0);
  return P12_OK;
}

}  // namespace

int P12OpenSession(int* session, PseNotifyCallback callback, const char* password, const char* file,
                   const char* subject) {
  ModuleLog(3, 0, "P12Plugin start p12_open_engine_session");
  int rc = OpenSessionSteps(session, callback, password, file, subject);
  return TraceEnd(rc, "P12Plugin end p12_open_engine_session");
}

int P12CloseSession(int session) {
  // Removal runs before release because it reads the session's certificates through WithSession.
  // Returns 0 when the session was released and 1 when it was unknown.
  if (p12Settings.autoPropagation) P12LaunchFunction(session, OP_REMOVE, nullptr, 0);
  return ReleaseSession(session) ? 0 : 1;
}

int P12GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain) {
  ModuleLog(3, 0, "P12Plugin start p12_get_cert_list_int");
  // The stacks handed out are the session's own; each output is optional.
  bool known = WithSession(session, [&](P12Session& s) {
    if (count) *count = sk_X509_num(s.certs);
    if (certs) *certs = s.certs;
    if (chain) *chain = s.chain;
  });
  return TraceEnd(known ? P12_OK : P12_UNKNOWN_SESSION, "P12Plugin end p12_get_cert_list_int");
}

int P12GetStorageInfo(int session, intptr_t a, intptr_t b, intptr_t c) {
  ModuleLog(3, 0, "P12Plugin start p12_get_cert_list_int");
  bool known = WithSession(session, [&](P12Session& s) {
    if (auto* kind = reinterpret_cast<int*>(a)) *kind = 1;
    if (auto* file = reinterpret_cast<const char**>(b)) *file = s.file;
    if (auto* password = reinterpret_cast<const char**>(c)) *password = "";
  });
  return TraceEnd(known ? P12_OK : P12_UNKNOWN_SESSION, "P12Plugin end p12_get_cert_list_int");
}

int P12Login(int session, int type, const char* password) {
  ModuleLog(3, 0, "P12Plugin start p12_login type=%d", type);
  char file[P12_PATH_SIZE] = {};
  P12Digest opened = {};
  int rc = P12_UNKNOWN_SESSION;
  // File and digest are copied out, so the file is read outside the session call; rc stays unknown
  // when the id is not found.
  if (WithSession(session, [&](P12Session& s) {
        strcpy(file, s.file);
        opened = s.digest;
      })) {
    PKCS12* read = nullptr;
    Secret checked;
    P12Digest now = {};
    rc = OpenFile(password, file, &read, nullptr, checked.text, &now);
    PKCS12_free(read);
    // The password is checked on the file at the name now: when that holds other bytes than the
    // session read, or none, the session's keys are not the ones it would open, whatever the
    // password did there.
    if (now != opened) rc = FileReplaced(file);
  }
  char text[64];
  snprintf(text, sizeof text, "P12Plugin end p12_login type=%d", type);
  return TraceEnd(rc, text);
}

int P12SessionStands(int session) {
  char file[P12_PATH_SIZE] = {};
  P12Digest opened = {};
  if (!WithSession(session, [&](P12Session& s) {
        strcpy(file, s.file);
        opened = s.digest;
      }))
    return P12_UNKNOWN_SESSION;
  std::string bytes;
  P12Digest now = {};
  // A file that cannot be read counts as replaced, the same as one whose digest differs.
  const bool same = ReadP12Bytes(file, &bytes, &now) == P12_OK && now == opened;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return same ? P12_OK : FileReplaced(file);
}

int P12ChangePwd(int session, int kind, const char* oldPassword, const char* newPassword) {
  ModuleLog(3, 0, "P12Plugin start p12_change_pwd type=%d", kind);
  char endText[64];
  snprintf(endText, sizeof endText, "P12Plugin end p12_change_pwd type=%d", kind);
  if (kind != 0) return TraceEnd(P12_NOT_SUPPORTED, endText);

  Secret typedOld, typedNew;
  if (!oldPassword || !newPassword) {
    if (!AskP12PasswordChange(typedOld.text, typedNew.text, sizeof typedOld.text))
      return TraceEnd(P12_CANCELLED, endText);
    oldPassword = typedOld.text;
    newPassword = typedNew.text;
  }
  // An empty password would make the file one that the password dialog can never open again.
  if (!*newPassword) return TraceEnd(P12_CANCELLED, endText);
  // A new password that would not fit a password buffer is refused before the file is read.
  if (strlen(newPassword) >= P12_PASSWORD_SIZE) return TraceEnd(P12_WRONG_PASSWORD, endText);

  char file[P12_PATH_SIZE] = {};
  if (!WithSession(session, [&](P12Session& s) { strcpy(file, s.file); }))
    return TraceEnd(P12_UNKNOWN_SESSION, endText);

  PKCS12* structure = nullptr;
  int hadHeader = 0;
  Secret current;
  P12Digest read = {}, written = {};
  // The file is read anew, so a header's password takes the place of oldPassword, and hadHeader
  // carries the header choice into the save.
  int rc = OpenFile(oldPassword, file, &structure, &hadHeader, current.text, &read);
  Pkcs12Ptr p12(structure);
  if (rc == P12_OK) rc = SaveFile(current.text, newPassword, file, p12.get(), hadHeader, &written);
  // What the change wrote holds the session's keys still when it read the session's own file.
  if (rc == P12_OK)
    WithSession(session, [&](P12Session& s) {
      if (s.digest == read) s.digest = written;
    });
  return TraceEnd(rc, endText);
}

int P12SetNotify(intptr_t session, intptr_t callback) {
  // An unknown session is ignored and the call still returns 0.
  WithSession(static_cast<int>(session),
              [&](P12Session& s) { s.notify = reinterpret_cast<PseNotifyCallback>(callback); });
  return 0;
}

int P12GetOperationName(int, int index, char** name) {
  // Indexes outside 0 to 5 leave name unchanged and indexes 3 and 4 give a null name; the count is
  // returned either way.
  if (name && index >= 0 && index < OPERATION_COUNT) *name = const_cast<char*>(OPERATION_NAMES[index]);
  return OPERATION_COUNT;
}

int P12Init() {
  LoadP12Providers();
  ResetSessions();
  return 0;
}

void P12Finalize() {
  // Certificates copied into the user's store at login leave it with the session, whether the
  // session is closed or the engine is.
  for (int id : SessionIds()) P12CloseSession(id);
  ResetSessions();
}
