/*
 * Turns the failed rows of a run into one Italian sentence for whoever started the program. It
 * picks the first row whose status is not "Aborted", or the first row when all are. It looks that
 * row's trimmed status up in REASONS to put an Italian reason first. It then always adds the task,
 * status and row reason in parentheses, and where the log is when one was written.
 */
#include "updater/RunFailure.h"

#include <algorithm>
#include <iterator>

namespace updatra {
namespace {

constexpr const char* ABORTED = "Aborted";

struct Reason {
  // Matched exactly, case included, against the row's status with trailing spaces removed.
  const char* status;  // as the window shows it
  const char* text;
};

// The first exact match wins. A status not listed gets no Italian reason, only the parenthesised
// window words.
const Reason REASONS[] = {
    {"Host not found", "il server degli aggiornamenti non risponde"},
    {"Host did not answer in time", "il server degli aggiornamenti non risponde in tempo"},
    {"No update location", "non è indicato da dove prendere la lista degli aggiornamenti"},
    {"connection refused", "il server degli aggiornamenti rifiuta la connessione"},
    {"Download too slow", "il server degli aggiornamenti invia troppo lentamente"},
    {"Download took too long", "uno scaricamento non si è concluso nel tempo massimo di 30 minuti"},
    {"Server certificate not trusted", "il server degli aggiornamenti presenta un certificato non fidato"},
    {"Redirect not allowed",
     "il server degli aggiornamenti rimanda a un indirizzo non ammesso (solo http e https, e da https solo https)"},
    {"Unable to download file", "un file non si è potuto scaricare"},
    {"Error copying file", "la sorgente di un file non è raggiungibile"},
    {"UPD file not authentic",
     "la lista degli aggiornamenti non è autentica (firma mancante o alterata, o di un firmatario non fidato)"},
    {"UPD file incompatibility", "la lista degli aggiornamenti non vale per questa installazione"},
    {"Service pack older than installed", "la lista è più vecchia degli aggiornamenti già installati"},
    {"Service pack older than the user's setting",
     "la lista è più vecchia del service pack registrato nell'impostazione ServicePack di questo utente, che vale per "
     "tutte le sue installazioni"},
    {"File not authentic", "un file scaricato non corrisponde alla lista"},
    {"Installation folder not found", "la cartella dell'installazione non esiste"},
    {"Installation not writable", "l'installazione non è scrivibile da questo utente"},
    {"Update cancel by client", "il programma da aggiornare non si è chiuso"},
    {"Unable to copy file", "un file non si è potuto installare"},
    {"Unable to deregister file", "un componente non si è potuto registrare"},
    {"Unable to register file", "un componente non si è potuto registrare"},
    {"Installed files restored", "l'installazione non si è potuta completare"},
    {"Service pack not recorded",
     "il service pack installato non si è potuto registrare in updpack.txt, e i file installati sono stati rimessi "
     "com'erano"},
    {"Window closed", "la finestra è stata chiusa durante l'aggiornamento"},
    {"Program stopped", "il programma è stato fermato durante l'aggiornamento"},
    {"Closed before any check", "la finestra è stata chiusa prima di ogni controllo"},
    {"Stopped before any check", "il programma è stato fermato prima di ogni controllo"},
    {ABORTED, "l'aggiornamento è stato interrotto"},
};

std::string Trimmed(const std::string& text) {
  // Drops trailing spaces only: "Aborted   " becomes "Aborted", and an all-space status becomes
  // empty.
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

std::string RunFailureText(const std::vector<FailedRow>& failed, const std::string& logFile) {
  std::string text = "aggiornamento non eseguito: ";
  // Compared untrimmed against ABORTED.
  auto telling = std::find_if(failed.begin(), failed.end(), [](const FailedRow& row) { return row.status != ABORTED; });
  // Falls back to the first row. With no rows at all, begin equals end and the generic text below
  // is used.
  if (telling == failed.end()) telling = failed.begin();
  if (telling == failed.end()) {
    text += "l'aggiornamento non è stato completato";
  } else {
    std::string status = Trimmed(telling->status);
    auto reason =
        std::find_if(std::begin(REASONS), std::end(REASONS), [&](const Reason& r) { return status == r.status; });
    if (reason != std::end(REASONS)) text += std::string(reason->text) + " ";
    // Example: task "Download", status "Host not found", reason "timeout" gives "il server degli
    // aggiornamenti non risponde (Download: Host not found: timeout)".
    text += "(" + telling->task + ": " + status + (telling->reason.empty() ? "" : ": " + telling->reason) + ")";
  }
  // The log's place is appended only when a log was written.
  return logFile.empty() ? text : text + "; i passi sono in " + logFile;
}

}  // namespace updatra
