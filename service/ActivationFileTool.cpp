// What `cmake --install` runs for the servers' bus activation files, with the rules the programs'
// own registration switches follow:
//   activation-file FILE BUS_NAME PROGRAM [ARGUMENT]  writes one activation file (an empty
//     ARGUMENT is none); exit status 1, with the reason on the error output and nothing written,
//     when the bus could not read the file.
//   activation-file --check-prefix PREFIX  exit status 1, with the reason on the error output,
//     when no installation could carry PREFIX: CMake could not install there whole, or no file
//     that names a program installed under PREFIX could carry its path.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/AtomicFile.h"
#include "service/ProgramEnvironment.h"

namespace {

// Empty when CMake installs the whole tree under prefix and every file that names the installed
// programs carries it: the bus's activation files (UTF-8 only), and the desktop entry, the Dolphin
// service menus and the Nemo actions, one key a line, whose Exec line a control character would
// cut or garble. CMake's file commands take a backslash for a folder separator on every system
// when they make folders, though not in the names of the files they write: the tree would be
// split between two paths.
std::string PrefixRefusal(const std::string& prefix)
{
    if (!wrapperservice::BusReadsPath(prefix))
        return "il prefisso non è testo UTF-8: il bus di sessione non leggerebbe i file di attivazione";
    for (unsigned char c : prefix) {
        if (c < 0x20 || c == 0x7f) {
            char reason[160];
            snprintf(reason, sizeof reason,
                     "il prefisso contiene il carattere di controllo 0x%02x, che spezzerebbe la riga Exec delle voci "
                     "del desktop e delle azioni dei file manager", c);
            return reason;
        }
    }
    if (prefix.find('\\') != std::string::npos)
        return "il prefisso contiene una barra rovesciata (\\), che CMake prende per un separatore di cartelle: "
               "l'installazione finirebbe divisa fra due percorsi";
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--check-prefix") {
        const std::string refusal = PrefixRefusal(argv[2]);
        if (refusal.empty()) return 0;
        fprintf(stderr, "activation-file: %s\n", refusal.c_str());
        return 1;
    }
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: activation-file FILE BUS_NAME PROGRAM [ARGUMENT]\n"
                        "       activation-file --check-prefix PREFIX\n");
        return 2;
    }
    // The folders the installation makes are CMake's: 0777 less the umask of the one installing
    // (the switches make theirs 0755 whatever the umask).
    platform::MakeDirectories(std::filesystem::path(argv[1]).parent_path().string(), 0777);
    return wrapperservice::WriteActivationFile(argv[1], "activation-file", argv[2], argv[3], argc == 5 ? argv[4] : "")
               ? 0
               : 1;
}
