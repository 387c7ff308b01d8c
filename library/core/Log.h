// The one log file of the library and its engines.
#pragma once

#define LOG_LEVEL_ERROR 1
#define LOG_LEVEL_WARNING 2
#define LOG_LEVEL_INFO 3
#define LOG_LEVEL_DEBUG 4

// Writes one line when the configured level lets it through; false only when the line could not
// reach the log file: it cannot be opened, is named through a link (never followed), is no
// regular file (a FIFO, a device, a socket: never waited for), or is full and cannot be renamed
// aside. The last three are said once, where a person sees them (platform::ShowNotice: nothing
// waits for an answer), and the call goes on without its line.
//
// Several processes may write one log (the service and a person's scripts share the default
// one): each line goes to the file whole, in one appending write, and the log that reaches its
// limit is renamed aside by exactly one of them, the one that holds it; the others open the new
// log at the name.
bool WriteLog(int level, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool SetLogOptions(const char* file, int level, const char* moduleName, int maxSize, int echo);
bool LockLogFile(bool lock);
int GetLogLevel();

// While one lives, the lines its thread writes (its engines' too) are dropped: for work whose
// every line would repeat, once for each item of a caller's input, what the caller writes once
// for the whole, so that what one call writes stays bounded whatever its input.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};
