#include "library/core/UpdateHandOff.h"

#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "engines/common/UrlDownload.h"
#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/Log.h"
#include "platform/AtomicFile.h"

extern char** environ;

namespace {

const size_t MAX_ANSWER = 2048;

bool ContainsNoCase(const std::string& text, const char* part) {
  size_t n = strlen(part);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, part, n) == 0) return true;
  return false;
}

// The update program reads one line of tags, and installs into the folder of <PATH>: an answer
// that names a folder of its own would send the installation elsewhere.
bool IsUsableAnswer(const std::string& answer) {
  if (answer.empty() || answer[0] != '<') return false;
  for (unsigned char c : answer)
    if (c < 0x20 || c == 0x7f) return false;
  return !ContainsNoCase(answer, "<PATH>") && !ContainsNoCase(answer, "</PATH>");
}

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string ObtainUpdateAnswer(const char* address) {
  if (!address || !*address) return {};
  UrlDownloadLimits limits;
  limits.maxBytes = MAX_ANSWER;
  limits.totalTimeoutSeconds = 30;
  std::string body, error;
  if (!UrlDownload(address, limits, &body, &error)) {
    WriteLog(LOG_LEVEL_WARNING, 0, "Aggiornamento: nessuna risposta dal server (%s)", error.c_str());
    return {};
  }
  std::string answer = Trimmed(body);
  if (!IsUsableAnswer(answer)) {
    WriteLog(LOG_LEVEL_WARNING, 0, "Aggiornamento: la risposta del server non e' utilizzabile");
    return {};
  }
  return answer;
}

std::string UpdateInitText(const std::string& answer) {
  return answer + "<PATH>" + LibraryFolder() + "</PATH>";
}

bool WriteUpdateInitFile(const std::string& answer) {
  std::string path = LibraryFolder() + "/" UPDATE_INIT_FILE;
  if (platform::WriteFileAtomically(path, UpdateInitText(answer))) return true;
  WriteLog(LOG_LEVEL_ERROR, 0, "Aggiornamento: impossibile scrivere %s (%s)", path.c_str(), strerror(errno));
  return false;
}

bool StartUpdateProgram() {
  std::string folder = LibraryFolder();
  std::string program = folder + "/" UPDATE_PROGRAM;
  struct stat st {};
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    WriteLog(LOG_LEVEL_ERROR, 0, "Aggiornamento: programma %s non trovato", program.c_str());
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Nothing of the calling program leaks into the update program: no descriptors, no blocked
  // or ignored signals; its own session, so that it outlives the program it replaces.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  char name[] = UPDATE_PROGRAM;
  char argument[] = UPDATE_PROGRAM_ARGUMENT;
  char* argv[] = {name, argument, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    WriteLog(LOG_LEVEL_ERROR, 0, "Aggiornamento: avvio di %s fallito (%s)", program.c_str(), strerror(rc));
    return false;
  }
  // Nobody waits for its result, but its exit status is collected so it leaves no zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  WriteLog(LOG_LEVEL_INFO, 0, "Aggiornamento: avviato %s", program.c_str());
  return true;
}

bool DownloadConfiguration(const char* address, std::string* localFile) {
  localFile->clear();
  if (!address || !*address) return false;
  UrlDownloadLimits limits;
  limits.maxBytes = CONFIG_FILE_MAX_BYTES;  // no more than loading it reads
  std::string body, error;
  if (!UrlDownload(address, limits, &body, &error)) {
    WriteLog(LOG_LEVEL_WARNING, 0, "Configurazione: download fallito (%s)", error.c_str());
    return false;
  }
  std::string path = DataFilePath(1, "") + "deployXXXXXX";
  int fd = mkstemp(path.data());  // a private name; the content replaces it whole
  if (fd < 0) return false;
  close(fd);
  bool ok = platform::WriteFileAtomically(path, body);
  std::fill(body.begin(), body.end(), 0);
  if (!ok) {
    unlink(path.c_str());
    return false;
  }
  *localFile = path;
  return true;
}
