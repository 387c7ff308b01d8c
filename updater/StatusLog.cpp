#include "updater/StatusLog.h"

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

void UpdaterLog::OpenLog() {
  CloseLog();
  log_ = fopen((folder_ + "/" + LOG_FILE).c_str(), "wb");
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
