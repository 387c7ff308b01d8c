/*
 * Answers --help and --version with the Italian usage text below, and hands every other invocation
 * to the update program's own main routine, whose result becomes the exit status.
 */
#include "platform/ProgramHelp.h"
#include "updater/Program.h"

namespace {

// Users read the exit statuses 0, 1 and 2 listed here, so keep them in step with what ProgramMain
// returns.
const char* const USAGE =
    "Uso: Updatra \"<INITFILE>UpdIni.pst</INITFILE>\"\n"
    "\n"
    "Il programma di aggiornamento: legge il file di avvio indicato (un nome nella cartella del\n"
    "programma, scritto dalla libreria di sicurezza, cancellato dopo la lettura), scarica l'elenco\n"
    "degli aggiornamenti, ne verifica la firma con i certificati di UpdTrust.pem e installa i file\n"
    "cambiati. Di solito lo avvia la libreria.\n"
    "\n"
    "  --help     mostra questo aiuto\n"
    "  --version  mostra la versione\n"
    "\n"
    "Stato di uscita: 0 se l'aggiornamento è stato eseguito o non c'era nulla da installare; 1 se non\n"
    "è stato eseguito (file di avvio non trovato, un altro aggiornamento in corso, aggiornamento non\n"
    "riuscito o fermato, o nessun argomento: il motivo su standard error o in un riquadro); 2 se gli\n"
    "argomenti non sono validi (\"Invalid Arguments\": argomenti senza <INITFILE> o con un nome fuori\n"
    "dalla cartella del programma, un file di avvio che non è una riga di testo UTF-8, a cui manca un\n"
    "tag richiesto o con <SHELL> diverso da CLIENT e SERVER).\n";

}  // namespace

int main(int argc, char** argv) {
  // When the help or version request was answered, main exits 0 and runs no update.
  if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
  // Everything else reaches ProgramMain, including a call with no arguments.
  return updatra::ProgramMain(argc, argv);
}
