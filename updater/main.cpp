#include "platform/ProgramHelp.h"
#include "updater/Program.h"

namespace {

const char* const USAGE =
    "Uso: Updatra \"<INITFILE>UpdIni.pst</INITFILE>\"\n"
    "\n"
    "Il programma di aggiornamento: legge il file di avvio indicato (un nome nella cartella del\n"
    "programma, scritto dalla libreria di sicurezza, cancellato dopo la lettura), scarica l'elenco\n"
    "degli aggiornamenti, ne verifica la firma con i certificati di UpdTrust.pem e installa i file\n"
    "cambiati. Di solito lo avvia la libreria.\n"
    "\n"
    "  --help     mostra questo aiuto\n"
    "  --version  mostra la versione\n";

}  // namespace

int main(int argc, char** argv) {
  if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
  return updatra::ProgramMain(argc, argv);
}
