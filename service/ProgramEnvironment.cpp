#include "service/ProgramEnvironment.h"

namespace wrapperservice {

std::string ShellQuoted(const std::string& path)
{
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace wrapperservice
