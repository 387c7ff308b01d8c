#include "engines/tss/TssServerList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engines/common/ModuleLog.h"
#include "engines/common/NetworkWait.h"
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

// How often the look-ups under way are looked at.
constexpr std::chrono::milliseconds LOOKUP_TURN{10};

bool IsDotted(const std::string& host, in_addr* address) {
  return !host.empty() && std::isdigit(static_cast<unsigned char>(host[0])) && inet_aton(host.c_str(), address) != 0;
}

// A name asked of the system resolver, which answers on a thread of the C library's own: the
// request is written there when the answer comes, however long after the caller stopped waiting.
struct NameLookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
};

// What the resolver still holds stays with it (a module unloaded meanwhile leaves it behind).
void ReleaseLookup(NameLookup* lookup) {
  if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) return;
  if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

using LookupPtr = std::shared_ptr<NameLookup>;

// The names under way: a request that names one again waits for the same look-up instead of
// queueing another behind it. A look-up leaves once a request has read its answer.
std::mutex lookupsLock;
std::map<std::string, LookupPtr> lookups;

LookupPtr StartLookup(const std::string& name) {
  std::lock_guard<std::mutex> lock(lookupsLock);
  if (auto found = lookups.find(name); found != lookups.end()) return found->second;
  LookupPtr lookup(new NameLookup, ReleaseLookup);
  lookup->name = name;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
  lookups.emplace(name, lookup);
  return lookup;
}

// The first IPv4 address of a finished look-up; empty when it found none or is still under way.
std::string TakeAnswer(const LookupPtr& lookup) {
  if (lookup == nullptr || gai_error(&lookup->request) == EAI_INPROGRESS) return {};
  {
    std::lock_guard<std::mutex> lock(lookupsLock);
    if (auto found = lookups.find(lookup->name); found != lookups.end() && found->second == lookup)
      lookups.erase(found);
  }
  const addrinfo* found = gai_error(&lookup->request) == 0 ? lookup->request.ar_result : nullptr;
  if (found == nullptr || found->ai_family != AF_INET) return {};
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  char dotted[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &first->sin_addr, dotted, sizeof dotted) ? dotted : "";
}

// The dotted IPv4 address of each host, empty for one that has none or whose look-up did not end
// by the deadline or before the call was given up. The names are looked up all at once.
std::vector<std::string> ResolveIpv4(const std::vector<std::string>& hosts,
                                     std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> addresses(hosts.size());
  std::vector<LookupPtr> pending(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr address{};
    // A dotted address needs no look-up; a reverse one would only confirm it.
    if (IsDotted(hosts[i], &address))
      addresses[i] = inet_ntop(AF_INET, &address, dotted, sizeof dotted) ? dotted : "";
    else if (!hosts[i].empty())
      pending[i] = StartLookup(hosts[i]);
  }
  // Looked at in short turns rather than waited for with gai_suspend: the C library's thread sets
  // a request's answer before it takes the lock under which it wakes the waiters, so a wait that
  // ends in between (its time up, or woken by another name's answer) leaves its entry among the
  // request's waiters, on a stack that has moved on, which that thread then follows.
  for (;;) {
    const bool underWay = std::any_of(pending.begin(), pending.end(), [](const LookupPtr& lookup) {
      return lookup != nullptr && gai_error(&lookup->request) == EAI_INPROGRESS;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!underWay || left.count() <= 0 || CallAbandonedNow()) break;
    std::this_thread::sleep_for(std::min(left, LOOKUP_TURN));
  }
  for (size_t i = 0; i < hosts.size(); ++i)
    if (pending[i] != nullptr) addresses[i] = TakeAnswer(pending[i]);
  return addresses;
}

// The process-wide round robin.
std::mutex ringLock;
std::vector<TssServer> ring;
std::string ringText;
size_t current = 0;
unsigned generation = 0;  // which list a position belongs to

}  // namespace

std::vector<TssServer> BuildServerList(const char* text, int defaultPort, std::vector<std::string>* unusable,
                                       std::chrono::milliseconds lookupTime) {
  struct Entry {
    std::string text;
    std::string host;
    int port;
  };
  std::vector<Entry> entries;
  std::string all = text ? text : "";
  for (size_t start = 0; start <= all.size();) {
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
    entries.push_back({entry, port > 0 ? host : std::string(), port});
  }

  std::vector<std::string> hosts;
  for (const Entry& entry : entries) hosts.push_back(entry.host);
  const std::vector<std::string> addresses = ResolveIpv4(hosts, std::chrono::steady_clock::now() + lookupTime);
  std::vector<TssServer> servers;
  for (size_t i = 0; i < entries.size() && servers.size() < MAX_TSA_SERVERS; ++i) {
    const Entry& entry = entries[i];
    if (addresses[i].empty()) {
      const std::string shown = platform::PeerAddressForDisplay(entry.text) +
                                (entry.port > 0 ? " (nome senza indirizzo IPv4)" : " (porta non valida)");
      ModuleLog(TRACE_WARNING, 0, "Server TSS ignorato: %s", shown.c_str());
      if (unusable != nullptr) unusable->push_back(shown);
      continue;
    }
    servers.push_back({addresses[i], entry.port});
  }
  return servers;
}

int QueryServers(const char* serverText, std::chrono::milliseconds lookupTime,
                 const std::function<int(const std::string& target)>& query) {
  std::vector<TssServer> servers;
  std::vector<std::string> unusable;
  size_t start = 0;
  unsigned built = 0;
  const std::string text = serverText ? serverText : "";
  // A list saved on the page after the first request must not be ignored until the process ends.
  auto ringForText = [&] {
    std::lock_guard<std::mutex> lock(ringLock);
    if (ring.empty() || text != ringText) return false;
    servers = ring;
    start = current;
    built = generation;
    return true;
  };
  // Built without the lock: other callers' requests do not wait for this one's look-ups.
  if (!ringForText()) {
    std::vector<TssServer> fresh = BuildServerList(text.c_str(), DEFAULT_TSA_PORT, &unusable, lookupTime);
    std::lock_guard<std::mutex> lock(ringLock);
    ring = fresh;
    ringText = text;
    current = 0;
    ++generation;
    servers = std::move(fresh);
    start = 0;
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
