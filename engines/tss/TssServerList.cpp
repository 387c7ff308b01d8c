#include "engines/tss/TssServerList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "engines/common/ModuleLog.h"
#include "engines/common/TimeStampClient.h"
#include "engines/tss/TssSettings.h"
#include "platform/AddressForDisplay.h"

namespace tss {
namespace {

constexpr int TRACE_ERROR = 1;
constexpr int TRACE_WARNING = 2;

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// 0 when text is not a port number.
int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  int port = std::stoi(text);
  return port <= 65535 ? port : 0;
}

std::string ResolveIpv4(const std::string& host) {
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr address{};
  // A dotted address needs no look-up; a reverse one would only confirm it.
  if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0])) && inet_aton(host.c_str(), &address) != 0)
    return inet_ntop(AF_INET, &address, dotted, sizeof dotted) ? dotted : "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::string text = inet_ntop(AF_INET, &first->sin_addr, dotted, sizeof dotted) ? dotted : "";
  freeaddrinfo(found);
  return text;
}

// The process-wide round robin.
std::mutex ringLock;
std::vector<TssServer> ring;
std::string ringText;
size_t current = 0;
unsigned generation = 0;  // which list a position belongs to

}  // namespace

std::vector<TssServer> BuildServerList(const char* text, int defaultPort, std::vector<std::string>* unusable) {
  std::vector<TssServer> servers;
  std::string all = text ? text : "";
  for (size_t start = 0; start <= all.size() && servers.size() < MAX_TSA_SERVERS;) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string entry = Trimmed(all.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;

    size_t separator = entry.find('+');
    if (separator == std::string::npos) separator = entry.find(':');
    std::string host = Trimmed(entry.substr(0, separator));
    int port = defaultPort;
    if (separator != std::string::npos) {
      std::string portText = Trimmed(entry.substr(separator + 1));
      if (!portText.empty()) port = ParsePort(portText);
    }
    std::string address = port > 0 ? ResolveIpv4(host) : "";
    if (address.empty()) {
      const std::string shown = platform::PeerAddressForDisplay(entry) +
                                (port > 0 ? " (nome senza indirizzo IPv4)" : " (porta non valida)");
      ModuleLog(TRACE_WARNING, 0, "Server TSS ignorato: %s", shown.c_str());
      if (unusable != nullptr) unusable->push_back(shown);
      continue;
    }
    servers.push_back({address, port});
  }
  return servers;
}

int QueryServers(const char* serverText, const std::function<int(const std::string& target)>& query) {
  std::vector<TssServer> servers;
  std::vector<std::string> unusable;
  size_t start = 0;
  unsigned built = 0;
  {
    std::lock_guard<std::mutex> lock(ringLock);
    std::string text = serverText ? serverText : "";
    // A list saved on the page after the first request must not be ignored until the process ends.
    if (ring.empty() || text != ringText) {
      ring = BuildServerList(text.c_str(), DEFAULT_TSA_PORT, &unusable);
      ringText = text;
      current = 0;
      ++generation;
    }
    servers = ring;
    start = current;
    built = generation;
  }
  // Servers are named, but none can be reached: that is what the caller is told, not that no
  // server is set.
  if (servers.empty() && !unusable.empty()) {
    std::string named;
    for (const std::string& server : unusable) named += (named.empty() ? "" : ", ") + server;
    ModuleLog(TRACE_ERROR, TSCLI_ERR_SEND, "TSQUERY nessun server raggiungibile: %s", named.c_str());
    return TSCLI_ERR_SEND;
  }
  // No lock while the servers are asked: a slow one must not hold up other callers' lists.
  int result = 1;
  for (size_t i = 0; i < servers.size(); ++i) {
    size_t index = (start + i) % servers.size();
    result = query(servers[index].address + ":" + std::to_string(servers[index].port));
    {
      std::lock_guard<std::mutex> lock(ringLock);
      if (generation == built) current = result == 0 ? index : (index + 1) % servers.size();
    }
    if (result == 0) break;
  }
  return result;
}

}  // namespace tss
