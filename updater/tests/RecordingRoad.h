// Stands in for the update road where a window test needs one: records what the window hands it.
#pragma once
#include <string>
#include <vector>

#include "updater/UpdateRoad.h"
#include "updater/UpdateWindow.h"

namespace updatra {

class RecordingRoad : public UpdateRoad {
 public:
  void StartDownload(const std::string& source, const std::string& destination, const std::string& fullKey) override {
    downloads.push_back({source, destination, fullKey});
    if (endRunAtOnce && window) window->EndAndRestart();
  }
  void CancelCopy() override { calls.push_back("CancelCopy"); }
  void CallerTick() override { calls.push_back("CallerTick"); }
  void DownloadNextPending() override { calls.push_back("DownloadNextPending"); }
  void CheckQueueDone() override { calls.push_back("CheckQueueDone"); }
  void WatchdogTick() override { calls.push_back("WatchdogTick"); }
  bool Installing() const override { return installing; }
  void AbortForClose() override { calls.push_back("AbortForClose"); }
  void EndOfRun(bool restartCaller) override { calls.push_back(restartCaller ? "EndOfRun restart" : "EndOfRun"); }

  struct Download {
    std::string source, destination, fullKey;
  };
  std::vector<Download> downloads;
  std::vector<std::string> calls;
  bool installing = false;
  bool endRunAtOnce = false;
  UpdateWindow* window = nullptr;
};

}  // namespace updatra
