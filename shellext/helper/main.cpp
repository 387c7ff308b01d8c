// lumadex-shell: the file managers' menu runs one command per process.
//   lumadex-shell --command=N -- PATH...   runs command N (0..8) on the paths
//   lumadex-shell --menu -- PATH...        prints the submenu's title and the offered commands,
//                                          one "N<TAB>label" a line
// Paths are local paths in UTF-8 (the service's bus carries UTF-8 only); a relative one is taken
// from the current folder and made absolute before anything else sees it. A command ends
// with 0 when every path was done, 1 when one failed or was not done (also when, without a
// display, it could not show what it had to), 2 when the person cancelled it; wrong arguments end
// with 2 and the usage.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientkit/core/FileNames.h"
#include "clientkit/core/TempFolderUse.h"
#include "clientkit/core/WorkingFolder.h"
#include "shellext/helper/RunEnding.h"
#include "shellext/helper/ShellCommand.h"
#include "shellext/helper/ShellConfig.h"
#include "shellext/helper/ShellPrompts.h"
#include "shellext/helper/ShellStrings.h"
#include "shellext/menu/ShellMenu.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ProgramHelp.h"
#include "platform/QtTranslations.h"

namespace {

const char* const USAGE =
    "Uso: lumadex-shell --command=N -- PERCORSO...\n"
    "     lumadex-shell --menu -- PERCORSO...\n"
    "\n"
    "I comandi del menu dei file manager, uno per processo, su percorsi locali in UTF-8; un percorso\n"
    "relativo parte dalla cartella corrente.\n"
    "\n"
    "  --command=N  esegue sui percorsi il comando N del menu (da 0 a 8, come li elenca --menu)\n"
    "  --menu       scrive il titolo del sottomenu e i comandi offerti, uno \"N<TAB>voce\" per riga\n"
    "  --help       mostra questo aiuto\n"
    "  --version    mostra la versione\n"
    "\n"
    "Stato di uscita di --command: 0 se il comando è riuscito su ogni percorso, 1 se su almeno un\n"
    "percorso non è riuscito o non è stato eseguito (anche quando, senza uno schermo, non ha potuto\n"
    "mostrare un'anteprima, una domanda o una finestra del servizio: lo dice sullo standard error),\n"
    "2 se chi lo usa lo ha annullato. Argomenti errati: 2, con questo aiuto sullo standard error.\n";

int Usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
    int command = -1;
    bool menu = false;
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            first = i + 1;
            break;
        }
        if (std::strcmp(argv[i], "--menu") == 0) {
            menu = true;
        } else if (std::strncmp(argv[i], "--command=", 10) == 0) {
            char* end = nullptr;
            const long value = std::strtol(argv[i] + 10, &end, 10);
            if (!*(argv[i] + 10) || *end || value < 0 || value >= SHELL_CMD_COUNT) return Usage();
            command = int(value);
        } else {
            return Usage();
        }
    }
    if (menu == (command >= 0)) return Usage();
    std::vector<std::string> given;
    for (int i = first; i < argc; ++i) given.push_back(clientkit::AbsoluteAsGiven(argv[i]));
    std::vector<const char*> raw;
    for (const std::string& path : given) raw.push_back(path.c_str());

    if (menu) {
        std::printf("%s\n", ShellMenuTitle());
        for (int c = ShellMenuFirstCommand(raw.data(), int(raw.size())); c < SHELL_CMD_COUNT; ++c)
            std::printf("%d\t%s\n", c, ShellMenuLabel(c));
        return 0;
    }

    // A stop signal from now on ends the run as a stop, told and cleaned up, whenever it comes.
    shellext::NoteStopSignals();
    std::unique_ptr<QCoreApplication> app;
    if (platform::DisplayConfigured()) app = std::make_unique<QApplication>(argc, argv);
    else app = std::make_unique<QCoreApplication>(argc, argv);
    platform::InstallQtTranslations();
    // The private copies that previews show and signatures are made from live in the clients'
    // temporary folder, held in use for the whole run: no other program's start empties it
    // under them. They and the run's working folders are made in a folder of the helper's own
    // there, which goes with everything in it however the run ends (a helper killed outright
    // leaves it to the next one).
    clientkit::TempFolderUse tempUse;
    clientkit::WorkingFolder working("lumadex-shell.");
    if (tempUse.Begin(false)) working.Begin();

    shellext::BoxPrompts prompts;
    QStringList paths;
    for (const char* path : raw) {
        const QByteArray bytes(path);
        const QString text = QString::fromUtf8(bytes);
        // A name that is not UTF-8 cannot reach the service intact: nothing is done with it.
        if (path[0] != '/' || text.toUtf8() != bytes) {
            prompts.Box(shellext::ShellString(shellext::STR_DATA_ERROR), platform::MB_OK | platform::MB_ICONERROR);
            return 1;
        }
        // Taken as given: ".." after a link leads where the link leads, which no spelling of the
        // path without it would.
        paths << text;
    }
    switch (shellext::RunShellCommand(command, paths, shellext::ReadShellConfig(), prompts)) {
    case shellext::ShellOutcome::SUCCEEDED: return 0;
    case shellext::ShellOutcome::CANCELLED: return 2;
    case shellext::ShellOutcome::FAILED: break;
    }
    return 1;
}
