#include "library/core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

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
enum class LogTrouble { NOT_A_FILE, FULL };

// Says where a person sees it (a box, or without a display the error output) why the log gets no
// more lines: once for each file and trouble, not for every line that is lost.
void SayLogTrouble(const std::string& file, LogTrouble trouble, long maxSize) {
  static std::mutex saidLock;
  static std::string said;
  const std::string key = std::to_string(static_cast<int>(trouble)) + file;
  {
    std::lock_guard<std::mutex> s(saidLock);
    if (said == key) return;
    said = key;
  }
  const std::string text =
      trouble == LogTrouble::NOT_A_FILE
          ? "Il registro " + file +
                " non è un file ordinario (una FIFO, un dispositivo o un socket): la libreria lavora senza registro."
          : "Il registro " + file + " ha raggiunto il limite di " + std::to_string(maxSize) +
                " byte e non può essere rinominato nella sua cartella: le righe successive non vengono scritte.";
  // Without a display the box's text also goes to the log, which refuses it: said is already set.
  platform::ShowMessageBox(nullptr, text, "Registro della libreria", platform::MB_ICONWARNING);
}

// The log opened for one line: never through a link another user may have planted, never
// waiting, and only a regular file. A FIFO would keep the call until a reader comes, a device
// or a kernel file is no log: neither is opened, nor written when one takes the name's place
// between the look and the opening. A new log is the user's alone.
int OpenLogFile(const std::string& file, bool* notAFile) {
  struct stat st {};
  *notAFile = lstat(file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
              (!S_ISREG(st.st_mode) || platform::OnKernelFileSystem(file.c_str()));
  if (*notAFile) return -1;
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A FIFO without a reader or a socket that took the name meanwhile: the open fails at once.
    *notAFile = errno == ENXIO || errno == ENODEV;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *notAFile = true;
    close(fd);
    return -1;
  }
  return fd;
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

bool RotateLogFile(const char* timeText) {
  std::string file;
  {
    std::lock_guard<std::mutex> s(settingsLock);
    file = settings.file;
  }
  size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  // Never over an existing file: a log that filled up again within the same second takes the next
  // free number after its time.
  std::string target = folder + timeText + ".log";
  for (int number = 2; renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0; ++number) {
    if (errno != EEXIST) return false;
    target = folder + timeText + "_" + std::to_string(number) + ".log";
  }
  return true;
}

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

  bool notAFile = false, full = false;
  int fd = OpenLogFile(file, &notAFile);
  // A log left full by a rotation that failed (its folder not writable) is renamed aside before
  // it takes the line; while it cannot be, it stops growing at its limit and the line is lost.
  if (fd >= 0 && lseek(fd, 0, SEEK_END) >= maxSize) {
    close(fd);
    full = !RotateLogFile(timeText);
    fd = full ? -1 : OpenLogFile(file, &notAFile);
  }
  if (fd < 0) {
    logLock.unlock();
    if (notAFile || full) SayLogTrouble(file, notAFile ? LogTrouble::NOT_A_FILE : LogTrouble::FULL, maxSize);
    return false;
  }
  ssize_t written = write(fd, line, static_cast<size_t>(length) + 2);
  (void)written;  // a log line that cannot be written is lost, as with any full disk
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  // The line that reaches the limit is the last one of the file renamed aside.
  if (size >= maxSize) RotateLogFile(timeText);
  logLock.unlock();
  return true;
}
