/*
 * Turns a server, a search base and the user's filter term into an LDAP search URL, then runs that
 * search anonymously and turns each returned entry into a Contact. BuildDirectoryUrl checks the
 * server with IsServer, makes the term one escaped item through FilterItem, ANDs it with a filter
 * that requires a certificate, and percent-encodes the base and the filter. SearchDirectory parses
 * that URL back, connects, and reads the answers one message at a time, with ReadEntry and
 * AddValue filling each entry, until the entry count, the byte total or the deadline stops it.
 * SearchSystemDirectory builds a URL of the same shape from the client library's configured URI
 * and base.
 */
#include "engines/addressbook/DirectorySearch.h"

#include <ldap.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engines/common/ModuleLog.h"
#include "platform/AddressForDisplay.h"

namespace pab {
namespace {

// Every search ANDs this in, so only entries holding a certificate, stored with or without the
// ";binary" option, come back.
constexpr const char* CERTIFICATE_FILTER = "(|(UserCertificate;binary=*)(UserCertificate=*))";
// SearchSystemDirectory falls back to this when the client library has no URI set.
constexpr const char* DEFAULT_SYSTEM_URI = "ldap://localhost";

// Only spaces and tabs are trimmed, and an all-blank text gives empty: " a b\t" gives "a b".
std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The cast to unsigned char keeps bytes above 127 from reaching the ctype functions as negative
// values.
bool IsAlpha(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

// A descriptor ("mail") or a numeric OID ("2.5.4.3"), with options (";binary").
bool IsAttributeDescription(const std::string& text) {
  // Without a ';', semicolon is npos, so the type is the whole text and the option loop below
  // never runs.
  size_t semicolon = text.find(';');
  std::string type = text.substr(0, semicolon);
  if (type.empty()) return false;
  bool valid;
  // A type starting with a letter is a descriptor of key characters only; any other type must be a
  // numeric OID.
  if (IsAlpha(type[0])) {
    valid = std::all_of(type.begin(), type.end(), IsKeyChar);
  } else {
    valid = IsDigit(type.back());
    for (size_t i = 0; i < type.size() && valid; ++i)
      valid = IsDigit(type[i]) || (type[i] == '.' && i > 0 && type[i - 1] != '.');
  }
  // Each ";"-separated option must be non-empty key characters, so "mail;" and "mail;;x" fail.
  for (size_t at = semicolon; valid && at != std::string::npos;) {
    size_t next = text.find(';', at + 1);
    std::string option = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    valid = !option.empty() && std::all_of(option.begin(), option.end(), IsKeyChar);
    at = next;
  }
  return valid;
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool IsServer(const std::string& server) {
  std::string host = server;
  std::string port;
  // In the bracketed form, only hex digits, ':' and '.' may appear inside the brackets, and after
  // them only nothing or ":port".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string inner = host.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    // For "[::1]:" the port is empty and would pass the port check below, so it is rejected here.
    if (rest == ":") return false;
    host = inner;
  } else {
    // The first colon splits off the port, so an unbracketed "::1" leaves an empty host and fails.
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host.erase(colon);
      if (port.empty()) return false;
    }
    if (host.empty() ||
        !std::all_of(host.begin(), host.end(), [](char c) { return IsKeyChar(c) || c == '.' || c == '_'; }))
      return false;
  }
  // A port has at most five digits and lies in 1..65535: "0" and "70000" both fail.
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return false;
    int number = atoi(port.c_str());
    if (number < 1 || number > 65535) return false;
  }
  return true;
}

// The distinguished name and the filter inside a URL: everything but a few harmless characters
// percent-encoded, "?" above all, which would end the part.
std::string PercentEncoded(const std::string& text) {
  // Each byte other than a letter, a digit or one of these is written as %XX, so a space gives
  // "%20" and '?' gives "%3F".
  static const std::string KEEP = "-._~=,()*&|!;:+'$@";
  std::string encoded;
  for (char c : text) {
    if (IsAlpha(c) || IsDigit(c) || KEEP.find(c) != std::string::npos) {
      encoded.push_back(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  return encoded;
}

// Drops the options and lowercases the type, so "userCertificate;binary" and "UserCertificate"
// both become "usercertificate" for AddValue.
std::string LowerBaseType(const char* attribute) {
  std::string type = attribute;
  type.erase(std::min(type.find(';'), type.size()));
  for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return type;
}

// Only these attributes reach the contact, and the rest are dropped. The first cn, sn and
// givenName value wins. name[0] holds the surname and name[1] the given name, and the vector grows
// to two slots without ever shrinking. Mail and certificate values go in once each, and a repeated
// value is skipped.
void AddValue(DirectoryEntry* entry, const std::string& type, const std::string& value) {
  Contact& contact = entry->contact;
  if (type == "cn" || type == "commonname") {
    if (contact.displayName.empty()) contact.displayName = value;
  } else if (type == "sn" || type == "surname") {
    contact.name.resize(std::max<size_t>(contact.name.size(), 2));
    if (contact.name[0].empty()) contact.name[0] = value;
  } else if (type == "givenname" || type == "gn") {
    contact.name.resize(std::max<size_t>(contact.name.size(), 2));
    if (contact.name[1].empty()) contact.name[1] = value;
  } else if (type == "mail" || type == "rfc822mailbox") {
    if (std::find(contact.emails.begin(), contact.emails.end(), value) == contact.emails.end())
      contact.emails.push_back(value);
  } else if (type == "usercertificate") {
    // A certificate value is kept only if IsCertificateDer accepts it.
    if (IsCertificateDer(value) &&
        std::find(contact.certificates.begin(), contact.certificates.end(), value) == contact.certificates.end())
      contact.certificates.push_back(value);
  }
}

// *bytes grows by the entry's name and the names and values of its attributes.
DirectoryEntry ReadEntry(LDAP* ld, LDAPMessage* message, size_t* bytes) {
  DirectoryEntry entry;
  // The dn stays empty when ldap_get_dn gives nothing.
  if (char* dn = ldap_get_dn(ld, message)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  *bytes += entry.dn.size();
  BerElement* ber = nullptr;
  // Each attribute name and value array is freed inside the loop; the BerElement is freed once
  // after it.
  for (char* attribute = ldap_first_attribute(ld, message, &ber); attribute;
       attribute = ldap_next_attribute(ld, message, ber)) {
    std::string type = LowerBaseType(attribute);
    *bytes += strlen(attribute);
    // Values are read with their explicit length, so binary certificates containing zero bytes
    // come through whole.
    if (berval** values = ldap_get_values_len(ld, message, attribute)) {
      for (berval** v = values; *v; ++v) {
        *bytes += (*v)->bv_len;
        AddValue(&entry, type, std::string((*v)->bv_val, (*v)->bv_len));
      }
      ldap_value_free_len(values);
    }
    ldap_memfree(attribute);
  }
  if (ber) ber_free(ber, 0);
  // An entry with no cn shows its first mail address as its name.
  if (entry.contact.displayName.empty() && !entry.contact.emails.empty())
    entry.contact.displayName = entry.contact.emails.front();
  return entry;
}

// The scheme and server part of a URL: what the connection is opened to.
std::string ServerPart(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t slash = url.find('/', scheme + 3);
  return url.substr(0, slash);
}

std::string OptionText(int option) {
  char* value = nullptr;
  // Asking with a null handle reads the library's global defaults. The result is empty when the
  // option is unset or cannot be read.
  if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || !value) return {};
  std::string text = value;
  ldap_memfree(value);
  return text;
}

}  // namespace

// '*', '(', ')', '\' and NUL become a backslash and two hex digits: "a(b*" gives "a\28b\2a", or
// "a\28b*" with keepWildcards.
std::string EscapeFilterValue(std::string_view value, bool keepWildcards) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      case '*':
        escaped += keepWildcards ? "*" : "\\2a";
        break;
      case '(':
        escaped += "\\28";
        break;
      case ')':
        escaped += "\\29";
        break;
      case '\\':
        escaped += "\\5c";
        break;
      case '\0':
        escaped += "\\00";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

bool FilterItem(const std::string& term, std::string* item) {
  std::string text = Trimmed(term);
  // Only one pair of outer parentheses is stripped: "(mail=x@y)" becomes "mail=x@y".
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = Trimmed(text.substr(1, text.size() - 2));
  size_t equals = text.find('=');
  // Text without '=' is a name fragment: "Rossi" gives "cn=*Rossi*", with any '*' the user typed
  // escaped. Empty text is rejected.
  if (equals == std::string::npos) {
    if (text.empty()) return false;
    *item = "cn=*" + EscapeFilterValue(text, false) + "*";
    return true;
  }
  std::string op = "=";
  size_t attributeEnd = equals;
  // The character before the first '=' may turn the operator into "~=", ">=" or "<=": "cn>=M"
  // gives attribute "cn" and op ">=".
  if (equals > 0 && (text[equals - 1] == '~' || text[equals - 1] == '>' || text[equals - 1] == '<')) {
    op = text.substr(equals - 1, 2);
    attributeEnd = equals - 1;
  }
  std::string attribute = Trimmed(text.substr(0, attributeEnd));
  if (!IsAttributeDescription(attribute)) return false;
  // The value is everything after the first '='. It may contain further '=' and keeps any blanks
  // right after it.
  std::string value = text.substr(equals + 1);
  // A wildcard belongs to equality and substrings; the other matches take it literally.
  *item = attribute + op + EscapeFilterValue(value, op == "=");
  return true;
}

bool BuildDirectoryUrl(const std::string& server, const std::string& searchBase, const std::string& filterTerm,
                       std::string* url, std::string* why, const std::string& administratorFilter) {
  std::string host = Trimmed(server);
  if (host.empty()) {
    *why = "Indicare il server LDAP.";
    return false;
  }
  if (!IsServer(host)) {
    *why = "Server LDAP non valido: indicare un nome o un indirizzo, eventualmente seguito da \":\" e dalla porta.";
    return false;
  }
  std::string item;
  // The administrator's filter skips FilterItem only when the term equals it exactly. A blank
  // administrator filter never counts, so an empty term still goes to FilterItem, which rejects
  // it.
  bool administrators = !Trimmed(administratorFilter).empty() && filterTerm == administratorFilter;
  if (administrators) {
    item = administratorFilter;
  } else if (!FilterItem(filterTerm, &item)) {
    *why = "Filtro non valido: indicare un attributo e un valore, per esempio cn=Rossi*.";
    return false;
  }
  // Item "cn=*Rossi*" gives "(&(cn=*Rossi*)" followed by the certificate filter and ")".
  std::string filter = "(&(" + item + ")" + CERTIFICATE_FILTER + ")";
  *url = "ldap://" + host + "/" + PercentEncoded(Trimmed(searchBase)) + "?*?sub?" + PercentEncoded(filter);
  return true;
}

DirectoryAnswer SearchDirectory(const std::string& url) {
  DirectoryAnswer answer;
  LDAPURLDesc* description = nullptr;
  // The URL gives the base, scope, filter and attributes, but the connection is opened to its
  // scheme-and-server part only.
  if (ldap_url_parse(url.c_str(), &description) != LDAP_URL_SUCCESS || !description) {
    answer.error = "URL di ricerca non valido";
    return answer;
  }
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, ServerPart(url).c_str());
  if (rc != LDAP_SUCCESS) {
    answer.error = ldap_err2string(rc);
    ldap_free_urldesc(description);
    return answer;
  }
  int version = LDAP_VERSION3;
  // Referrals are turned off, so the search stays on the one server that was named.
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // The network timeout bounds connecting; limit also goes to ldap_search_ext as the search's own
  // time limit.
  timeval network{DIRECTORY_NETWORK_TIMEOUT_SECONDS, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
  timeval limit{DIRECTORY_SEARCH_TIMEOUT_SECONDS, 0};
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  Sockbuf* connection = nullptr;
  // Caps a single incoming message at DIRECTORY_MESSAGE_MAX (16 MiB) in the socket buffer, so one
  // oversized answer fails the read instead of being taken in.
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &connection) == LDAP_OPT_SUCCESS && connection) {
    ber_len_t most = DIRECTORY_MESSAGE_MAX;
    ber_sockbuf_ctrl(connection, LBER_SB_OPT_SET_MAX_INCOMING, &most);
  }

  // The answers are taken one at a time as they arrive, so that the limits hold on this side: a
  // directory may ignore the size limit it was asked for and go on sending.
  int id = 0;
  // A URL without a base or a filter searches from the empty base with "(objectClass=*)".
  // DIRECTORY_SIZE_LIMIT (500) is asked of the server.
  rc = ldap_search_ext(ld, description->lud_dn ? description->lud_dn : "", description->lud_scope,
                       description->lud_filter ? description->lud_filter : "(objectClass=*)", description->lud_attrs, 0,
                       nullptr, nullptr, &limit, DIRECTORY_SIZE_LIMIT, &id);
  // One deadline covers the whole loop, and each wait gets only what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DIRECTORY_SEARCH_TIMEOUT_SECONDS);
  size_t bytes = 0;
  bool tooLarge = false;
  bool done = rc != LDAP_SUCCESS;
  while (!done) {
    // The time left is split into seconds and microseconds, so 2.5 s left gives {2, 500000}. Once
    // nothing is left, ldap_result is not called, type stays 0 and the loop ends in LDAP_TIMEOUT.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    timeval wait{static_cast<time_t>(std::max<int64_t>(left.count(), 0) / 1000000),
                 static_cast<suseconds_t>(std::max<int64_t>(left.count(), 0) % 1000000)};
    LDAPMessage* message = nullptr;
    // Clearing errno first means readError reflects only this ldap_result call.
    errno = 0;
    const int type = left.count() > 0 ? ldap_result(ld, id, LDAP_MSG_ONE, &wait, &message) : 0;
    const int readError = errno;
    if (type == 0) {
      rc = LDAP_TIMEOUT;
      done = true;
    } else if (type < 0) {
      // On a failed read, rc takes the handle's result code; a code of success becomes
      // LDAP_SERVER_DOWN so the read still counts as a failure.
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
      if (rc == LDAP_SUCCESS) rc = LDAP_SERVER_DOWN;
      // The directory library drops the connection on an answer that declares more than
      // DIRECTORY_MESSAGE_MAX as if the server had gone; its read left the reason.
      tooLarge = rc == LDAP_SERVER_DOWN && readError == ERANGE;
      done = true;
    } else if (type == LDAP_RES_SEARCH_ENTRY) {
      // An entry that arrives when 500 are already kept is not read. The cut is reported only if
      // the directory really sends a 501st.
      if (answer.entries.size() == DIRECTORY_SIZE_LIMIT) {
        answer.cut = DirectoryCut::AtEntryLimit;
      } else {
        DirectoryEntry entry = ReadEntry(ld, message, &bytes);
        // bytes counts the dn, attribute names and value lengths. The entry that takes the total
        // past 32 MiB is dropped, not kept.
        if (bytes > DIRECTORY_ANSWERS_MAX_BYTES) answer.cut = DirectoryCut::AtByteLimit;
        else answer.entries.push_back(std::move(entry));
      }
      done = answer.cut != DirectoryCut::None;
    } else if (type == LDAP_RES_SEARCH_RESULT) {
      // The final result's code becomes rc, and a result that cannot be decoded becomes
      // LDAP_DECODING_ERROR.
      if (ldap_parse_result(ld, message, &rc, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
        rc = LDAP_DECODING_ERROR;
      done = true;
    }
    // Each message is freed here. Message types not handled above are skipped, and the loop goes
    // on.
    if (message) ldap_msgfree(message);
  }
  // A search given up here is given up on the directory's side too.
  if (answer.cut != DirectoryCut::None || rc == LDAP_TIMEOUT) ldap_abandon_ext(ld, id, nullptr, nullptr);
  // A stop made on this side counts as success with the entries kept.
  if (answer.cut != DirectoryCut::None) rc = LDAP_SUCCESS;
  // The server's own limit codes also count as success with what arrived, marked ByDirectory. Any
  // other code clears the entries and reports the library's text plus the server's diagnostic.
  answer.ok = rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_TIMELIMIT_EXCEEDED ||
              rc == LDAP_ADMINLIMIT_EXCEEDED;
  if (answer.ok && rc != LDAP_SUCCESS) answer.cut = DirectoryCut::ByDirectory;
  if (!answer.ok) {
    answer.entries.clear();
    answer.error = ldap_err2string(rc);
    char* diagnostic = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS && diagnostic) {
      if (*diagnostic) answer.error += std::string(" (") + diagnostic + ")";
      ldap_memfree(diagnostic);
    }
    // When the read failed with ERANGE, this text replaces the generic server-down one; ">> 20"
    // gives the limit in MiB, 16.
    if (tooLarge)
      answer.error = "risposta della directory oltre il limite di " + std::to_string(DIRECTORY_MESSAGE_MAX >> 20) + " MiB";
  }
  // Success is logged at level 3 and failure at level 1, with the URL shown through
  // AddressForDisplay.
  ModuleLog(answer.ok ? 3 : 1, answer.ok ? 0 : rc, "Ricerca LDAP %s: %s, %zu voci%s%s",
            platform::AddressForDisplay(url).c_str(),
            answer.ok ? "eseguita" : answer.error.c_str(), answer.entries.size(),
            answer.cut == DirectoryCut::None ? "" : "; ", IncompleteText(answer.cut).c_str());
  // The handle is unbound and the URL description freed on every path that reached a connection.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  ldap_free_urldesc(description);
  return answer;
}

std::string IncompleteText(DirectoryCut cut) {
  switch (cut) {
    case DirectoryCut::None: return {};
    case DirectoryCut::ByDirectory: return "elenco incompleto: restringere la ricerca";
    case DirectoryCut::AtEntryLimit:
      return "elenco incompleto: la ricerca si ferma alle prime " + std::to_string(DIRECTORY_SIZE_LIMIT) +
             " voci; restringere la ricerca";
    case DirectoryCut::AtByteLimit:
      return "elenco incompleto: la ricerca si ferma a " + std::to_string(DIRECTORY_ANSWERS_MAX_BYTES >> 20) +
             " MiB di dati ricevuti; restringere la ricerca";
  }
  return {};
}

DirectoryAnswer SearchSystemDirectory(const std::string& name, std::string* url) {
  std::string uri = OptionText(LDAP_OPT_URI);
  uri = uri.substr(0, uri.find_first_of(" ,"));
  if (uri.empty()) uri = DEFAULT_SYSTEM_URI;
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  // The name is escaped with '*' taken literally, then looked for as a substring of cn or of mail.
  std::string value = EscapeFilterValue(Trimmed(name), false);
  std::string filter = "(&(|(cn=*" + value + "*)(mail=*" + value + "*))" + CERTIFICATE_FILTER + ")";
  *url = uri + "/" + PercentEncoded(OptionText(LDAP_OPT_DEFBASE)) + "?*?sub?" + PercentEncoded(filter);
  return SearchDirectory(*url);
}

}  // namespace pab
