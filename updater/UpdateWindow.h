// The update program's only window: the activity list of the current run with its progress, the
// buttons that start or cancel a check and, in server mode, the mirror's settings page. Its six
// timers drive everything after start-up; the mirror's schedule lives here.
#pragma once
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <string>

#include "updater/UpdaterSettings.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;

namespace updatra {

class ActivityList;
class UpdateRoad;
class UpdaterLog;

// Numbers by which the controls are addressed.
enum WindowControl {
  ID_LBL = 1001, ID_IMAGE1, ID_SSTAB1, ID_LSTACTION, ID_PRGSTATUS, ID_LBLSTATUS, ID_CMDCOPY, ID_CMDCANCEL,
  ID_TXTDATIDIR = 1010,  // + index 0, 1, 2, 5
  ID_COMMAND1 = 1020,
  ID_OPT = 1030,          // + index 0 to 3
  ID_TXTINTERVAL = 1040,  // + index 0 to 4
  ID_CMBDAY = 1050, ID_CMBLANGUAGE, ID_CMDSAVE,
};

enum WindowTimer { TMR_CLIENT, TMR_WAIT, TMR_END, TMR_IDLE, TMR_DOWNLOAD, TMR_UPDATE, TIMER_COUNT };

inline constexpr const char* WINDOW_CAPTION = "Vantorel - Updatra";

struct WindowHooks {
  // A critical-error box captioned "Updatra"; it waits for the user.
  std::function<void(const std::string& text)> errorBox;
  // Ends the process (the end of a client run, or its window closed, a mirror's as well): 0 when
  // the run, a mirror's last check, ended as it should (files installed, or nothing to install),
  // 1 otherwise (a run stopped by closing the window among them, and a mirror that made no check).
  std::function<void(int exitCode)> endProcess;
  // Before such an end with 1: why, for whoever started the program.
  std::function<void(const std::string& text)> runFailed;
  // Local date and time, for the schedule and the list's file name.
  std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
};

class UpdateWindow : public QWidget {
 public:
  UpdateWindow(UpdaterSettings& settings, UpdaterLog& log, WindowHooks hooks, QWidget* parent = nullptr);
  ~UpdateWindow() override;

  // The road is set before the window is shown; without one a check ends as aborted.
  void SetRoad(UpdateRoad* road) { road_ = road; }

  ActivityList* Activity() const { return list_; }
  QTimer* Timer(WindowTimer which) const { return timers_[which]; }
  UpdaterSettings& Settings() { return settings_; }
  UpdaterLog& Log() { return log_; }
  QProgressBar* Progress() const { return progress_; }
  QLabel* ProgressText() const { return status_; }
  QPushButton* CopyButton() const { return copy_; }
  QPushButton* CancelButton() const { return cancel_; }

  void StartCheck();
  void SaveSettings();
  void EndAndRestart();
  // Ends the run as failed: "Operation Aborted", the button back, the end in three seconds.
  void AbortRun();
  // The road has finished installing a file: a close that waited for it goes on.
  void InstallationFinished();
  // The program was asked to end (a stop signal): the window closes, and a run under way stops
  // as when its window is closed, named as stopped.
  void StopProgram();

  // Timer handlers; the timers call them, and so may a test.
  void TmrClientTick();
  void TmrWaitTick();
  void TmrEndTick();
  void TmrIdleTick();
  void TmrDownloadTick();
  void TmrUpdateTick();

  bool downloadIdle = false;
  std::string listFile;
  bool RunInProgress() const { return runInProgress_; }
  bool ClosePending() const { return closePending_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Build();
  QWidget* BuildActivityPage();
  QWidget* BuildSettingsPage();
  void Load();
  void FillSettingsPage();
  void ApplySchedule();
  void CopyClicked();
  void CancelClicked();
  // The end of the process, with the run's outcome.
  void EndProcess();
  // A run under way when the window closes: named as stopped, by its person or by a signal.
  void StopRun();
  // The window of a mirror closes: the process ends as its last check ended.
  void EndMirror(bool stopped);

  UpdaterSettings& settings_;
  UpdaterLog& log_;
  WindowHooks hooks_;
  UpdateRoad* road_ = nullptr;

  QLabel* lbl_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  ActivityList* list_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLineEdit* datiDir_[6] = {};
  QButtonGroup* options_ = nullptr;
  QLineEdit* interval_[5] = {};
  QComboBox* day_ = nullptr;
  QComboBox* language_ = nullptr;
  QTimer* timers_[TIMER_COUNT] = {};

  bool loaded_ = false;
  bool runInProgress_ = false;
  bool runAborted_ = false;
  bool closePending_ = false;
  bool programStopped_ = false;
  int idleTicks_ = 0;
  int minuteTicks_ = 0;
};

}  // namespace updatra
