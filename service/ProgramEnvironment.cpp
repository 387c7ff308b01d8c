#include "service/ProgramEnvironment.h"

#include <QUtf8StringView>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/AtomicFile.h"
#include "platform/AtomicOutput.h"
#include "platform/KnownFolders.h"
#include "service/ExecLines.h"

namespace wrapperservice {

namespace {

// Makes what is missing of folder, each level in the one opened before it (the levels that exist
// may be links, as the path names them): a level made here is 0755 whatever the umask, set on the
// folder made, opened without following a link. The bus of every user of the machine reads an
// installation's activation folder, as it reads the installation's own folders. True when folder
// is there afterwards.
bool MakeFoldersEveryUserReads(const std::string& folder)
{
    int at = open(folder.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t from = 0; at >= 0 && from < folder.size();) {
        size_t end = folder.find('/', from);
        if (end == std::string::npos) end = folder.size();
        const std::string name = folder.substr(from, end - from);
        from = end + 1;
        if (name.empty()) continue;
        int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mkdirat(at, name.c_str(), 0755) == 0) {
            next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0 && fchmod(next, 0755) != 0) {
                close(next);
                next = -1;
            }
        } else if (next < 0 && errno == EEXIST) {
            // Made by another meanwhile.
            next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        close(at);
        at = next;
    }
    if (at < 0) return false;
    close(at);
    return true;
}

// Empty when the bus could not read the path back.
std::string ActivationFileText(const std::string& busName, const std::string& exePath, const std::string& argument,
                               const std::string& systemdUnit)
{
    if (!BusReadsPath(exePath)) return {};
    std::string text = "[D-BUS Service]\nName=" + busName + "\nExec=" +
                       ExecValue(exePath, ExecReader::BUS, argument.empty() ? argument : " " + argument) + "\n";
    if (!systemdUnit.empty()) text += "SystemdService=" + systemdUnit + "\n";
    return text;
}

}  // namespace

bool BusReadsPath(const std::string& path)
{
    return QUtf8StringView(path).isValidUtf8();
}

bool WriteActivationFile(const std::string& path, const char* program, const std::string& busName,
                         const std::string& exePath, const std::string& argument, const std::string& systemdUnit)
{
    const std::string text = ActivationFileText(busName, exePath, argument, systemdUnit);
    if (text.empty()) {
        fprintf(stderr, "%s: registrazione non eseguita: il bus di sessione legge solo percorsi in UTF-8, e %s non lo è\n",
                program, exePath.c_str());
        return false;
    }
    // Every user's bus reads the file, whatever the umask of the one who registers.
    if (!MakeFoldersEveryUserReads(std::filesystem::path(path).parent_path().string()) ||
        !platform::WriteFileAtomically(path, text, platform::FileAccess::EVERY_USER)) {
        fprintf(stderr, "%s: impossibile scrivere %s\n", program, path.c_str());
        return false;
    }
    return true;
}

bool BringActivationFile(const std::string& path, const char* program, const std::string& busName,
                         const std::string& exePath, const std::string& argument)
{
    struct stat there {};
    if (lstat(path.c_str(), &there) != 0 && errno == ENOENT) return true;
    std::string text;
    if (platform::ReadWholeFile(path, &text)) {
        const size_t exec = text.starts_with("Exec=") ? 0 : text.find("\nExec=");
        if (exec != std::string::npos) {
            const size_t from = exec == 0 ? 5 : exec + 6;
            const std::optional<ExecWord> word =
                ReadExecWord(text.substr(from, text.find('\n', from) - from), ExecReader::BUS);
            if (word && LeadsToSameFile(word->path, exePath)) return true;
        }
    }
    return WriteActivationFile(path, program, busName, exePath, argument);
}

std::string FailureReason(int error)
{
    switch (error) {
        case EACCES: return "permesso negato";
        case EPERM: return "operazione non permessa";
        case EROFS: return "file system in sola lettura";
        case EISDIR: return "è una cartella";
        case EBUSY: return "è in uso";
        case ENOTDIR: return "un elemento del percorso non è una cartella";
        default: return std::strerror(error);
    }
}

bool RemoveRegistrationFile(const std::string& path, const char* program)
{
    // unlink takes the name alone: a link goes, not what it points to; a folder stays. Nothing
    // stands there when a folder on the way is missing or is no folder.
    if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
    const int error = errno;
    fprintf(stderr, "%s: impossibile togliere %s: %s\n", program, path.c_str(), FailureReason(error).c_str());
    return false;
}

bool LeadsToSameFile(const std::string& path, const std::string& place)
{
    const std::optional<platform::FileIdentity> identity = platform::IdentityOf(path);
    return identity && identity == platform::IdentityOf(place);
}

std::string InstalledPrefix(const std::string& exePath)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(exePath).parent_path();
    if (folder.filename() == "lumadex" && folder.parent_path().filename() == "lib")
        return folder.parent_path().parent_path().string();
    return {};
}

std::string PrefixActivationFile(const std::string& exePath, const std::string& busName)
{
    namespace fs = std::filesystem;
    const std::string installed = InstalledPrefix(exePath);
    const fs::path prefix = installed.empty() ? fs::path(exePath).parent_path() : fs::path(installed);
    return (prefix / "share/dbus-1/services" / (busName + ".service")).string();
}

std::string PerUserActivationFile(const std::string& busName)
{
    return platform::LocalAppDataFolder() + "/dbus-1/services/" + busName + ".service";
}

}  // namespace wrapperservice
