// The switches of the service's command line: words after "-", "--" or "/", whole word, any case.
#pragma once
#include <string>
#include <vector>

namespace wrapperservice {

enum class Switch { None, Test, Reconfig, RegServer, RegServerPerUser, UnregServer, UnregServerPerUser, Service };

// The first switch found among the arguments (argv[0] excluded); None when there is none.
Switch FindSwitch(const std::vector<std::string>& args);

}  // namespace wrapperservice
