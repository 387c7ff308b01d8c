// Finding correspondents and their certificates in an LDAP directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engines/addressbook/VCardStore.h"

namespace pab {

// Answers kept from one search at the most: asked of the directory, and held to here whatever
// the directory sends.
inline constexpr int DIRECTORY_SIZE_LIMIT = 500;
inline constexpr int DIRECTORY_NETWORK_TIMEOUT_SECONDS = 10;
inline constexpr int DIRECTORY_SEARCH_TIMEOUT_SECONDS = 30;
// Bytes one answer of the directory (one entry) may take.
inline constexpr int DIRECTORY_MESSAGE_MAX = 16 * 1024 * 1024;
// Bytes of names and values that the answers of one search may bring together: the search stops
// there as it stops at DIRECTORY_SIZE_LIMIT answers.
inline constexpr size_t DIRECTORY_ANSWERS_MAX_BYTES = 32 * 1024 * 1024;

// A filter assertion value with the characters that would change the filter's structure
// escaped as RFC 4515 asks; "*" stays a wildcard when keepWildcards.
std::string EscapeFilterValue(std::string_view value, bool keepWildcards);

// The user's filter term as one filter item, its value escaped: "attribute<op>value" with op
// "=", "~=", ">=" or "<="; a text without an operator looks for that text within names
// ("cn=*text*"). False when the attribute is no attribute description.
bool FilterItem(const std::string& term, std::string* item);

// The search URL
//   ldap://<server>/<search base>?*?sub?(&(<filter item>)(|(UserCertificate;binary=*)(UserCertificate=*)))
// with the base and the filter percent-encoded. The filter term left as the administrator's
// setting gives it goes in as it stands (the administrator may write any filter); a term the
// user typed becomes one escaped item (FilterItem). False with *why (for the user) when the
// server is not "host[:port]" or the filter term cannot be used.
bool BuildDirectoryUrl(const std::string& server, const std::string& searchBase, const std::string& filterTerm,
                       std::string* url, std::string* why, const std::string& administratorFilter = {});

struct DirectoryEntry {
  std::string dn;
  Contact contact;  // display name, name, e-mail addresses and certificates; no UID yet
};

// Why the answers of a search are not all there: the directory said it had more, or the search
// stopped at DIRECTORY_SIZE_LIMIT answers or at DIRECTORY_ANSWERS_MAX_BYTES.
enum class DirectoryCut { None, ByDirectory, AtEntryLimit, AtByteLimit };

struct DirectoryAnswer {
  bool ok = false;
  std::string error;  // the directory library's own text when not ok
  DirectoryCut cut = DirectoryCut::None;
  std::vector<DirectoryEntry> entries;
};

// What the user is told of an incomplete list of answers; empty when the list is whole.
std::string IncompleteText(DirectoryCut cut);

// Runs the search a URL of BuildDirectoryUrl's form describes, anonymously.
DirectoryAnswer SearchDirectory(const std::string& url);

// Looks for people whose name or e-mail address holds name in the directory this machine's
// LDAP client is set up for (ldap.conf, LDAPURI and LDAPBASE); *url receives the URL used.
DirectoryAnswer SearchSystemDirectory(const std::string& name, std::string* url);

}  // namespace pab
