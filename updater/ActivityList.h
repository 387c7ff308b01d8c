// The update window's record of a run: one row per step and per file, named by the key
// "O" + run number + "K" + short key, so that every run reuses the same short keys. The rows are
// also the download queue: a file waits while its status contains "pending". Each operation also
// writes the log and the status file.
#pragma once
#include <QTreeWidget>

#include <optional>
#include <string>
#include <vector>

#include "updater/StatusLog.h"

namespace updatra {

enum ActivityColumn { COLUMN_TASK = 0, COLUMN_STATUS = 1, COLUMN_SOURCE = 2, COLUMN_DESTINATION = 3 };

inline constexpr const char* PENDING_STATUS = "...pending...";

struct FailedRow {
  std::string task;
  std::string status;
  std::string reason;  // what the log says beside the status; empty when the status says it all
};

class ActivityList : public QTreeWidget {
 public:
  ActivityList(UpdaterLog& log, QWidget* parent = nullptr);

  int RowCount() const { return rowCount_; }
  int RunCount() const { return runCount_; }
  // Starts the next run: its rows get the new number.
  int NewRun() { return ++runCount_; }
  bool RunFailed() const { return runFailed_; }
  void ClearRunFailed() { runFailed_ = false; }

  std::string FullKey(const std::string& shortKey) const;
  // The text after the full key's first "K".
  static std::string ShortKeyOf(const std::string& fullKey);

  // False when the row could not be added: its key is already in the list, or its image key
  // names no picture. The attempt still counts in RowCount().
  bool AddActionRow(const std::string& key, const std::string& task, const std::string& imageKey);
  // reason: for a failed row, what made it fail where the status does not tell (the row keeps it
  // for FailedRows; the log has it already).
  void SetStepStatus(const std::string& shortKey, const std::string& status, bool failed,
                     const std::string& reason = {});
  void SetRowStatus(const std::string& fullKey, const std::string& status, bool failed, const std::string& reason = {});
  // The row and the log name the source as ShownAddress shows it.
  void AddPendingRow(const std::string& shortKey, const std::string& source, const std::string& destination);
  void SetBold(const std::string& shortKey);

  QTreeWidgetItem* Row(const std::string& fullKey) const;
  std::string StatusOf(const std::string& fullKey) const;
  bool IsRed(const std::string& fullKey) const;
  bool IsBold(const std::string& fullKey) const;
  // The full key of the first row, in list order, whose status contains "pending".
  std::optional<std::string> FirstPending() const;
  // The rows of the current run marked failed, in list order.
  std::vector<FailedRow> FailedRows() const;

 private:
  void SetStatus(QTreeWidgetItem* row, const std::string& status, bool failed, const std::string& reason);

  UpdaterLog& log_;
  int rowCount_ = 0;
  int runCount_ = 0;
  bool runFailed_ = false;
};

}  // namespace updatra
