#include "platform/AddressForDisplay.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool HasScheme(std::string_view address, size_t scheme) {
  return scheme != std::string_view::npos && scheme != 0 && std::isalpha(static_cast<unsigned char>(address[0])) &&
         std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(scheme), IsSchemeChar);
}

}  // namespace

std::string AddressForDisplay(std::string_view address) {
  const size_t scheme = address.find("://");
  if (!HasScheme(address, scheme)) return std::string(address);
  // The authority ends where the path, the query or the fragment begins; the user information in
  // it ends at its last "@", as a client reads it.
  const size_t start = scheme + 3;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  std::string_view authority = address.substr(start, end - start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path = address.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  std::string shown(address.substr(0, start));
  shown += authority;
  shown += path;
  return shown;
}

std::string PeerAddressForDisplay(std::string_view address) {
  if (HasScheme(address, address.find("://"))) return AddressForDisplay(address);
  static constexpr std::string_view kAssumed = "http://";
  return AddressForDisplay(std::string(kAssumed) + std::string(address)).substr(kAssumed.size());
}

}  // namespace platform
