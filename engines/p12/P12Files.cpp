/*
 * Opens and saves the engine's PKCS#12 files. OpenFile reads a file through ReadP12File and
 * prefers a header's password to the given one. It checks the password with PasswordOpens and asks
 * with the dialog in a loop when it has none, handing the structure over only on success. SaveFile
 * has RebuildPkcs12 move a structure to the new password. It keeps the result only when the new
 * password opens it and SameShape finds the same counts, and then writes its DER form through
 * WriteP12File.
 */
#include "engines/p12/P12Files.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>

#include "engines/common/ModuleLog.h"
#include "engines/p12/P12BagReader.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12Dialogs.h"
#include "engines/p12/P12Memory.h"
#include "engines/p12/P12Rebuild.h"
#include "engines/p12/ProtectedP12.h"
#include "platform/GuiThread.h"

namespace {

// Compares counts only: certificates, keys and chain certificates, each structure parsed under its
// own password.
bool SameShape(PKCS12* a, const char* passwordA, PKCS12* b, const char* passwordB) {
  P12Contents first, second;
  bool ok = ParsePkcs12(a, passwordA, &first) && ParsePkcs12(b, passwordB, &second) &&
            sk_X509_num(first.certs) == sk_X509_num(second.certs) && first.keys.size() == second.keys.size() &&
            sk_X509_num(first.chain) == sk_X509_num(second.chain);
  ERR_clear_error();
  return ok;
}

}  // namespace

bool PasswordOpens(PKCS12* structure, const char* password) {
  bool ok;
  if (PKCS12_mac_present(structure)) {
    ok = PKCS12_verify_mac(structure, password, -1) == 1;
  } else {
    // No MAC to ask: the password is right when it decrypts what the file holds.
    P12Contents contents;
    ok = ParsePkcs12(structure, password, &contents);
  }
  // Errors left by a failed check are cleared so that ParseFailure and other readers of the queue
  // do not take them for the cause of a later failure.
  ERR_clear_error();
  return ok;
}

int OpenFile(const char* password, const char* file, PKCS12** structure, int* hadHeader, char* passwordOut,
             P12Digest* digest) {
  *structure = nullptr;
  if (hadHeader) *hadHeader = 0;
  if (!file || !*file) return TraceEnd(P12_NO_FILE, "P12Plugin end p12_open_file");
  ModuleLog(3, 0, "P12Plugin start p12_open_file");
  ModuleLog(3, 0, "P12Plugin start p12_open_file filename=%s", file);

  Secret header;
  int withHeader = 0;
  PKCS12* read = nullptr;
  int rc = ReadP12File(file, &read, &withHeader, header.text, sizeof header.text, digest);
  Pkcs12Ptr p12(read);
  if (rc != P12_OK) return TraceEnd(rc, "P12Plugin end p12_open_file");

  Secret tried;
  // A header's password wins over the given one; a null password counts as empty and so leads to
  // the dialog.
  const char* given = withHeader ? header.text : (password ? password : "");
  if (strlen(given) >= sizeof tried.text) return TraceEnd(P12_WRONG_PASSWORD, "P12Plugin end p12_open_file");
  strcpy(tried.text, given);

  if (tried.text[0]) {
    if (!PasswordOpens(p12.get(), tried.text)) return TraceEnd(P12_WRONG_PASSWORD, "P12Plugin end p12_open_file");
  } else {
    for (bool retry = false;; retry = true) {
      // A dialog that could be answered but returned false counts as a wrong password; without a
      // display the caller learns that nothing could be asked.
      if (!AskP12Password(retry, tried.text, sizeof tried.text))
        return TraceEnd(platform::DialogsCanBeAnswered() ? P12_WRONG_PASSWORD : P12_NO_DISPLAY,
                        "P12Plugin end p12_open_file");
      if (PasswordOpens(p12.get(), tried.text)) break;
      // The wrong attempt is wiped before the dialog fills the buffer again, this time with retry
      // set.
      OPENSSL_cleanse(tried.text, sizeof tried.text);
    }
  }

  if (passwordOut) memcpy(passwordOut, tried.text, sizeof tried.text);
  if (hadHeader) *hadHeader = withHeader;
  *structure = p12.release();
  return TraceEnd(P12_OK, "P12Plugin end p12_open_file");
}

int SaveFile(const char* oldPassword, const char* newPassword, const char* file, PKCS12* structure, int withHeader,
             P12Digest* digest) {
  if (!file || !*file) return TraceEnd(P12_NO_FILE, "P12Plugin end p12_save_file");
  ModuleLog(3, 0, "P12Plugin start p12_save_file");
  ModuleLog(3, 0, "P12Plugin start p12_save_file filename=%s", file);

  Pkcs12Ptr rebuilt(RebuildPkcs12(structure, oldPassword, newPassword));
  // The new structure must open with the new password and hold what the old one held before
  // it may replace the file.
  if (!rebuilt || !PasswordOpens(rebuilt.get(), newPassword) ||
      !SameShape(structure, oldPassword, rebuilt.get(), newPassword)) {
    ERR_clear_error();
    return TraceEnd(P12_WRONG_PASSWORD, "P12Plugin end p12_save_file");
  }
  unsigned char* der = nullptr;
  int length = i2d_PKCS12(rebuilt.get(), &der);
  if (length <= 0) return TraceEnd(P12_CANNOT_OPEN, "P12Plugin end p12_save_file");
  int rc = WriteP12File(file, der, static_cast<size_t>(length), withHeader ? newPassword : nullptr, digest);
  OPENSSL_free(der);
  return TraceEnd(rc, "P12Plugin end p12_save_file");
}
