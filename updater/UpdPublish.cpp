// The publisher's tool: UpdPublish LIST.upd CERT.pem KEY.pem signs the list into LIST.upd.p7s,
// which the update program demands beside every list, and rewrites the list in the writer's form.
// Whatever it refuses is left as it was: the reason on standard error, exit 1.
#include <cstdio>
#include <string>

#include "platform/ProgramHelp.h"
#include "updater/SignedList.h"

namespace {

const char* const USAGE =
    "Uso: UpdPublish LISTA.upd CERT.pem CHIAVE.pem\n"
    "\n"
    "Lo strumento di chi pubblica gli aggiornamenti: firma la lista con il certificato e la chiave\n"
    "indicati (PEM o DER; una chiave protetta chiede la sua frase al terminale), scrive la firma in\n"
    "LISTA.upd.p7s accanto alla lista e riscrive la lista nella sua forma. Il certificato deve\n"
    "consentire la firma del codice. Ciò che rifiuta resta com'era: il motivo sullo standard error,\n"
    "stato di uscita 1; argomenti errati: 2.\n"
    "\n"
    "  --help     mostra questo aiuto\n"
    "  --version  mostra la versione\n";

}  // namespace

int main(int argc, char** argv) {
  if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
  if (argc != 4) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  std::string error;
  if (!updatra::PublishList(argv[1], argv[2], argv[3], &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
