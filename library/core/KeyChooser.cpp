/*
 * Picks one certificate of a PSE engine session for a requested key usage, asking the user only
 * when it must. SelectUserKey lists the session's certificates through the engine host and keeps
 * those that Fits accepts. It then picks one without asking when exactly one fits, when the
 * remembered choice is in range, or when silent. Otherwise it shows the list built by ListText and
 * KeyListLine through SelectFromList and remembers the line chosen. When nothing fits,
 * NoFittingKey chooses the error code.
 */
#include "library/core/KeyChooser.h"

#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <iterator>

#include "engines/common/Asn1Time.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/SupportChoiceDialog.h"

namespace {

const int NO_FITTING_KEY = 11108;
const int NO_CERTIFICATE = 11109;
const uint32_t SIGNING_USAGES = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;

struct UsageWord {
  uint32_t bit;
  const char* word;
};

const UsageWord KEY_USAGE_WORDS[] = {
    {KU_DIGITAL_SIGNATURE, ",Firma Digitale"},
    {KU_NON_REPUDIATION, ",Firma Qualificata"},
    {KU_KEY_ENCIPHERMENT, ",Cifra"},
};

const UsageWord EXTENDED_USAGE_WORDS[] = {
    {XKU_SSL_SERVER, ",SSL Server"}, {XKU_SSL_CLIENT, ",SSL Client"},   {XKU_SMIME, ",Posta Elettronica"},
    {XKU_CODE_SIGN, ",Firma Codice"}, {XKU_SGC, ",SGC"},                {XKU_OCSP_SIGN, ",Firma OCSP"},
    {XKU_TIMESTAMP, ",Firma Timestamp"}, {XKU_DVCS, ",DVCS"},
};

// A certificate without the extension puts no restriction on its key: every usage. OpenSSL
// answers the same, but only once the extensions have been cached, so it is said here.
uint32_t KeyUsageBits(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) ? X509_get_key_usage(cert) : UINT32_MAX;
}

uint32_t ExtendedUsageBits(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) ? X509_get_extended_key_usage(cert) : 0;
}

// Each matched word brings its own leading comma, so digital signature plus key encipherment gives
// ",Firma Digitale,Cifra"; no match gives an empty text.
std::string Words(const UsageWord* words, size_t count, uint32_t bits) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    if (bits & words[i].bit) text += words[i].word;
  return text;
}

// Unless both issuer and serial are given, every certificate counts as named.
bool IsNamed(X509* cert, const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  if (issuer && serial)
    return X509_NAME_cmp(X509_get_issuer_name(cert), issuer) == 0 &&
           ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), serial) == 0;
  return true;
}

bool Fits(X509* cert, int keyUsage, const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  // A negative usage accepts every certificate without the issuer and serial check. A certificate
  // lacking the key usage extension passes any usage asked for, since KeyUsageBits then gives all
  // bits.
  if (keyUsage < 0) return true;
  return (KeyUsageBits(cert) & static_cast<uint32_t>(keyUsage)) && IsNamed(cert, issuer, serial);
}

// No key fits: a session without any key (a token that holds none) and a signature asked of keys
// whose certificates all forbid it are told apart from a session without the key asked for.
int NoFittingKey(STACK_OF(X509)* certs, int keyUsage, const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  // KEY_USAGE_FORBIDS_SIGNING is returned only when a signing usage was asked and some certificate
  // matches the issuer and serial (or none were given), so that certificate failed on its usage
  // bits alone.
  if (sk_X509_num(certs) <= 0) return NO_CERTIFICATE;
  if (keyUsage < 0 || keyUsage == KEY_USAGE_ANY || !(static_cast<uint32_t>(keyUsage) & SIGNING_USAGES))
    return NO_FITTING_KEY;
  for (int i = 0; i < sk_X509_num(certs); ++i)
    if (IsNamed(sk_X509_value(certs, i), issuer, serial)) return KEY_USAGE_FORBIDS_SIGNING;
  return NO_FITTING_KEY;
}

std::string ListText(STACK_OF(X509)* certs) {
  // One instant is taken for all lines, and positions count from 1.
  const int64_t now = time(nullptr);
  std::string items;
  for (int i = 0; i < sk_X509_num(certs); ++i) items += KeyListLine(sk_X509_value(certs, i), i + 1, now) + ";";
  return items;
}

}  // namespace

bool CertificateExpiresSoon(const X509* cert, int64_t now) {
  // A certificate already expired also counts as expiring soon.
  return Asn1TimeToTime(X509_get0_notAfter(cert)) < now + CERT_EXPIRY_WINDOW;
}

std::string KeyListLine(X509* cert, int position, int64_t now) {
  std::string extended = Words(EXTENDED_USAGE_WORDS, std::size(EXTENDED_USAGE_WORDS), ExtendedUsageBits(cert));
  // The +1 below drops the first comma, which is why the fallback text keeps one too.
  if (extended.empty()) extended = ",Uso non specificato";
  char line[256];
  snprintf(line, sizeof line, "%sChiave n.%d tipo:%s  utilizzo:%s", CertificateExpiresSoon(cert, now) ? "(In Scadenza)" : "",
           position, Words(KEY_USAGE_WORDS, std::size(KEY_USAGE_WORDS), KeyUsageBits(cert)).c_str(),
           extended.c_str() + 1);
  return line;
}

int SelectUserKey(HWND owner, const char* engineName, int session, int keyUsage, X509_NAME* issuer,
                  ASN1_INTEGER* serial, X509** out, STACK_OF(X509)** chain, int silent) {
  // Answers 1 before enumerating when no enabled PSE engine of that name is loaded.
  if (!FindEngine(engineName, ENGINE_CAT_PSE, 0)) return 1;
  STACK_OF(X509)* certs = nullptr;
  STACK_OF(X509)* further = nullptr;
  int result = EnginePseEnumCertificates(engineName, session, &certs, &further);
  if (result != 0) {
    WriteLog(LOG_LEVEL_ERROR, result, "Elenco certificati del supporto non disponibile");
    return result;
  }
  // The certificates stay the engine's: the filtered list only points at them.
  STACK_OF(X509)* fitting = sk_X509_new_null();
  if (!fitting) return 1;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* cert = sk_X509_value(certs, i);
    if (Fits(cert, keyUsage, issuer, serial)) sk_X509_push(fitting, cert);
  }
  const int n = sk_X509_num(fitting);
  // This is a reference, so choosing a line in the list writes back to the shared choice that
  // login and logout reset to -1.
  int& remembered = RememberedKeyChoice();
  // The cases go in order. For example, with n = 3 and a remembered 1, the second fitting
  // certificate is taken with no dialog; with -1 and silent, the first is taken. With no out and
  // silent, nothing is shown and the result stays 0.
  if (n == 0) {
    result = NoFittingKey(certs, keyUsage, issuer, serial);
  } else if (out && n == 1) {
    *out = sk_X509_value(fitting, 0);
  } else if (out && remembered >= 0 && remembered < n) {
    *out = sk_X509_value(fitting, remembered);
  } else if (out && silent) {
    *out = sk_X509_value(fitting, 0);
  } else if (!silent) {
    const std::string items = ListText(fitting);
    if (out) {
      // Any answer outside 0 to n-1 gives 1 and leaves the remembered choice unchanged.
      int line = SelectFromList(owner, "Seleziona la chiave", "Seleziona la chiave da utilizzare\nDoppio Click per dettagli",
                                items.c_str(), SELECT_LIST_CERTIFICATES, fitting);
      if (line >= 0 && line < n) {
        *out = sk_X509_value(fitting, line);
        remembered = line;
      } else {
        result = 1;
      }
    } else {
      // Without out the dialog only shows the list, and the result stays 0.
      SelectFromList(owner, "Elenco Certificati Utente", "Doppio Click per dettagli", items.c_str(),
                     SELECT_LIST_CERTIFICATES, fitting);
    }
  }
  // The further certificates go to the caller only on success, and only when both out and chain
  // were given.
  if (result == 0 && out && chain) *chain = further;
  // Only the filtered stack is freed; the certificates it pointed at stay with the engine.
  sk_X509_free(fitting);
  return result;
}
