#include "updater/StatusLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>

#include "platform/AtomicFile.h"
#include "updater/TextFile.h"

namespace updatra {

std::string DateTimeText(const QDateTime& when) {
  return when.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")).toStdString();
}

UpdaterLog::UpdaterLog(std::string folder) : folder_(std::move(folder)) {}

UpdaterLog::~UpdaterLog() { CloseLog(); }

// Readers (the library's page, a watcher of the installation) never see an empty status file.
void UpdaterLog::WriteStatus(const std::string& text) {
  platform::WriteFileAtomically(folder_ + "/" + STATUS_FILE, text + LINE_END);
}

// A link in the log's place is never followed: truncating it would truncate whatever it names.
void UpdaterLog::OpenLog() {
  CloseLog();
  int fd = open((folder_ + "/" + LOG_FILE).c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ftruncate(fd, 0) != 0)) {
    close(fd);
    fd = -1;
  }
  log_ = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!log_ && fd >= 0) close(fd);
  written_ = log_ != nullptr;
  WriteLog("Starting at " + DateTimeText(QDateTime::currentDateTime()));
}

void UpdaterLog::WriteLog(const std::string& text) {
  if (!log_) return;
  fputs((text + LINE_END).c_str(), log_);
  fflush(log_);
}

void UpdaterLog::CloseLog() {
  if (log_) fclose(log_);
  log_ = nullptr;
}

}  // namespace updatra
