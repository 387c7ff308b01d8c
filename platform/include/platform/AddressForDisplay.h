// An address as messages, logs and windows show it. An address may carry what opens the server
// (a user name and password before the host, a key in its query): it is used, never shown.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// What an address that does not parse is shown as, in the engines' language; a program whose
// messages are in another language passes its own words.
inline constexpr std::string_view ADDRESS_NOT_VALID = "indirizzo non valido";

// "scheme://authority/path" without the user information of its authority and without its query
// and fragment: nothing before the last "@" that precedes the query is ever shown. Text without
// "://", without "@", that does not begin with a scheme (a name and ":") is a path, shown as it
// is. Anything else does not parse (a blank before the scheme, "http:/" with one slash, a blank
// or a bad port in the authority, an "@" past the authority as a password with a "/" puts it, an
// "@" in text without a scheme): it is shown as notValid, followed by its scheme when it begins
// with one ("indirizzo non valido (http:...)"), and nothing after that.
std::string AddressForDisplay(std::string_view address, std::string_view notValid = ADDRESS_NOT_VALID);

// The same for a peer's address, which is never a path: a URL, or the bare "host[:port]" or
// "host+port" of a TCP server, shown as it is. Anything else does not parse.
std::string PeerAddressForDisplay(std::string_view address, std::string_view notValid = ADDRESS_NOT_VALID);

}  // namespace platform
