/*
 * Builds the updater's one window, wires six timers to the tick handlers and keeps the run's
 * state: runInProgress_, runAborted_, closePending_ and programStopped_. On the first show, Load
 * starts a check at once in client mode, or in server mode only for the every-N-minutes schedule.
 * StartCheck hands the list download to the road, and the road then drives the run through the
 * timer ticks. A run ends through AbortRun and TMR_END, through EndAndRestart, or through
 * closeEvent, and each of these ends in EndProcess, which reports the outcome through the hooks.
 */
#include "updater/UpdateWindow.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>

#include "updater/ShownAddress.h"
#include "platform/DialogControls.h"
#include "updater/ActivityList.h"
#include "updater/ListIcons.h"
#include "updater/Numbers.h"
#include "updater/RunFailure.h"
#include "updater/StatusLog.h"
#include "updater/UpdateRoad.h"

namespace updatra {
namespace {

// Qt and the settings hold text as UTF-8; these two convert in each direction.
QString Q(const std::string& text) { return QString::fromUtf8(text.c_str()); }
std::string S(const QString& text) { return text.toUtf8().toStdString(); }

// Gives a control its numeric id and object name and returns it, so a widget can be created,
// tagged and stored in one expression.
template <typename W>
W* Tagged(W* widget, int id, const char* name) {
  platform::SetControlId(widget, id);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// The number at the start of a box of the settings page; text without one counts as 0.
long long BoxNumber(const QLineEdit* box) {
  // When Rounded gives no value the result is -1, which fails every schedule check, so
  // SaveSettings refuses the save instead of storing a clamped value.
  return Rounded(LeadingNumber(S(box->text())), INT32_MIN, INT32_MAX).value_or(-1);
}

const char* const DAYS[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const LANGUAGES[] = {"English", "Italian", "French", "Spanish", "German", "Dutch"};

// Indexed by WindowTimer, so the order must match that enum and the handler table in the
// constructor. Intervals are in milliseconds: TMR_END's 3000 is the three-second pause after an
// abort, and TMR_UPDATE's 60000 makes each tick one minute of the schedule.
const char* const TIMER_NAMES[TIMER_COUNT] = {"tmrClient", "TmrWait", "TmrEnd", "TmrIdle", "TmrDownload", "TmrUpdate"};
const int TIMER_INTERVALS[TIMER_COUNT] = {300, 1000, 3000, 100, 1000, 60000};

constexpr const char* SCHEDULE_REFUSED =
    "The schedule was not saved: the hour must be 0 to 23, the minute 0 to 59 and the interval at least 1 minute.";

}  // namespace

UpdateWindow::UpdateWindow(UpdaterSettings& settings, UpdaterLog& log, WindowHooks hooks, QWidget* parent)
    : QWidget(parent), settings_(settings), log_(log), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("frmUpdate"));
  setWindowTitle(QString::fromLatin1(WINDOW_CAPTION));
  setWindowIcon(QIcon(EmblemPixmap(32)));
  Build();
  using Handler = void (UpdateWindow::*)();
  // The handler for timer i is at index i, in the same order as TIMER_NAMES and TIMER_INTERVALS.
  const Handler handlers[TIMER_COUNT] = {&UpdateWindow::TmrClientTick, &UpdateWindow::TmrWaitTick,
                                         &UpdateWindow::TmrEndTick,    &UpdateWindow::TmrIdleTick,
                                         &UpdateWindow::TmrDownloadTick, &UpdateWindow::TmrUpdateTick};
  for (int i = 0; i < TIMER_COUNT; ++i) {
    auto* timer = new QTimer(this);
    timer->setObjectName(QString::fromLatin1(TIMER_NAMES[i]));
    timer->setInterval(TIMER_INTERVALS[i]);
    connect(timer, &QTimer::timeout, this, handlers[i]);
    timers_[i] = timer;
  }
  // The schedule compares the clock's minute at every tick: a coarse timer could skip one.
  timers_[TMR_UPDATE]->setTimerType(Qt::PreciseTimer);
}

UpdateWindow::~UpdateWindow() = default;

void UpdateWindow::Build() {
  auto* image = Tagged(new QLabel, ID_IMAGE1, "Image1");
  image->setPixmap(EmblemPixmap(48));
  // Placeholder text; Load replaces it with the application name from the settings.
  lbl_ = Tagged(new QLabel(QStringLiteral("Prodotto")), ID_LBL, "lbl");
  QFont big = lbl_->font();
  big.setPointSizeF(13.5);
  lbl_->setFont(big);
  auto* top = new QHBoxLayout;
  top->addWidget(image);
  top->addWidget(lbl_, 1);

  tabs_ = Tagged(new QTabWidget, ID_SSTAB1, "SSTab1");
  tabs_->addTab(BuildActivityPage(), QStringLiteral("Activity"));
  tabs_->addTab(BuildSettingsPage(), QStringLiteral("Settings"));

  progress_ = Tagged(new QProgressBar, ID_PRGSTATUS, "prgStatus");
  progress_->setRange(0, 100);
  progress_->setVisible(false);  // shown by the first progress of a download
  status_ = Tagged(new QLabel, ID_LBLSTATUS, "lblStatus");
  copy_ = Tagged(new QPushButton(QStringLiteral("Check Updates")), ID_CMDCOPY, "cmdCopy");
  cancel_ = Tagged(new QPushButton(QStringLiteral("Cancel Update")), ID_CMDCANCEL, "cmdCancel");
  // Load shows it; before the first show, only Check Updates is visible.
  cancel_->setVisible(false);
  connect(copy_, &QPushButton::clicked, this, &UpdateWindow::CopyClicked);
  connect(cancel_, &QPushButton::clicked, this, &UpdateWindow::CancelClicked);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(copy_);
  buttons->addWidget(cancel_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(tabs_, 1);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  layout->addLayout(buttons);
  resize(600, 460);
}

QWidget* UpdateWindow::BuildActivityPage() {
  auto* page = new QWidget;
  list_ = Tagged(new ActivityList(log_), ID_LSTACTION, "lstAction");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(list_);
  return page;
}

QWidget* UpdateWindow::BuildSettingsPage() {
  auto* page = new QWidget;
  // Only boxes 0, 1, 2 and 5 are created, with ids 1010, 1011, 1012 and 1015; datiDir_[3] and
  // datiDir_[4] stay null.
  const char* const boxNames[6] = {"TxtDatiDir0", "TxtDatiDir1", "TxtDatiDir2", "", "", "TxtDatiDir5"};
  for (int i : {0, 1, 2, 5}) datiDir_[i] = Tagged(new QLineEdit, ID_TXTDATIDIR + i, boxNames[i]);
  const char* const intervalNames[5] = {"TxtInterval0", "TxtInterval1", "TxtInterval2", "TxtInterval3", "TxtInterval4"};
  for (int i = 0; i < 5; ++i) {
    interval_[i] = Tagged(new QLineEdit, ID_TXTINTERVAL + i, intervalNames[i]);
    interval_[i]->setMaximumWidth(i == 0 ? 60 : 36);
  }
  auto* browse = Tagged(new QPushButton(QStringLiteral("Browse...")), ID_COMMAND1, "Command1");
  // Browse opens no dialog: it puts the program's own appPath into the server-folder box.
  connect(browse, &QPushButton::clicked, this, [this] { datiDir_[2]->setText(Q(settings_.appPath)); });
  day_ = Tagged(new QComboBox, ID_CMBDAY, "CmbDay");
  // Item data runs from 1 for Monday to 7 for Sunday, the same numbering as QDate::dayOfWeek,
  // which TmrUpdateTick compares with dayCheck.
  for (int i = 0; i < 7; ++i) day_->addItem(QString::fromLatin1(DAYS[i]), i + 1);
  language_ = Tagged(new QComboBox, ID_CMBLANGUAGE, "CmbLanguage");
  for (int i = 0; i < 6; ++i) language_->addItem(QString::fromLatin1(LANGUAGES[i]), i + 1);
  auto* save = Tagged(new QPushButton(QStringLiteral("Save Settings")), ID_CMDSAVE, "CmdSave");
  connect(save, &QPushButton::clicked, this, &UpdateWindow::SaveSettings);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("UPD Location")), 0, 0);
  grid->addWidget(datiDir_[0], 0, 1);
  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(QStringLiteral("UPD Name")));
  nameRow->addWidget(datiDir_[5]);
  nameRow->addWidget(new QLabel(QStringLiteral(".upd")));
  grid->addLayout(nameRow, 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("Application")), 1, 0);
  grid->addWidget(datiDir_[1], 1, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("Server Folder")), 2, 0);
  grid->addWidget(datiDir_[2], 2, 1);
  grid->addWidget(browse, 2, 2, Qt::AlignLeft);

  auto* schedule = new QGroupBox(QStringLiteral("Check for updates:"));
  auto* rows = new QGridLayout(schedule);
  options_ = new QButtonGroup(this);
  const char* const optionTexts[4] = {"every", "every day at", "one time per week on", "manually"};
  const char* const optionNames[4] = {"Opt0", "Opt1", "Opt2", "Opt3"};
  for (int i = 0; i < 4; ++i) {
    auto* option = Tagged(new QRadioButton(QString::fromLatin1(optionTexts[i])), ID_OPT + i, optionNames[i]);
    // Each button's id equals its CheckType value (0 every, 1 daily, 2 weekly, 3 manually), so
    // checkedId and button(checkType) map straight to the setting.
    options_->addButton(option, i);
    rows->addWidget(option, i, 0);
  }
  auto line = [](std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets) row->addWidget(w);
    row->addStretch(1);
    return row;
  };
  auto label = [](const char* text) { return new QLabel(QString::fromLatin1(text)); };
  rows->addLayout(line({interval_[0], label("minutes")}), 0, 1);
  rows->addLayout(line({interval_[1], label(":"), interval_[2]}), 1, 1);
  // The weekly row puts the hour in interval_[4] and the minute in interval_[3], the reverse of
  // the daily row's [1]:[2]; SaveSettings and FillSettingsPage depend on this mapping.
  rows->addLayout(line({day_, label("at"), interval_[4], label(":"), interval_[3]}), 2, 1);

  auto* last = new QHBoxLayout;
  last->addWidget(new QLabel(QStringLiteral("Language")));
  last->addWidget(language_);
  last->addStretch(1);
  last->addWidget(save);

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(grid);
  layout->addWidget(schedule);
  layout->addLayout(last);
  layout->addStretch(1);
  return page;
}

void UpdateWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Load runs only on the first show; a later show or restore does not start another check.
  if (!loaded_) {
    loaded_ = true;
    Load();
  }
}

void UpdateWindow::Load() {
  tabs_->setTabVisible(1, settings_.serverMode);
  tabs_->setCurrentIndex(0);
  cancel_->setVisible(true);
  copy_->setVisible(settings_.serverMode);
  list_->AddActionRow("KPS", "Program Started", "KPS");
  list_->SetStepStatus("KPS", "OK", false);
  lbl_->setText(Q(settings_.name));
  if (settings_.serverMode) {
    FillSettingsPage();
    ApplySchedule();
    // In server mode only the every-N-minutes schedule checks at once; the daily and weekly
    // schedules wait for the matching minute, and manual mode waits for the button.
    if (settings_.checkType == CHECK_EVERY) StartCheck();
  } else {
    StartCheck();
  }
}

void UpdateWindow::FillSettingsPage() {
  int language = language_->findData(settings_.language);
  // findData returns -1 for a stored value no item carries; the last entry is then selected.
  language_->setCurrentIndex(language >= 0 ? language : language_->count() - 1);
  int day = day_->findData(settings_.dayCheck);
  day_->setCurrentIndex(day >= 0 ? day : day_->count() - 1);
  interval_[0]->setText(QString::number(settings_.checkInterval));
  interval_[1]->setText(QString::number(settings_.hourCheck));
  // The daily and weekly boxes show the same stored hour and minute, since there is one saved
  // pair.
  interval_[4]->setText(QString::number(settings_.hourCheck));
  interval_[2]->setText(QString::number(settings_.minuteCheck));
  interval_[3]->setText(QString::number(settings_.minuteCheck));
  datiDir_[0]->setText(Q(settings_.location));
  datiDir_[5]->setText(Q(settings_.updName));
  datiDir_[1]->setText(Q(settings_.name));
  datiDir_[2]->setText(Q(settings_.serverFolder));
  // An out-of-range checkType has no button, so no option is checked and SaveSettings will ignore
  // the page.
  if (QAbstractButton* option = options_->button(settings_.checkType)) option->setChecked(true);
}

// The schedule timer runs for every timed check type; the weekday is tested at each tick.
void UpdateWindow::ApplySchedule() {
  QTimer* timer = timers_[TMR_UPDATE];
  // An active timer is left running, because start() would restart it and move the minute ticks.
  if (settings_.checkType == CHECK_MANUALLY) timer->stop();
  else if (!timer->isActive()) timer->start();
}

void UpdateWindow::StartCheck() {
  // One run at a time: a scheduled check that falls inside a run is left out.
  if (runInProgress_) {
    log_.WriteLog("Check skipped: a check is running");
    return;
  }
  // Set before anything can fail, so that an abort below still ends through TMR_END and
  // EndAndRestart.
  runInProgress_ = true;
  runAborted_ = false;
  log_.OpenLog();
  list_->NewRun();
  list_->AddActionRow("KCH", "Contacting Host: " + ShownAddress(settings_.location), "KCH");
  list_->SetStepStatus("KCH", "Working..", false);
  list_->AddActionRow("KDF", "Downloading Update List", "KDF");
  copy_->setEnabled(false);
  // The local time adds 14 digits down to the second, so two runs in the same second would share
  // one file name.
  listFile = settings_.appPath + "/UPD_" + S(hooks_.clock().toString(QStringLiteral("yyyyMMddHHmmss"))) + ".upd";
  // Without a location the list's address would be a path from the file system's root.
  if (settings_.location.empty()) {
    list_->SetStepStatus("KCH", "Aborted", true);
    list_->SetStepStatus("KDF", "No update location", true);
    AbortRun();
  } else if (road_) {
    // The list's address is the location, then the name, then ".upd"; the KDF row's key lets the
    // road report on that row.
    road_->StartDownload(settings_.location + "/" + settings_.updName + ".upd", listFile, list_->FullKey("KDF"));
  } else {
    // Without a road nothing can download, so the check ends as aborted.
    AbortRun();
  }
}

void UpdateWindow::AbortRun() {
  runAborted_ = true;
  list_->AddActionRow("KAB", "Operation Aborted", "KAB");
  copy_->setEnabled(true);
  // TmrEndTick fires once, 3000 ms later; it stops this timer itself and calls EndAndRestart.
  timers_[TMR_END]->start();
}

void UpdateWindow::SaveSettings() {
  int type = options_->checkedId();
  // checkedId is -1 when no option is checked, and the click then does nothing.
  if (type < CHECK_EVERY) return;
  long long interval = 0, hour = 0, minute = 0, day = 0;
  switch (type) {
    case CHECK_EVERY: interval = BoxNumber(interval_[0]); break;
    case CHECK_DAILY:
      hour = BoxNumber(interval_[1]);
      minute = BoxNumber(interval_[2]);
      break;
    case CHECK_WEEKLY:
      hour = BoxNumber(interval_[4]);
      minute = BoxNumber(interval_[3]);
      day = day_->currentData().toInt();
      break;
  }
  // Fields that the chosen type does not use stay 0, which passes ValidHour and ValidMinute. For
  // example, weekly with "25" in the hour box fails ValidHour, and nothing is stored.
  bool valid = ValidHour(static_cast<int>(hour)) && ValidMinute(static_cast<int>(minute)) &&
               (type != CHECK_EVERY || ValidInterval(static_cast<int>(interval)));
  if (!valid) {
    if (hooks_.errorBox) hooks_.errorBox(SCHEDULE_REFUSED);
    return;
  }
  settings_.checkType = static_cast<int16_t>(type);
  settings_.checkInterval = static_cast<int32_t>(interval);
  settings_.hourCheck = static_cast<int16_t>(hour);
  settings_.minuteCheck = static_cast<int16_t>(minute);
  settings_.dayCheck = static_cast<int16_t>(day);
  // The folder and name boxes are stored as typed; only the schedule numbers are checked.
  settings_.location = S(datiDir_[0]->text());
  settings_.updName = S(datiDir_[5]->text());
  settings_.name = S(datiDir_[1]->text());
  settings_.serverFolder = S(datiDir_[2]->text());

  auto save = [](const char* key, const std::string& value) { SaveSetting(SETTINGS_APPLICATION, SERVER_SECTION, key, value); };
  save("CheckType", std::to_string(settings_.checkType));
  save("CheckInterval", std::to_string(settings_.checkInterval));
  save("HourCheck", std::to_string(settings_.hourCheck));
  save("MinuteCheck", std::to_string(settings_.minuteCheck));
  save("DayCheck", std::to_string(settings_.dayCheck));
  save("UPDLocation", settings_.location);
  // The stored language is the combo's data, from 1 to 6.
  save("Language", std::to_string(language_->currentData().toInt()));
  save("ApplicationName", settings_.name);
  save("UPDName", settings_.updName);
  save("ServerFolder", settings_.serverFolder);
  // Run after the store so that switching to manual stops the schedule timer and switching away
  // starts it.
  ApplySchedule();
}

void UpdateWindow::CopyClicked() {
  log_.WriteLog("Starting check requested user");
  StartCheck();
}

void UpdateWindow::CancelClicked() {
  log_.WriteLog("Copy canceled by user");
  // Only the road's current copy is cancelled; the run's end is left to the road.
  if (road_) road_->CancelCopy();
  copy_->setEnabled(true);
  cancel_->setEnabled(false);
  progress_->setVisible(false);
  status_->setText(QStringLiteral("Canceled"));
}

void UpdateWindow::EndAndRestart() {
  log_.WriteStatus("END ");
  runInProgress_ = false;
  // A mirror keeps its process after a check: clearing runInProgress_ lets the next scheduled
  // check start.
  if (settings_.serverMode) return;
  // In client mode, the road finishes the run, restarting the caller when restartCaller is set,
  // before the process ends.
  if (road_) road_->EndOfRun(settings_.restartCaller);
  EndProcess();
}

void UpdateWindow::EndProcess() {
  // The failure text goes out only for an aborted run, with the log's path only when something was
  // written to the log.
  if (runAborted_ && hooks_.runFailed)
    hooks_.runFailed(RunFailureText(list_->FailedRows(), log_.Written() ? log_.Folder() + "/" + LOG_FILE : ""));
  // Exit code 0 for a run that ended as it should and 1 for an aborted one.
  if (hooks_.endProcess) hooks_.endProcess(runAborted_ ? 1 : 0);
}

void UpdateWindow::TmrClientTick() {
  if (road_) road_->CallerTick();
}

void UpdateWindow::TmrWaitTick() {
  if (road_) road_->CheckQueueDone();
}

void UpdateWindow::TmrEndTick() {
  timers_[TMR_END]->stop();
  EndAndRestart();
}

void UpdateWindow::TmrIdleTick() {
  // TMR_IDLE ticks every 100 ms, so the next pending download is tried every fifth tick, every 500
  // ms, and only while downloadIdle is set.
  if (++idleTicks_ < 5) return;
  idleTicks_ = 0;
  if (downloadIdle && road_) road_->DownloadNextPending();
}

void UpdateWindow::TmrDownloadTick() {
  if (road_) road_->WatchdogTick();
}

void UpdateWindow::TmrUpdateTick() {
  QDateTime now = hooks_.clock();
  switch (settings_.checkType) {
    case CHECK_EVERY:
      // At or past the interval: an interval lowered below the count fires at the next tick.
      if (ValidInterval(settings_.checkInterval) && ++minuteTicks_ >= settings_.checkInterval) {
        minuteTicks_ = 0;
        StartCheck();
      }
      break;
    case CHECK_WEEKLY:
      // dayOfWeek gives 1 to 7; a dayCheck of 0, which the settings allow, matches no day, so such
      // a weekly schedule never fires.
      if (now.date().dayOfWeek() != settings_.dayCheck) break;
      [[fallthrough]];
    case CHECK_DAILY:
      // The check starts on the tick whose clock hour and minute equal the saved ones; a start
      // while a run is under way is dropped by StartCheck.
      if (now.time().hour() == settings_.hourCheck && now.time().minute() == settings_.minuteCheck) StartCheck();
      break;
    default:
      break;
  }
}

void UpdateWindow::InstallationFinished() {
  // closePending_ was set by a close that came during an install; closing again re-enters
  // closeEvent now that the file is done.
  if (closePending_) close();
}

void UpdateWindow::StopProgram() {
  // Set before close so that StopRun and EndMirror name a stop signal rather than a closed window.
  programStopped_ = true;
  close();
}

// Closing while a file is being installed would leave it half written: the close waits for the
// file, then the road undoes the run.
void UpdateWindow::closeEvent(QCloseEvent* event) {
  if (road_ && road_->Installing()) {
    if (!closePending_) log_.WriteLog("Closing after the current file");
    closePending_ = true;
    event->ignore();
    return;
  }
  // A run still under way when its window closes is stopped: it installed nothing. One that has
  // come to its end closes as it ended.
  bool stopped = runInProgress_ && !timers_[TMR_END]->isActive();
  // Stopping every timer first keeps any tick from reaching the road or the schedule after the
  // close.
  for (QTimer* timer : timers_) timer->stop();
  if (road_ && runInProgress_) road_->AbortForClose();
  event->accept();
  if (settings_.serverMode) return EndMirror(stopped);
  // With no client run under way, the close does not call endProcess here.
  if (!runInProgress_) return;
  if (stopped) StopRun();
  log_.WriteStatus("END ");
  runInProgress_ = false;
  EndProcess();
}

void UpdateWindow::StopRun() {
  log_.WriteLog(programStopped_ ? "Update stopped: the program was asked to end" : "Update stopped: the window was closed");
  list_->AddActionRow("KAB", "Operation Aborted", "KAB");
  list_->SetStepStatus("KAB", programStopped_ ? "Program stopped" : "Window closed", true);
  runAborted_ = true;
}

// A mirror ends when its window closes, or when it is asked to: as its last check ended, a check
// under way as stopped. One that made no check has nothing to show for its time.
void UpdateWindow::EndMirror(bool stopped) {
  if (stopped) StopRun();
  // RunCount 0 means no check was ever started, so the end is counted as failed.
  if (list_->RunCount() == 0) {
    list_->AddActionRow("KAB", "Operation Aborted", "KAB");
    list_->SetStepStatus("KAB", programStopped_ ? "Stopped before any check" : "Closed before any check", true);
  }
  // The exit code follows whether the list reports any failed row, which covers both a stopped
  // check and a mirror with no check.
  runAborted_ = !list_->FailedRows().empty();
  log_.WriteStatus("END ");
  runInProgress_ = false;
  EndProcess();
}

}  // namespace updatra
