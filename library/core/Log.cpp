#include "library/core/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/AtomicOutput.h"
#include "platform/KnownFolders.h"
#include "platform/MessageBox.h"
#include "platform/OutsideFile.h"

namespace {

struct LogSettings {
  std::string file;
  int level = 0;
  char module[10] = "NONAME";
  int echo = 0;
  long maxSize = 1024000;
};

LogSettings settings;
std::timed_mutex logLock;
std::mutex settingsLock;  // keeps a reader from seeing a half-changed path

constexpr auto LOCK_WAIT = std::chrono::milliseconds(10000);

thread_local int quietScopes = 0;

const char* LevelName(int level) {
  switch (level) {
    case 1: return "ERROR";
    case 2: return "WARNING";
    case 3: return "INFO";
    default: return "DEBUG";
  }
}

// Why no line goes to the log (never said while the log is held).
enum class LogTrouble { NONE, NOT_A_FILE, LINK, FULL };

// Says where a person sees it (a box that nothing waits for, or without a display the error
// output) why the log gets no more lines: once for each file and trouble, not for every line
// that is lost. why: what the rename aside answered, for a log that could not be renamed.
void SayLogTrouble(const std::string& file, LogTrouble trouble, long maxSize, const std::string& why) {
  static std::mutex saidLock;
  static std::string said;
  const std::string key = std::to_string(static_cast<int>(trouble)) + file;
  {
    std::lock_guard<std::mutex> s(saidLock);
    if (said == key) return;
    said = key;
  }
  std::string text;
  switch (trouble) {
    case LogTrouble::NOT_A_FILE:
      text = "Il registro " + file +
             " non è un file ordinario (una FIFO, un dispositivo o un socket): la libreria lavora senza registro.";
      break;
    case LogTrouble::LINK:
      text = "Il registro " + file +
             " è indicato attraverso un collegamento, che non viene seguito: la libreria lavora senza registro.";
      break;
    default:
      text = "Il registro " + file + " ha raggiunto il limite di " + std::to_string(maxSize) +
             " byte e non può essere rinominato nella sua cartella (" + why +
             "): le righe successive non vengono scritte.";
      break;
  }
  // Without a display the text also goes to the log, which refuses it: said is already set.
  platform::ShowNotice(text, "Registro della libreria", platform::MB_ICONWARNING);
}

// The log opened for one line: never through a link another user may have planted, never
// waiting, and only a regular file. A FIFO would keep the call until a reader comes, a device
// or a kernel file is no log: neither is opened, nor written when one takes the name's place
// between the look and the opening. A new log is the user's alone. trouble: what is to be said
// when no log was opened (NONE for a failure said nowhere, such as a missing folder).
int OpenLogFile(const std::string& file, LogTrouble* trouble) {
  struct stat st {};
  *trouble = lstat(file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
                     (!S_ISREG(st.st_mode) || platform::OnKernelFileSystem(file.c_str()))
                 ? LogTrouble::NOT_A_FILE
                 : LogTrouble::NONE;
  if (*trouble != LogTrouble::NONE) return -1;
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A FIFO without a reader or a socket that took the name meanwhile: the open fails at once.
    // A link at the name (to anything, or to nothing) is refused by the open itself.
    if (errno == ENXIO || errno == ENODEV) *trouble = LogTrouble::NOT_A_FILE;
    if (errno == ELOOP) *trouble = LogTrouble::LINK;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *trouble = LogTrouble::NOT_A_FILE;
    close(fd);
    return -1;
  }
  return fd;
}

off_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// What became of a full log that was to be renamed aside.
enum class Aside {
  RENAMED,    // renamed here: the next line starts a new log at the name
  ELSEWHERE,  // another process renames it aside now, or did: the name leads to a newer log or none
  FAILED,     // it stays at its name (errno says why)
};

// Renames the log open at fd aside as <timeText>.log in its folder, or <timeText>_2.log, _3...
// when a log of that second was already renamed aside: never over an existing file. A file
// system without a rename that never replaces (NFS, CIFS) gets a new hard link at the free name,
// then the log's own name goes (platform::PlaceFileAt).
//
// Only the file open at fd is renamed, and by one process only: the one that holds its lock
// (never waited for: a holder is renaming it now) and finds the log's name still leading to it.
// Every writer of the log does the same, so a log that another process renamed aside is left
// where it is, and the newer log at the name is not renamed before it is full itself.
Aside RenameAside(int fd, const std::string& file, const char* timeText) {
  // A file system without locks (ENOLCK and the like) leaves only the identity to go by.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return Aside::ELSEWHERE;
  struct stat open {}, named {};
  if (fstat(fd, &open) != 0 || lstat(file.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
      open.st_ino != named.st_ino)
    return Aside::ELSEWHERE;
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  std::string target = folder + timeText + ".log";
  for (int number = 2;; ++number) {
    switch (platform::PlaceFileAt(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), std::nullopt)) {
      case platform::Placed::PLACED: return Aside::RENAMED;
      case platform::Placed::FAILED: return Aside::FAILED;
      case platform::Placed::TAKEN: break;
    }
    target = folder + timeText + "_" + std::to_string(number) + ".log";
  }
}

}  // namespace

bool SetLogOptions(const char* file, int level, const char* moduleName, int maxSize, int echo) {
  if (!logLock.try_lock_for(LOCK_WAIT)) return false;
  {
    std::lock_guard<std::mutex> s(settingsLock);
    if (file && *file && *file != ' ') {
      // A bare name would follow the caller's working folder around; it belongs with the user's data.
      std::string path = std::string(file).substr(0, 1024);
      settings.file = path[0] == '/' ? path : platform::LocalAppDataFolder() + "/" + path;
    }
    settings.level = level;
    if (moduleName && *moduleName) snprintf(settings.module, sizeof settings.module, "%.9s", moduleName);
    settings.echo = echo;
    settings.maxSize = maxSize;
  }
  logLock.unlock();
  return true;
}

bool LockLogFile(bool lock) {
  if (lock) return logLock.try_lock_for(LOCK_WAIT);
  logLock.unlock();
  return true;
}

int GetLogLevel() { return settings.level; }

QuietLog::QuietLog() { ++quietScopes; }

QuietLog::~QuietLog() { --quietScopes; }

bool WriteLog(int level, int code, const char* format, ...) {
  int configured = settings.level;
  if (configured <= 0 || configured < level || quietScopes > 0) return true;

  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  for (char* p = text; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';

  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char timeText[32];
  snprintf(timeText, sizeof timeText, "%04d%02d%02d-%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec);

  std::string file;
  char module[10];
  int echo;
  long maxSize;
  {
    std::lock_guard<std::mutex> s(settingsLock);
    file = settings.file;
    memcpy(module, settings.module, sizeof module);
    echo = settings.echo;
    maxSize = settings.maxSize;
  }
  // A long text is cut, never its line end; a cut does not split a UTF-8 character.
  char line[1024];
  // Formatted into the whole buffer, so that the byte after a cut is there to be looked at.
  int length = snprintf(line, sizeof line, "%10.10s-%s-%7.7s-%06d:%s", module, timeText, LevelName(level), code, text);
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof line) - 3) {
    length = sizeof line - 3;
    while (length > 0 && (static_cast<unsigned char>(line[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(line + length, "\r\n", 3);

  if (echo) fputs(line, stdout);
  if (file.empty()) return true;
  if (!logLock.try_lock_for(LOCK_WAIT)) return true;

  LogTrouble trouble = LogTrouble::NONE;
  std::string whyFull;
  int fd = OpenLogFile(file, &trouble);
  // A log at its limit when it is opened was left so by a rename aside that failed, or another
  // process renames it aside now: it is renamed aside (or left to that process), and the line
  // goes to the log at the name. While it cannot be renamed, it stops growing at its limit and
  // the line is lost.
  if (fd >= 0 && SizeOf(fd) >= maxSize) {
    const bool failed = RenameAside(fd, file, timeText) == Aside::FAILED;
    if (failed) whyFull = strerror(errno);
    close(fd);
    if (failed) trouble = LogTrouble::FULL;
    fd = failed ? -1 : OpenLogFile(file, &trouble);
  }
  if (fd < 0) {
    logLock.unlock();
    if (trouble != LogTrouble::NONE) SayLogTrouble(file, trouble, maxSize, whyFull);
    return false;
  }
  ssize_t written = write(fd, line, static_cast<size_t>(length) + 2);
  (void)written;  // a log line that cannot be written is lost, as with any full disk
  // The line that reaches the limit is the last one of the file renamed aside (a failure is met
  // again at the next line).
  if (SizeOf(fd) >= maxSize) RenameAside(fd, file, timeText);
  close(fd);
  logLock.unlock();
  return true;
}
