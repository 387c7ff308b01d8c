#include "service/InstalledEntries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/AtomicOutput.h"
#include "platform/OutsideFile.h"
#include "service/ExecLines.h"
#include "service/ProgramEnvironment.h"

namespace wrapperservice {

namespace {

namespace fs = std::filesystem;

const char* const PROGRAM = "KDLWrapperService";

struct Entry {
    std::string path;
    ExecReader reader;
    std::string program;  // below the installation's programs' folder
    // Who starts it, and how the entry is called, when a '%' in the path keeps the reader from it.
    const char* percentReader;
    const char* what;
};

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files of folder whose names start with start and end with end, in name order.
std::vector<std::string> FilesNamed(const fs::path& folder, const std::string& start, const std::string& end)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start) && EndsWith(name, end)) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// text with each of its lines (without its line break) given to change, which answers the line in
// its place, or nullopt when the text cannot be rewritten.
std::optional<std::string> LinesChanged(const std::string& text,
                                        const std::function<std::optional<std::string>(const std::string&)>& change)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        const bool ending = end != std::string::npos;
        if (!ending) end = text.size();
        const std::optional<std::string> line = change(text.substr(at, end - at));
        if (!line) return std::nullopt;
        out += *line + (ending ? "\n" : "");
        at = end + 1;
    }
    return out;
}

// text with each Exec= line that starts the entry's program in another installation's place (a path
// that does not lead to programPath) naming programPath instead; nullopt when a line cannot name it.
std::optional<std::string> Rewritten(const std::string& text, const Entry& entry, const std::string& programPath)
{
    return LinesChanged(text, [&](const std::string& line) -> std::optional<std::string> {
        if (!line.starts_with("Exec=")) return line;
        const std::optional<ExecWord> word = ReadExecWord(line.substr(5), entry.reader);
        if (!word || !EndsWith(word->path, "/lib/lumadex/" + entry.program) || LeadsToSameFile(word->path, programPath))
            return line;
        const std::string named = ExecValue(programPath, entry.reader, word->rest);
        if (named.empty()) return std::nullopt;
        return "Exec=" + named;
    });
}

// The .pth file with its line that names the module's folder in another installation's place (a
// path that does not lead to moduleFolder) naming moduleFolder instead; nullopt when a line cannot
// hold it.
std::optional<std::string> RewrittenPth(const std::string& text, const std::string& moduleFolder)
{
    return LinesChanged(text, [&](const std::string& line) -> std::optional<std::string> {
        if (!line.starts_with('/') || !EndsWith(line, "/lib/lumadex/python") || LeadsToSameFile(line, moduleFolder))
            return line;
        if (moduleFolder.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        return moduleFolder;
    });
}

// What stood at an entry's name when it was read.
enum class Found {
    NOTHING,     // nothing to bring
    READ,        // the regular file there, read through the descriptor that identity names
    UNREADABLE,  // named on the error output: a link (not followed), a FIFO, a folder, a file not read
};

// Reads the regular file at path itself, a link there not followed, and the file it is.
Found ReadEntry(const std::string& path, std::string* text, platform::FileIdentity* identity)
{
    const int fd = platform::OpenOutsideFile(path.c_str(), platform::OutsideLinks::REFUSE);
    int error = errno;
    if (fd < 0 && error == ENOENT) return Found::NOTHING;
    if (fd >= 0) {
        const std::optional<platform::FileIdentity> opened = platform::IdentityOf(fd);
        error = opened ? 0 : errno;
        text->clear();
        char block[65536];
        for (ssize_t got = 0; error == 0 && (got = read(fd, block, sizeof block)) != 0;) {
            if (got > 0) text->append(block, static_cast<size_t>(got));
            else if (errno != EINTR) error = errno;
        }
        close(fd);
        if (error == 0) {
            *identity = *opened;
            return Found::READ;
        }
    }
    fprintf(stderr, "%s: impossibile leggere %s: %s\n", PROGRAM, path.c_str(),
            error == EINVAL ? "non è un file ordinario" : FailureReason(error).c_str());
    return Found::UNREADABLE;
}

// The entry's new text in place of the file that was read, only while that very file stands at its
// name: whatever took the name meanwhile stays.
bool Store(const std::string& path, const std::string& before, const std::string& after,
           const platform::FileIdentity& read)
{
    if (after == before) return true;
    if (!platform::WriteFileInPlaceOf(path, after, read, platform::FileAccess::EVERY_USER)) {
        fprintf(stderr, "%s: impossibile scrivere %s\n", PROGRAM, path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool BringInstalledEntries(const std::string& exePath)
{
    const std::string prefix = InstalledPrefix(exePath);
    if (prefix.empty()) return true;
    const std::string programs = fs::path(exePath).parent_path().string();
    std::vector<Entry> entries = {{prefix + "/share/applications/com.vantorel.Lumadex.KDL.desktop", ExecReader::DESKTOP,
                                   "plugins/other/KDL", "GIO", "la voce del desktop di KDL"}};
    for (const std::string& path : FilesNamed(prefix + "/share/kio/servicemenus", "lumadex-shell", ".desktop"))
        entries.push_back({path, ExecReader::DESKTOP, "lumadex-shell", nullptr, nullptr});
    for (const std::string& path : FilesNamed(prefix + "/share/nemo/actions", "lumadex-", ".nemo_action"))
        entries.push_back({path, ExecReader::NEMO, "lumadex-shell", "Nemo", "l'azione di Nemo"});

    bool ok = true;
    for (const Entry& entry : entries) {
        std::string text;
        platform::FileIdentity read;
        const Found found = ReadEntry(entry.path, &text, &read);
        ok = found != Found::UNREADABLE && ok;
        if (found != Found::READ) continue;
        const std::string programPath = programs + "/" + entry.program;
        std::optional<std::string> brought = Rewritten(text, entry, programPath);
        if (brought && entry.percentReader && programPath.find('%') != std::string::npos && *brought != text)
            brought.reset();
        if (brought) {
            ok = Store(entry.path, text, *brought, read) && ok;
        } else {
            // Left as it is: a later registration at a place its reader can start brings it there.
            fprintf(stderr,
                    "%s: %s (%s) non portata al nuovo posto, resta com'era: %s non può avviare un programma il cui "
                    "percorso contiene '%%' (%s)\n",
                    PROGRAM, entry.what, entry.path.c_str(), entry.percentReader, programPath.c_str());
            ok = false;
        }
    }

    const std::string pth = prefix + "/" LUMADEX_PYTHON_SITE "/lumadex.pth";
    std::string text;
    platform::FileIdentity read;
    const Found found = ReadEntry(pth, &text, &read);
    ok = found != Found::UNREADABLE && ok;
    if (found == Found::READ) {
        const std::string moduleFolder = programs + "/python";
        if (const std::optional<std::string> brought = RewrittenPth(text, moduleFolder)) {
            ok = Store(pth, text, *brought, read) && ok;
        } else {
            fprintf(stderr, "%s: impossibile scrivere %s: un file .pth non può nominare %s, che contiene un a capo\n",
                    PROGRAM, pth.c_str(), moduleFolder.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace wrapperservice
