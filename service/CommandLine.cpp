/*
 * Scans the arguments in order for the first one that names a known switch. A leading "--", or
 * else one '-' or '/', is stripped, and the rest must match a known word whole, ignoring case.
 */
#include "service/CommandLine.h"

#include <strings.h>

namespace wrapperservice {

namespace {

struct Known {
  const char* word;
  Switch value;
};
const Known KNOWN[] = {
    {"Test", Switch::Test},
    {"Reconfig", Switch::Reconfig},
    {"RegServer", Switch::RegServer},
    {"RegServerPerUser", Switch::RegServerPerUser},
    {"UnregServer", Switch::UnregServer},
    {"UnregServerPerUser", Switch::UnregServerPerUser},
    {"Service", Switch::Service},
};

}  // namespace

Switch FindSwitch(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // "-" or "/" alone, and words with no leading sign, are skipped; "/regserver" gives RegServer,
    // and "-Testing" matches no word.
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    // The GNU form with two dashes names the same switch.
    const std::string word = arg.substr(arg.compare(0, 2, "--") == 0 ? 2 : 1);
    for (const Known& k : KNOWN)
      if (strcasecmp(word.c_str(), k.word) == 0) return k.value;
  }
  return Switch::None;
}

}  // namespace wrapperservice
