// How Updatra's rows, log and lines show an address: never its user, password or query, and one
// that does not parse in Updatra's own words.
#pragma once
#include <string>
#include <string_view>

#include "platform/AddressForDisplay.h"

namespace updatra {

inline std::string ShownAddress(std::string_view address) {
  return platform::AddressForDisplay(address, "address not valid");
}

}  // namespace updatra
