#include "platform/AddressForDisplay.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace platform {
namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The characters of a registered name or an IPv4 address (unreserved, sub-delims, escapes).
bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// The length of the scheme that text begins with ("http" of "http:..."); 0 when it begins with none.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) return 0;
  size_t n = 1;
  while (n < text.size() && IsSchemeChar(text[n])) ++n;
  return n < text.size() && text[n] == ':' ? n : 0;
}

// "host[:port]" of an authority, its user information (up to the last "@", as a client reads it)
// left out; none when there is no host, or the port is no number (an empty one is the default), or,
// when inRange, none from 1 to 65535.
std::optional<std::string_view> HostAndPort(std::string_view authority, bool inRange) {
  if (std::any_of(authority.begin(), authority.end(), [](char c) { return c == ' ' || IsControl(c); }))
    return std::nullopt;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (!std::all_of(authority.begin() + 1, authority.begin() + static_cast<std::ptrdiff_t>(close),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }))
      return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (inRange && !port.empty()) {
    const size_t digits = std::min(port.find_first_not_of('0'), port.size());
    if (digits == port.size() || port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535)
      return std::nullopt;
  }
  return authority;
}

// The last "@" before the query or fragment: what comes before it may be a user's name and
// password, however the rest of the address reads.
size_t LastAt(std::string_view address) {
  return address.substr(0, address.find_first_of("?#")).rfind('@');
}

// "scheme://host[:port]/path" of a URL; none when the text is no URL that parses, or its last "@"
// does not end the user information of its authority (a password with a "/" in it).
std::optional<std::string> ShownUrl(std::string_view address) {
  const size_t scheme = SchemeLength(address);
  if (scheme == 0 || address.substr(scheme, 3) != "://" || std::any_of(address.begin(), address.end(), IsControl))
    return std::nullopt;
  const size_t start = scheme + 3;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  if (const size_t at = LastAt(address); at != std::string_view::npos && at > end) return std::nullopt;
  const std::optional<std::string_view> host = HostAndPort(address.substr(start, end - start), true);
  if (!host) return std::nullopt;
  std::string_view path = address.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  std::string shown(address.substr(0, start));
  shown += *host;
  shown += path;
  return shown;
}

// The words for an address that does not parse, with its scheme when it begins with one.
std::string NotValid(std::string_view address, std::string_view words) {
  const size_t first = std::min(address.find_first_not_of(" \t"), address.size());
  const std::string_view text = address.substr(first);
  const size_t scheme = SchemeLength(text);
  std::string shown(words);
  // Only a scheme followed by a slash: "utente:segreto@host" begins with a user name instead.
  if (scheme > 0 && scheme + 1 < text.size() && text[scheme + 1] == '/')
    shown += " (" + std::string(text.substr(0, scheme)) + ":...)";
  return shown;
}

}  // namespace

std::string AddressForDisplay(std::string_view address, std::string_view notValid) {
  if (std::optional<std::string> shown = ShownUrl(address)) return *shown;
  const size_t first = std::min(address.find_first_not_of(" \t"), address.size());
  // With an "@" it may be a URL written without its scheme or its colon ("//utente:p@host/"):
  // as a path, it would be shown with the password.
  const bool path = address.find("://") == std::string_view::npos && SchemeLength(address.substr(first)) == 0 &&
                    address.find('@') == std::string_view::npos;
  return path ? std::string(address) : NotValid(address, notValid);
}

std::string PeerAddressForDisplay(std::string_view address, std::string_view notValid) {
  if (std::optional<std::string> shown = ShownUrl(address)) return *shown;
  // A host and a port alone: with a path it would be a URL without its scheme, and a TCP server
  // has no user information; no client reads either. Shown whole, a port out of range too, which
  // its client names as such. The port may follow a "+" (the TCP server list's own form): what
  // follows it is no part of the host's name.
  if (address.find_first_of("/?#@") == std::string_view::npos) {
    std::string hostAndPort(address);
    if (const size_t plus = hostAndPort.find('+'); plus != std::string::npos) hostAndPort[plus] = ':';
    if (HostAndPort(hostAndPort, false)) return std::string(address);
  }
  return NotValid(address, notValid);
}

}  // namespace platform
