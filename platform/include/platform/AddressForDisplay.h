// An address as messages, logs and windows show it. An address may carry what opens the server
// (a user name and password before the host, a key in its query): it is used, never shown.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The address without the user information of its authority and without its query and fragment.
// Text that begins with no scheme ("scheme://") is a path, shown as it is.
std::string AddressForDisplay(std::string_view address);

// The same for a peer's address, which the HTTP client reads as http when it names no scheme:
// there the text begins with the authority ("utente:password@host/percorso"), never a path.
std::string PeerAddressForDisplay(std::string_view address);

}  // namespace platform
