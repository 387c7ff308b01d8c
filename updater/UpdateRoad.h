// What the window hands to the update road: the fetching, the queue, the installation and the
// end of a run. The window owns the timers and the activity list; the road does the work.
#pragma once
#include <string>

namespace updatra {

class UpdateRoad {
 public:
  virtual ~UpdateRoad() = default;

  // Fetches source into destination for the row named by fullKey.
  virtual void StartDownload(const std::string& source, const std::string& destination, const std::string& fullKey) = 0;
  // The "Cancel Update" button.
  virtual void CancelCopy() = 0;
  // Ticks of the window's timers that belong to the road.
  virtual void CallerTick() = 0;           // tmrClient
  virtual void DownloadNextPending() = 0;  // TmrIdle, every fifth tick while no download runs
  virtual void CheckQueueDone() = 0;       // TmrWait
  virtual void WatchdogTick() = 0;         // TmrDownload
  // True while a file is being installed: a close of the window waits for it.
  virtual bool Installing() const = 0;
  // The window closes in the middle of a run: undo what the run installed.
  virtual void AbortForClose() = 0;
  // The end of a client run, before the process ends: remove what the run staged and, when
  // restartCaller, start the caller again.
  virtual void EndOfRun(bool restartCaller) = 0;
};

}  // namespace updatra
