/*
 * Reads the start mode from the command line and writes or removes the bus activation file for
 * BUS_NAME. FindStartMode checks the arguments in order against a fixed table of switch words,
 * where several words map to one mode. RunRegistration chooses the per-user file or the prefix
 * file and turns the success of the write or removal into exit code 0 or 1.
 */
#include "basket/Registration.h"

#include <strings.h>

#include "basket/BasketNames.h"
#include "service/ProgramEnvironment.h"

namespace batchor {

namespace {

struct Known {
  const char* word;
  StartMode mode;
};
// Aliases share a mode: for example, "/automation" and "-Embedding" both give
// StartMode::Embedding.
const Known KNOWN[] = {
    {"Embedding", StartMode::Embedding},        {"Automation", StartMode::Embedding},
    {"RegServer", StartMode::RegServer},        {"Register", StartMode::RegServer},
    {"UnregServer", StartMode::UnregServer},    {"Unregister", StartMode::UnregServer},
    {"RegServerPerUser", StartMode::RegServerPerUser}, {"UnregServerPerUser", StartMode::UnregServerPerUser},
};

}  // namespace

StartMode FindStartMode(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // A lone "-" is skipped; "--help" is compared as "-help" and matches nothing.
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    for (const Known& k : KNOWN)
      if (strcasecmp(arg.c_str() + 1, k.word) == 0) return k.mode;
  }
  // This is also the result for an empty argument list.
  return StartMode::ByHand;
}

std::string PrefixActivationFile(const std::string& exePath) {
  return wrapperservice::PrefixActivationFile(exePath, BUS_NAME);
}

std::string PerUserActivationFile() { return wrapperservice::PerUserActivationFile(BUS_NAME); }

int RunRegistration(StartMode mode, const std::string& exePath) {
  const bool perUser = mode == StartMode::RegServerPerUser || mode == StartMode::UnregServerPerUser;
  const std::string file = perUser ? PerUserActivationFile() : PrefixActivationFile(exePath);
  if (mode == StartMode::UnregServer || mode == StartMode::UnregServerPerUser)
    return wrapperservice::RemoveRegistrationFile(file, "Batchor") ? 0 : 1;
  return wrapperservice::WriteActivationFile(file, "Batchor", BUS_NAME, exePath, "-Embedding") ? 0 : 1;
}

}  // namespace batchor
