// The program as a whole: the start, the window and its event loop.
#pragma once
#include <functional>
#include <string>

namespace updatra {

// A critical-error box captioned "Updatra"; on standard error when nobody can see it.
std::function<void(const std::string&)> ErrorBox(bool headless);

int ProgramMain(int argc, char** argv);

}  // namespace updatra
