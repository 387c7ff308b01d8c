// The server's command line and its registration: the bus activation file, under the
// installation prefix or per user, started with "-Embedding". Needs no bus.
#pragma once

#include <string>
#include <vector>

namespace batchor {

enum class StartMode { ByHand, Embedding, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser };

// The first switch ("-" or "/", whole word, any case) among args (argv[0] excluded).
StartMode FindStartMode(const std::vector<std::string>& args);

// prefix: two levels above an installation in "<prefix>/lib/lumadex", else the program's own
// folder (a build's stage).
std::string PrefixActivationFile(const std::string& exePath);
// $XDG_DATA_HOME/dbus-1/services/<bus name>.service.
std::string PerUserActivationFile();

// Runs a registration mode; the process's exit code (0 done, 1 the file could not be written or
// removed).
int RunRegistration(StartMode mode, const std::string& exePath);

}  // namespace batchor
