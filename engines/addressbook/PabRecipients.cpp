/*
 * Turns contacts of a VCardBook into the recipient list the host receives. FindRecipientsByName
 * matches each name against display names and e-mail addresses, and keeps each matched contact's
 * certificates that EncryptionCertificates accepts (key encipherment allowed, not over the list
 * limit). RecipientText hex-encodes the certificates it is given, and HandOverRecipientList copies
 * that text into a buffer from the host's allocator.
 */
#include "engines/addressbook/PabRecipients.h"

#include <openssl/x509v3.h>

#include <QString>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engines/common/HexCodec.h"
#include "engines/common/ModuleLog.h"
#include "engines/frame/EngineFrame.h"
#include "library/core/RecipientList.h"

namespace pab {
namespace {

// Blanks are spaces, tabs, CR and LF; text made only of them gives an empty string, which the
// caller skips as no name.
std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Both sides are compared as QString, so letters outside ASCII are also matched without regard to
// case.
bool SameText(const std::string& a, const std::string& b) {
  return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
             .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) == 0;
}

bool Designates(const Contact& contact, const std::string& name) {
  if (SameText(ContactDisplayName(contact), name)) return true;
  return std::any_of(contact.emails.begin(), contact.emails.end(),
                     [&](const std::string& email) { return SameText(email, name); });
}

}  // namespace

// A certificate with no key-usage extension is refused, and so is one that fails to parse; only
// the bytes d2i_X509 reads are looked at.
bool AllowsKeyEncipherment(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return false;
  bool allows = (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) && (X509_get_key_usage(cert) & KU_KEY_ENCIPHERMENT);
  X509_free(cert);
  return allows;
}

std::vector<std::string> EncryptionCertificates(const Contact& contact) {
  std::vector<std::string> chosen;
  for (const std::string& der : contact.certificates) {
    // Key usage is checked first, so an oversized certificate that cannot encipher is skipped
    // without a log line.
    if (!AllowsKeyEncipherment(der)) continue;
    if (der.size() > RECIPIENT_CERT_MAX_BYTES) {
      ModuleLog(1, 0, "Certificato di %zu byte del contatto %s oltre il limite di %d: escluso dai destinatari",
                der.size(), ContactDisplayName(contact).c_str(), RECIPIENT_CERT_MAX_BYTES);
      continue;
    }
    chosen.push_back(der);
  }
  return chosen;
}

std::string RecipientText(const std::vector<std::string>& certificates) {
  std::string text;
  for (const std::string& der : certificates) {
    size_t at = text.size();
    // Each certificate takes two hex characters per byte plus one for its ";": a 300-byte DER adds
    // 601 characters.
    text.resize(at + 2 * der.size() + 1);
    BinToHex(text.data() + at, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    text.back() = ';';
  }
  return text;
}

bool HandOverRecipientList(const std::string& text, char** list, int* length) {
  if (text.empty()) {
    *list = nullptr;
    *length = 0;
    return true;
  }
  // The count includes the closing zero: the text "AB;" gives a buffer and *length of 4.
  int size = static_cast<int>(text.size() + 1);
  void* buffer = nullptr;
  EngineData* engine = engine_frame::Engine();
  if (engine && engine->Malloc)
    engine->Malloc(&buffer, size);
  else
    buffer = malloc(static_cast<size_t>(size));
  // A failed allocation from either allocator leaves *list and *length as they were.
  if (!buffer) return false;
  memcpy(buffer, text.c_str(), static_cast<size_t>(size));
  *list = static_cast<char*>(buffer);
  *length = size;
  return true;
}

FoundRecipients FindRecipientsByName(const VCardBook& book, const char* names) {
  FoundRecipients found;
  // Each contact's certificates are looked at (and one left out logged) once, however many names
  // of the list designate it.
  std::vector<std::optional<std::vector<std::string>>> certificates(book.contacts.size());
  std::string all = names ? names : "";
  // The bound "<=" lets the piece after the last ";" be read; empty pieces, as in "a;;b;", are
  // skipped.
  for (size_t at = 0; at <= all.size();) {
    size_t semicolon = all.find(';', at);
    if (semicolon == std::string::npos) semicolon = all.size();
    std::string name = Trimmed(all.substr(at, semicolon - at));
    at = semicolon + 1;
    if (name.empty()) continue;
    bool any = false;
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      if (!Designates(book.contacts[i], name)) continue;
      // The optional is empty until the contact's first match, so the filter and its log run once
      // per contact.
      if (!certificates[i]) certificates[i] = EncryptionCertificates(book.contacts[i]);
      for (const std::string& der : *certificates[i]) {
        any = true;
        // Equal DER bytes found through two names or two contacts appear only once, at their first
        // place.
        if (std::find(found.certificates.begin(), found.certificates.end(), der) == found.certificates.end())
          found.certificates.push_back(der);
      }
    }
    // A name that matches only contacts without a usable certificate is still reported as missing.
    if (!any) found.missing.push_back(name);
  }
  return found;
}

}  // namespace pab
