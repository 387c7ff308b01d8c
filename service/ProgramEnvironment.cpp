#include "service/ProgramEnvironment.h"

#include <unistd.h>

#include <cstdlib>

namespace wrapperservice {

bool DisplayConfigured()
{
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* e = getenv(v);
        if (e && *e) return true;
    }
    return false;
}

std::string ProgramPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

std::string ShellQuoted(const std::string& path)
{
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace wrapperservice
