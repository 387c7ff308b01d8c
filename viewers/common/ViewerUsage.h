// The viewers' answer to --help: one text, the viewer's name and its purpose filled in.
#pragma once

#include <string>

#include "viewers/common/ViewerCodes.h"

namespace viewers {

// Builds one text from the viewer's name and a purpose chosen by viewer: Vedrix gets the batch
// description and every other viewer the single-document one. Both purpose strings end in a
// newline, so the sentence after them starts its own line.
inline std::string ViewerUsage(Viewer viewer)
{
    const std::string name = ProgramName(viewer);
    const char* purpose =
        viewer == Viewer::Vedrix
            ? "l'anteprima dei documenti prima della firma, la firma di più\n"
              "documenti in una volta e l'albero delle firme di un risultato.\n"
            : "l'anteprima e la firma visuale di un documento o di un file\n"
              "firmato, e l'albero delle sue firme.\n";
    // Starting with "Uso: " joined to a std::string makes each plus a std::string concatenation.
    // Adjacent literals between the pluses merge into one operand before any plus applies.
    return "Uso: " + name + " [-Embedding | -RegServer | -UnregServer]\n"
           "\n"
           "Il visualizzatore " + name + ": " + purpose +
           "Di solito lo avvia il bus di sessione per un cliente; avviato a mano resta attivo finché non\n"
           "lo si chiude. Le opzioni si scrivono dopo \"-\" o \"/\", senza distinguere maiuscole e minuscole.\n"
           "\n"
           "  -Embedding   avviato dal bus (anche -Automation): termina poco dopo l'ultimo cliente\n"
           "  -RegServer   scrive il file di attivazione dell'utente ($XDG_DATA_HOME/dbus-1/services);\n"
           "               quello dell'installazione, se c'è, torna a nominare il programma dov'è ora\n"
           "  -UnregServer toglie il file di attivazione dell'utente\n"
           "  --help       mostra questo aiuto\n"
           "  --version    mostra la versione\n";
}

}  // namespace viewers
