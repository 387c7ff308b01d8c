// The RFC 3161 TCP authorities of the engine: the list read from the "server" setting and the
// round robin over it, both kept for the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engines/tss/TssSettings.h"

namespace tss {

constexpr size_t MAX_TSA_SERVERS = 5;

struct TssServer {
  std::string address;  // dotted IPv4
  int port = 0;
};

// The first MAX_TSA_SERVERS entries of text (split at ",") that resolve. An entry is a host
// alone or a host followed by "+" or ":" and a decimal port ("+" is looked for first); a host
// starting with a digit is taken as a dotted address, any other one is looked up by name
// (first IPv4 address), all names at once and for lookupTime at the most, or until the call is
// given up (NetworkWait.h). Entries whose host does not resolve in that time or whose port is not
// a port are left out; unusable, when given, receives each of them as the log shows it, with the
// reason. A look-up still under way is waited for again by the next list that names its host.
std::vector<TssServer> BuildServerList(const char* text, int defaultPort, std::vector<std::string>* unusable = nullptr,
                                       std::chrono::milliseconds lookupTime = std::chrono::seconds(DEFAULT_TIMEOUT_SECONDS));

// Calls query with "address:port" of each listed server in turn, starting at the current one,
// until one answers 0 or each has been tried once. A server that answered stays the current one;
// a failing one hands over to the next. The list is built from serverText at the first call and
// again whenever it is empty or serverText differs from the text it was built from, its names
// looked up within lookupTime. Returns the last query's result; TSCLI_ERR_SEND, logged with the
// servers named, when serverText names servers but none of them resolves to an address and a
// port; 1 when it names none.
int QueryServers(const char* serverText, std::chrono::milliseconds lookupTime,
                 const std::function<int(const std::string& target)>& query);

}  // namespace tss
