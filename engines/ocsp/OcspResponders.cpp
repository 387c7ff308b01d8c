/*
 * Gathers the responder URLs of one check into a single ";"-separated string and splits it back
 * into entries. CollectResponders chooses by policy: it takes the setting, the certificate's OCSP
 * URIs, or the setting followed by those URIs. AppendCertificateResponders skips unusable URIs and
 * keeps at most OCSP_MAX_CERT_RESPONDERS of them. SplitResponders yields the non-empty entries to
 * query. ListForLog gives the same list with each entry passed through
 * platform::PeerAddressForDisplay, for tracing.
 */
#include "engines/ocsp/OcspResponders.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "engines/common/ModuleLog.h"
#include "engines/ocsp/OcspCodes.h"
#include "engines/ocsp/OcspSettings.h"
#include "platform/AddressForDisplay.h"

namespace {

constexpr int TRACE_ERROR = 1;
constexpr int TRACE_INFO = 3;

// A URI that could not travel as one entry of the list or as a request line is left out.
bool UsableUri(const ASN1_IA5STRING* uri) {
  const unsigned char* data = ASN1_STRING_get0_data(uri);
  int length = ASN1_STRING_length(uri);
  if (!data || length <= 0) return false;
  for (int i = 0; i < length; ++i)
    if (data[i] <= 0x20 || data[i] == 0x7F) return false;
  return true;
}

}  // namespace

bool AppendCertificateResponders(X509* cert, bool listGiven, std::string* list) {
  std::string text;
  if (listGiven) {
    text = *list;
    if (!text.empty() && text.back() != ';') text += ';';
  }
  // A null cert is handled as a certificate without the extension.
  auto* access = cert ? static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr))
                      : nullptr;
  // An extension that does not decode counts as none.
  ERR_clear_error();
  // With no extension, a given list is written back with its added ";" and true is returned;
  // otherwise false leaves *list as it was.
  if (!access) {
    if (listGiven) *list = text;
    return listGiven;
  }
  int written = 0;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
    const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(access, i);
    // Only entries whose method is OCSP and whose location is a URI are considered.
    if (OBJ_obj2nid(entry->method) != NID_ad_OCSP || entry->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = entry->location->d.uniformResourceIdentifier;
    if (!UsableUri(uri)) continue;
    // The cap is checked only when another usable URI turns up. Exactly 8 usable URIs log nothing;
    // with 9, eight are kept and the message is logged once.
    if (written == OCSP_MAX_CERT_RESPONDERS) {
      ModuleLog(TRACE_ERROR, 0, "Indirizzi OCSP del certificato oltre i primi %d ignorati", OCSP_MAX_CERT_RESPONDERS);
      break;
    }
    text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                static_cast<size_t>(ASN1_STRING_length(uri)));
    text += ';';
    ++written;
  }
  AUTHORITY_INFO_ACCESS_free(access);
  // With no list given and nothing written, *list keeps what the caller passed, which
  // CollectResponders has already cleared, and true is still returned.
  if (listGiven || written > 0) *list = text;
  return true;
}

int CollectResponders(int policy, const std::string& setting, X509* cert, std::string* list) {
  // The list is cleared first, so each path starts from an empty list.
  list->clear();
  bool listGiven = false;
  if (policy == OCSP_POLICY_SETTING || policy == OCSP_POLICY_SETTING_THEN_CERTIFICATE) {
    ModuleLog(TRACE_INFO, 0, "estrae indirizzo dal cert (case 1 o 2)");
    *list = setting;
    listGiven = true;
    // Only the setting-only policy fails on an empty setting; under the combined policy the
    // certificate is still tried.
    if (policy == OCSP_POLICY_SETTING && list->empty()) return OCSP_NO_RESPONDER;
  }
  if (policy == OCSP_POLICY_CERTIFICATE || policy == OCSP_POLICY_SETTING_THEN_CERTIFICATE) {
    ModuleLog(TRACE_INFO, 0, "estrae indirizzo dal cert (case 0 o 2)");
    // This fails only when no list was given and there is no extension, that is, under the
    // certificate-only policy.
    if (!AppendCertificateResponders(cert, listGiven, list)) {
      ModuleLog(TRACE_ERROR, OCSP_CERT_RESPONDERS_UNREADABLE, "CheckTypeVerifica ritorna ERRORE");
      return OCSP_CERT_RESPONDERS_UNREADABLE;
    }
  }
  // A policy matching none of the three falls through here with an empty list and 0.
  return 0;
}

std::vector<std::string> SplitResponders(const std::string& list) {
  std::vector<std::string> entries;
  size_t start = 0;
  // The <= runs a final pass at the end of the list; that pass pushes nothing. "a;;b" gives "a"
  // and "b", and "" gives no entries.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::string ListForLog(const std::string& list) {
  std::string text;
  size_t start = 0;
  // Every ";" is copied, so "a;;b" keeps both separators in the logged form.
  for (;;) {
    size_t end = list.find(';', start);
    // An empty entry is skipped when the list is asked, and stays empty here.
    if (end != start && start < list.size())
      text += platform::PeerAddressForDisplay(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    text += ';';
    start = end + 1;
  }
  return text;
}
