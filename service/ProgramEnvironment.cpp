#include "service/ProgramEnvironment.h"

#include <filesystem>

#include "platform/KnownFolders.h"

namespace wrapperservice {

std::string ShellQuoted(const std::string& path)
{
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string PrefixActivationFile(const std::string& exePath, const std::string& busName)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(exePath).parent_path();
    fs::path prefix = folder;
    if (folder.filename() == "lumadex" && folder.parent_path().filename() == "lib")
        prefix = folder.parent_path().parent_path();
    return (prefix / "share/dbus-1/services" / (busName + ".service")).string();
}

std::string PerUserActivationFile(const std::string& busName)
{
    return platform::LocalAppDataFolder() + "/dbus-1/services/" + busName + ".service";
}

}  // namespace wrapperservice
