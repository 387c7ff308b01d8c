// The RFC 3161 TCP authorities of the engine: the list read from the "server" setting and the
// round robin over it, both kept for the whole process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tss {

constexpr size_t MAX_TSA_SERVERS = 5;

struct TssServer {
  std::string address;  // dotted IPv4
  int port = 0;
};

// The first MAX_TSA_SERVERS entries of text (split at ",") that resolve. An entry is a host
// alone or a host followed by "+" or ":" and a decimal port ("+" is looked for first); a host
// starting with a digit is taken as a dotted address, any other one is looked up by name
// (first IPv4 address). Entries whose host does not resolve or whose port is not a port are
// left out; unusable, when given, receives each of them as the log shows it, with the reason.
std::vector<TssServer> BuildServerList(const char* text, int defaultPort, std::vector<std::string>* unusable = nullptr);

// Calls query with "address:port" of each listed server in turn, starting at the current one,
// until one answers 0 or each has been tried once. A server that answered stays the current one;
// a failing one hands over to the next. The list is built from serverText at the first call and
// again whenever it is empty or serverText differs from the text it was built from. Returns the
// last query's result; TSCLI_ERR_SEND, logged with the servers named, when serverText names
// servers but none of them resolves to an address and a port; 1 when it names none.
int QueryServers(const char* serverText, const std::function<int(const std::string& target)>& query);

}  // namespace tss
