// The update road of both modes: a run fetches the server's list and its signature, checks
// them, and then either updates the installation that started the program (client mode: wait
// for the caller, download, check and install every newer file, restart the caller) or keeps a
// mirror of the server (server mode: copies of the files in the mirror's folder and the list
// that points at them).
#pragma once
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "updater/CallerWatch.h"
#include "updater/FileCopier.h"
#include "updater/InstallJournal.h"
#include "updater/UpdateList.h"
#include "updater/UpdateRoad.h"

namespace updatra {

class UpdateWindow;

struct RoadOptions {
  // The download watchdog's window, in its ticks: a transfer that brings fewer than
  // watchdogMinBytes in one window is given up, a trickle as well as a silence.
  int watchdogTicks = 60;
  uint64_t watchdogMinBytes = 4096;
  // However it goes, a transfer that has not ended after this many ticks is given up.
  int downloadLimitTicks = 30 * 60;
  int probeIntervalMs = 1000;  // between two probes of the caller
  int probeTries = 40;
  CopierLimits limits;
  std::function<bool()> callerRunning;  // default: CallerRunning(path, caller)
  std::function<void()> restartCaller;  // default: RestartCaller(path, caller)
};

class UpdateRun : public QObject, public UpdateRoad {
 public:
  UpdateRun(UpdateWindow& window, RoadOptions options = {});
  ~UpdateRun() override;

  void StartDownload(const std::string& source, const std::string& destination, const std::string& fullKey) override;
  void CancelCopy() override;
  void CallerTick() override;
  void DownloadNextPending() override;
  void CheckQueueDone() override;
  void WatchdogTick() override;
  bool Installing() const override { return installing_; }
  void AbortForClose() override;
  void EndOfRun(bool restartCaller) override;

  int QueuedCount() const { return queuedCount_; }
  const std::string& StageFolder() const { return stage_; }

 private:
  enum class Phase { List, Signature, File };

  void Begin(Phase phase, const std::string& source, const std::string& destination, const std::string& fullKey,
             std::optional<uint64_t> maxBytes);
  void OnProgress(uint64_t total, uint64_t copied);
  void OnComplete(uint64_t bytes);
  void OnFailure(CopyFailure kind, const std::string& reason);
  // status on the current row, with the log's reason where the status does not tell it.
  void DownloadAbort(const std::string& status, bool writeEnd, const std::string& reason = {});

  void AnalyzeUpdateList();
  void AnalyzeServer();
  void AnalysisAbort(const std::string& status);
  void AbortPendingRows();
  void ProbeTick();
  void QueueNewerFiles();

  bool FileAuthentic(const std::string& shortKey, const std::string& staged);
  void ApplyFile(const std::string& fullKey);
  void KeepMirrorCopy(const std::string& fullKey);
  bool CallLibreria(const char* function, const std::string& libraryPath);
  bool RecordServicePack(int16_t servicePack, std::string* error);
  void FinishUpdate();
  void FinishServer();
  void EndNow();

  bool MakeStage();
  std::string Staged(const std::string& shortKey);
  static bool ReadStaged(const std::string& file, std::string* content);
  std::string MirrorCopy(const std::string& shortKey) const;
  bool NamesProgramFile(const std::string& key, const updMaincls& oldLocal) const;
  void RemoveListFiles();
  void RemoveStage();
  std::string Root() const;

  UpdateWindow& window_;
  RoadOptions options_;
  FileCopier copier_;
  InstallJournal journal_;
  std::unique_ptr<updMaincls> updateList_;
  std::unique_ptr<updMaincls> localList_;
  std::set<std::string> toFetch_;  // keys of the list's files the installation lacks
  std::string signature_;
  std::string listSource_;
  std::string listFile_;  // the run's copy of the list, in its staging folder
  Phase phase_ = Phase::List;
  std::string currentKey_;
  std::string stage_;
  uint64_t copiedBytes_ = 0;  // of the transfer under way, as last reported
  uint64_t windowStartBytes_ = 0;  // at the start of the watchdog's window
  int downloadTicks_ = 0;  // in the watchdog's window
  int transferTicks_ = 0;  // since the transfer began
  int queuedCount_ = 0;
  bool installing_ = false;
  bool waiting_ = false;
  int probes_ = 0;
  QTimer probeTimer_;
  std::unique_ptr<BusNameHold> busName_;
};

}  // namespace updatra
