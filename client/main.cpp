// KDL: the desktop program in which the user gathers files and folders and signs, encrypts,
// time-stamps, decrypts and verifies them through the signing service.
#include "client/Program.h"
#include "platform/ProgramHelp.h"

namespace {

const char* const USAGE =
    "Uso: KDL [file]\n"
    "\n"
    "Il programma di firma: raccoglie file e cartelle e li firma, cifra, marca, decifra e verifica\n"
    "tramite il servizio di firma. Con un file lo aggiunge all'elenco (un file firmato lo apre);\n"
    "se KDL è già aperto, il file passa a quello. Serve uno schermo.\n"
    "\n"
    "  --help     mostra questo aiuto\n"
    "  --version  mostra la versione\n";

}  // namespace

int main(int argc, char** argv)
{
    if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
    return kdl::Main(argc, argv);
}
