// KDL: the desktop program in which the user gathers files and folders and signs, encrypts,
// time-stamps, decrypts and verifies them through the signing service.
#include "client/Program.h"
#include "platform/ProgramHelp.h"

namespace {

const char* const USAGE =
    "Uso: KDL [--] [file] [file ...]\n"
    "\n"
    "Il programma di firma: raccoglie file e cartelle e li firma, cifra, marca, decifra e verifica\n"
    "tramite il servizio di firma. I file e le cartelle indicati vengono aggiunti all'elenco e\n"
    "l'ultimo viene aperto (una cartella viene selezionata). Se KDL è già aperto, gli passa i file,\n"
    "ne porta in primo piano la finestra e termina. Serve uno schermo.\n"
    "\n"
    "  --         ciò che segue sono file, anche quando il nome comincia con un trattino\n"
    "  --help     mostra questo aiuto\n"
    "  --version  mostra la versione\n";

}  // namespace

int main(int argc, char** argv)
{
    if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
    return kdl::Main(argc, argv);
}
