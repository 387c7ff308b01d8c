// The status file "live.server" (one line naming the current step, rewritten at every step) and
// the log "updlog.txt" (created anew at the start of every check), both in the program's folder.
// Their failures never stop the work.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

class QDateTime;

namespace updatra {

inline constexpr const char* STATUS_FILE = "live.server";
inline constexpr const char* LOG_FILE = "updlog.txt";

// The local date and time as the program writes it.
std::string DateTimeText(const QDateTime& when);

class UpdaterLog {
 public:
  explicit UpdaterLog(std::string folder);
  ~UpdaterLog();
  UpdaterLog(const UpdaterLog&) = delete;
  UpdaterLog& operator=(const UpdaterLog&) = delete;

  void WriteStatus(const std::string& text);
  // Truncates the log and writes "Starting at " with the current date and time.
  void OpenLog();
  // Does nothing while no log is open.
  void WriteLog(const std::string& text);
  void CloseLog();
  // Whether the last OpenLog made the log, which then holds that check's steps, also once closed.
  bool Written() const { return written_; }

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  FILE* log_ = nullptr;
  bool written_ = false;
};

}  // namespace updatra
