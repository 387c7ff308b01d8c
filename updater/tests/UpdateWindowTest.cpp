// The update window driven in process: its controls at start in both modes, its timers and the
// mirror's schedule, the settings page, the activity list and closing in the middle of a run.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>

#include "platform/DialogControls.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "updater/ActivityList.h"
#include "updater/ListIcons.h"
#include "updater/StatusLog.h"
#include "updater/UpdateWindow.h"
#include "updater/tests/RecordingRoad.h"

using dialogdriver::OnGui;
using lumadex::testsupport::ReadFile;
using namespace updatra;

namespace {

// Splits the file at each "\r\n" pair. Text after the last pair is dropped, and a lone "\n" stays
// inside its line. For example, "a\r\nb" gives {"a"}, and an empty file gives no lines.
std::vector<std::string> LogLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string text = ReadFile(file), line;
  for (size_t i = 0; i < text.size(); ++i) {
    // At the last character, compare reads only the one character that is left, so it never
    // matches there and the loop stays inside the text.
    if (text.compare(i, 2, "\r\n") == 0) {
      lines.push_back(line);
      line.clear();
      // Skips the '\n' of the pair, so it does not start the next line.
      ++i;
    } else {
      line += text[i];
    }
  }
  return lines;
}

// 14 December 2026 is a Monday.
QDateTime At(int day, int hour, int minute) { return QDateTime(QDate(2026, 12, 14 + day - 1), QTime(hour, minute, 5)); }

// Each test gets a new temporary folder. The app path, the path and the server folder all point at
// it, so the log, the downloaded list and live.server are read back from dir.
class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp stops the test before any window is built.
    ASSERT_TRUE(dialogdriver::StartGui());
    // Each test has its own user folders. That is why AScheduleThatCannotFireIsNotSaved can expect
    // no stored CheckType, whatever earlier tests saved.
    lumadex::testsupport::UseOwnUserFolders(dir / "user");
    settings.appPath = dir.path;
    settings.path = dir.path;
    settings.location = "https://upd.example/kdl";
    settings.updName = "app";
    settings.name = "Lumadex";
    settings.serverFolder = dir.path;
  }
  void TearDown() override {
    // Closes open dialogs before deleting the window. The QPointer is null if the window was
    // already deleted, and deleting null does nothing.
    dialogdriver::CloseAllDialogs();
    OnGui([this] { delete window.data(); });
  }
  // The hooks record error boxes, exit codes and failure lines instead of acting on them. The
  // clock returns the fixture's now, so a test moves time by assigning now before a tick.
  // Open(false) builds the window with no road.
  void Open(bool withRoad = true) {
    OnGui([&] {
      WindowHooks hooks;
      hooks.errorBox = [this](const std::string& text) { boxes.push_back(text); };
      hooks.endProcess = [this](int code) { ended.push_back(code); };
      hooks.runFailed = [this](const std::string& text) { failures.push_back(text); };
      hooks.clock = [this] { return now; };
      // The hook lambdas capture this. The fixture outlives the window because TearDown or the
      // test deletes it first.
      window = new UpdateWindow(settings, log, hooks);
      road.window = window;
      if (withRoad) window->SetRoad(&road);
      window->show();
    });
  }
  ActivityList* List() { return window->Activity(); }
  // Reads the status on the GUI thread and copies it out. A row with no status gives "".
  std::string Status(const std::string& fullKey) {
    std::string s;
    OnGui([&] { s = List()->StatusOf(fullKey); });
    return s;
  }
  std::vector<std::string> Tasks() {
    std::vector<std::string> tasks;
    OnGui([&] {
      for (int i = 0; i < List()->topLevelItemCount(); ++i)
        tasks.push_back(List()->topLevelItem(i)->text(COLUMN_TASK).toStdString());
    });
    return tasks;
  }
  // Timer state is read on the GUI thread, like every widget access here.
  bool Active(WindowTimer which) {
    bool active = false;
    OnGui([&] { active = window->Timer(which)->isActive(); });
    return active;
  }
  // Calls the handler directly, times times in one GUI call. No interval is waited for, so a test
  // decides exactly how many ticks happen whether or not the timer is active.
  void Tick(void (UpdateWindow::*handler)(), int times = 1) {
    OnGui([&] {
      for (int i = 0; i < times; ++i) (window->*handler)();
    });
  }

  TempDir dir;
  UpdaterSettings settings;
  // Declared after dir, so dir.path is already set when the log is built: members start in
  // declaration order.
  UpdaterLog log{dir.path};
  RecordingRoad road;
  // Becomes null once the window is deleted, so the repeated delete window.data() in tests and
  // TearDown never deletes twice.
  QPointer<UpdateWindow> window;
  // Monday 14 December 2026, 14:30:05. This gives the list file name UPD_20261214143005.upd
  // checked in the first test.
  QDateTime now = At(1, 14, 30);
  // Texts of error boxes handed to the errorBox hook.
  std::vector<std::string> boxes;
  // Exit codes handed to endProcess. The test process itself keeps running.
  std::vector<int> ended;
  std::vector<std::string> failures;  // the lines for whoever started the program
};

}  // namespace

TEST_F(UpdateWindowTest, ClientWindowStartsACheckAtOnce) {
  Open();
  dialogdriver::Dialog w = window.data();
  EXPECT_EQ(dialogdriver::Title(w), "Vantorel - Updatra");
  EXPECT_EQ(dialogdriver::Text(w, ID_LBL), "Lumadex");
  OnGui([&] {
    auto* tabs = static_cast<QTabWidget*>(platform::FindControl(window, ID_SSTAB1));
    EXPECT_EQ(tabs->tabText(0), "Activity");
    EXPECT_EQ(tabs->tabText(1), "Settings");
    // A client window hides the Settings tab; a mirror shows it (MirrorWindowShowsItsSettings).
    EXPECT_FALSE(tabs->isTabVisible(1));
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_FALSE(window->CopyButton()->isVisible());
    EXPECT_TRUE(window->CancelButton()->isVisible());
    EXPECT_FALSE(window->CopyButton()->isEnabled());
  });
  // Three rows right after Open: the start row, the host row that is still working, and the list
  // download the road now holds.
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"Program Started", "Contacting Host: https://upd.example/kdl",
                                               "Downloading Update List"}));
  // Full keys are "O", the run number, "K" and the short key. The start row belongs to run 0, and
  // the first check is run 1, so "O1KKCH" has the short key "KCH".
  EXPECT_EQ(Status("O0KKPS"), "OK");
  EXPECT_EQ(Status("O1KKCH"), "Working..");
  // The download row has no status yet, because the recording road only notes the download.
  EXPECT_EQ(Status("O1KKDF"), "");
  ASSERT_EQ(road.downloads.size(), 1u);
  EXPECT_EQ(road.downloads[0].source, "https://upd.example/kdl/app.upd");
  // The destination is settings.path plus "UPD_" plus now as year, month, day, hour, minute and
  // second (14:30:05 gives 143005) plus ".upd".
  EXPECT_EQ(road.downloads[0].destination, dir / "UPD_20261214143005.upd");
  EXPECT_EQ(road.downloads[0].fullKey, "O1KKDF");
  EXPECT_EQ(window->listFile, dir / "UPD_20261214143005.upd");
  // Four log lines for three rows: the host row logs its task, and then a second line
  // "task<TAB>status" when its status becomes Working...
  auto lines = LogLines(dir / "updlog.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Starting at ", 0), 0u);
  EXPECT_EQ(lines[1], "Contacting Host: https://upd.example/kdl");
  EXPECT_EQ(lines[2], "Contacting Host: https://upd.example/kdl\tWorking..");
  EXPECT_EQ(lines[3], "Downloading Update List");
  // live.server holds a single CRLF-ended line, "PROC " plus the task of the list download.
  EXPECT_EQ(ReadFile(dir / "live.server"), "PROC Downloading Update List\r\n");
  // None of the six timers runs while the road holds the client's first download.
  for (WindowTimer t : {TMR_CLIENT, TMR_WAIT, TMR_END, TMR_IDLE, TMR_DOWNLOAD, TMR_UPDATE}) EXPECT_FALSE(Active(t)) << t;
}

TEST_F(UpdateWindowTest, TimersHaveTheirIntervalsAndHandOverToTheRoad) {
  settings.serverMode = true;
  Open();
  // Intervals in milliseconds. TMR_UPDATE at 60000 ticks once a minute, which is what the schedule
  // cases count in.
  const std::pair<WindowTimer, int> intervals[] = {{TMR_CLIENT, 300}, {TMR_WAIT, 1000}, {TMR_END, 3000},
                                                   {TMR_IDLE, 100},  {TMR_DOWNLOAD, 1000}, {TMR_UPDATE, 60000}};
  OnGui([&] {
    for (auto [t, ms] : intervals) EXPECT_EQ(window->Timer(t)->interval(), ms) << t;
  });
  // No idle tick reaches the road until downloadIdle is set: not the first four, and not the fifth
  // while a download runs.
  Tick(&UpdateWindow::TmrIdleTick, 4);
  EXPECT_TRUE(road.calls.empty());
  Tick(&UpdateWindow::TmrIdleTick);  // the fifth, while a download runs
  EXPECT_TRUE(road.calls.empty());
  window->downloadIdle = true;
  // With downloadIdle set, ten more idle ticks give two DownloadNextPending calls.
  Tick(&UpdateWindow::TmrIdleTick, 10);
  // The client, wait and download handlers each pass one call to the road: CallerTick,
  // CheckQueueDone and WatchdogTick, in that order.
  Tick(&UpdateWindow::TmrClientTick);
  Tick(&UpdateWindow::TmrWaitTick);
  Tick(&UpdateWindow::TmrDownloadTick);
  EXPECT_EQ(road.calls, (std::vector<std::string>{"DownloadNextPending", "DownloadNextPending", "CallerTick",
                                                  "CheckQueueDone", "WatchdogTick"}));

  // The real timers tick too: the end of a run comes through TmrEnd.
  OnGui([&] {
    // A 1 ms interval makes the real TMR_END fire quickly after AbortRun starts it.
    window->Timer(TMR_END)->setInterval(1);
    window->AbortRun();
  });
  // The end tick rewrites live.server to "END " plus CRLF.
  EXPECT_TRUE(dialogdriver::WaitUntil([&] { return ReadFile(dir / "live.server") == "END \r\n"; }));
  EXPECT_FALSE(Active(TMR_END));
  EXPECT_TRUE(ended.empty());  // a mirror keeps running
}

// With no road the client's check cannot download. It ends as Operation Aborted with TMR_END
// armed, and the end tick writes END and exits with 1.
TEST_F(UpdateWindowTest, WithoutARoadTheCheckEndsAbortedAndTheClientEnds) {
  Open(false);
  EXPECT_EQ(Tasks().back(), "Operation Aborted");
  EXPECT_TRUE(Active(TMR_END));
  Tick(&UpdateWindow::TmrEndTick);
  EXPECT_FALSE(Active(TMR_END));
  EXPECT_EQ(ReadFile(dir / "live.server"), "END \r\n");
  EXPECT_EQ(ended, std::vector<int>{1});
}

// Without a location, the list's address would be a path from the root of the file system.
TEST_F(UpdateWindowTest, ACheckWithoutALocationIsRefusedOnTheHostsRow) {
  // An empty location makes the check stop before any download.
  settings.location.clear();
  Open();
  EXPECT_TRUE(road.downloads.empty());
  // The refusal is shown as the status of the list-download row.
  EXPECT_EQ(Status("O1KKDF"), "No update location");
  Tick(&UpdateWindow::TmrEndTick);
  EXPECT_EQ(ended, std::vector<int>{1});
  ASSERT_EQ(failures.size(), 1u);
  // The line must start with the fixed message followed by "(task: status)". rfind(..., 0) == 0
  // tests it as a prefix.
  EXPECT_EQ(failures[0].rfind("aggiornamento non eseguito: non è indicato da dove prendere la lista degli "
                              "aggiornamenti (Downloading Update List: No update location)",
                              0),
            0u)
      << failures[0];
}

// A mirror runs until its window closes or it is asked to end, and then ends as its last check
// ended: one that checked nothing, or whose check was under way, does not end with 0.
TEST_F(UpdateWindowTest, AMirrorEndsAsItsLastCheckEnded) {
  // One way a mirror can stop, and the exit code and failure line it must give.
  struct Row {
    const char* what;
    bool check;         // a check is started first
    bool checkEnds;     // and ends as it should
    bool signal;        // the program is asked to end; else its window is closed
    int code;
    const char* line;   // the start of the line for whoever started it
  };
  const Row rows[] = {
      {"nothing checked, the window closed", false, false, false, 1,
       "aggiornamento non eseguito: la finestra è stata chiusa prima di ogni controllo (Operation Aborted: Closed "
       "before any check)"},
      {"nothing checked, asked to end", false, false, true, 1,
       "aggiornamento non eseguito: il programma è stato fermato prima di ogni controllo (Operation Aborted: Stopped "
       "before any check)"},
      {"a check under way, asked to end", true, false, true, 1,
       "aggiornamento non eseguito: il programma è stato fermato durante l'aggiornamento (Operation Aborted: "
       "Program stopped)"},
      {"the last check ended as it should", true, true, false, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts with a new window. In the first row window is still null, so the delete does
    // nothing.
    OnGui([this] { delete window.data(); });
    ended.clear();
    failures.clear();
    // A new RecordingRoad clears the calls and downloads left by the previous row. Open sets its
    // window pointer again.
    road = RecordingRoad();
    // Without endRunAtOnce the started check is still under way when the window closes or the
    // program is asked to end.
    road.endRunAtOnce = row.checkEnds;
    settings.serverMode = true;
    Open();
    if (row.check) OnGui([this] { window->StartCheck(); });
    OnGui([&] {
      if (row.signal) window->StopProgram();
      else window->close();
    });
    // Exactly one exit code per row: 1 for the three failing rows, 0 once the last check ended.
    EXPECT_EQ(ended, std::vector<int>{row.code});
    if (!row.line) {
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind(row.line, 0), 0u) << failures[0];
    // Every failing row also leaves the END line in live.server.
    EXPECT_EQ(ReadFile(dir / "live.server"), "END \r\n");
  }
}

TEST_F(UpdateWindowTest, EndOfAClientRunHandsTheRestartToTheRoad) {
  Open();
  // restartCaller is set after Open and still takes effect at the end tick, so it is read when the
  // run ends.
  settings.restartCaller = true;
  Tick(&UpdateWindow::TmrEndTick);
  EXPECT_EQ(road.calls, std::vector<std::string>{"EndOfRun restart"});
  EXPECT_EQ(ended, std::vector<int>{0});
}

TEST_F(UpdateWindowTest, MirrorWindowShowsItsSettings) {
  settings.serverMode = true;
  settings.checkType = CHECK_DAILY;
  settings.hourCheck = 7;
  settings.minuteCheck = 45;
  // dayCheck 0 is shown as Sunday.
  settings.dayCheck = 0;
  // language 0 is shown as Dutch, the last of the six entries.
  settings.language = 0;
  settings.serverFolder = "/srv/mirror";
  Open();
  dialogdriver::Dialog w = window.data();
  OnGui([&] {
    auto* tabs = static_cast<QTabWidget*>(platform::FindControl(window, ID_SSTAB1));
    EXPECT_TRUE(tabs->isTabVisible(1));
    EXPECT_TRUE(window->CopyButton()->isVisible());
    EXPECT_TRUE(window->CopyButton()->isEnabled());
  });
  EXPECT_EQ(Tasks(), std::vector<std::string>{"Program Started"});  // a daily mirror waits for its time
  EXPECT_TRUE(road.downloads.empty());
  EXPECT_TRUE(Active(TMR_UPDATE));
  // The text boxes by offset: 0 is the location, 1 the name, 2 the server folder and 5 the update
  // name.
  EXPECT_EQ(dialogdriver::Text(w, ID_TXTDATIDIR + 0), "https://upd.example/kdl");
  EXPECT_EQ(dialogdriver::Text(w, ID_TXTDATIDIR + 1), "Lumadex");
  EXPECT_EQ(dialogdriver::Text(w, ID_TXTDATIDIR + 2), "/srv/mirror");
  EXPECT_EQ(dialogdriver::Text(w, ID_TXTDATIDIR + 5), "app");
  // The interval boxes by offset: 0 is the minutes between checks, 1 and 2 are the daily hour and
  // minute, and 4 and 3 are the weekly hour and minute. So hour 7 shows in 1 and 4, and minute 45
  // in 2 and 3.
  EXPECT_EQ(dialogdriver::Text(w, ID_TXTINTERVAL + 0), "0");
  for (int i : {1, 4}) EXPECT_EQ(dialogdriver::Text(w, ID_TXTINTERVAL + i), "7");
  for (int i : {2, 3}) EXPECT_EQ(dialogdriver::Text(w, ID_TXTINTERVAL + i), "45");
  // The options by offset: 0 is every n minutes, 1 daily, 2 weekly and 3 manually.
  EXPECT_TRUE(dialogdriver::IsChecked(w, ID_OPT + 1));
  EXPECT_EQ(dialogdriver::Text(w, ID_CMBLANGUAGE), "Dutch");
  EXPECT_EQ(dialogdriver::Text(w, ID_CMBDAY), "Sunday");
  EXPECT_EQ(dialogdriver::ListItems(w, ID_CMBLANGUAGE),
            (std::vector<std::string>{"English", "Italian", "French", "Spanish", "German", "Dutch"}));
  EXPECT_EQ(dialogdriver::ListItems(w, ID_CMBDAY).size(), 7u);

  // The button puts dir.path, the path the fixture gave the settings, back into the server folder
  // box in place of /srv/mirror.
  ASSERT_TRUE(dialogdriver::Click(w, ID_COMMAND1));
  EXPECT_TRUE(dialogdriver::WaitUntil([&] { return platform::GetControlText(window, ID_TXTDATIDIR + 2) == dir.path; }));
}

TEST_F(UpdateWindowTest, ScheduleStartsChecksAtItsTimes) {
  struct Case {
    const char* what;
    int16_t type;
    int32_t interval;
    int16_t hour, minute, day;
    std::vector<QDateTime> ticks;
    size_t checks;  // counting the one at start
  };
  // With TMR_UPDATE once a minute, 30 minutes is 30 ticks. Sixty-one ticks fire at tick 30 and
  // tick 60, which with the check at start makes 3.
  std::vector<QDateTime> thirty(61, At(1, 10, 0));
  std::vector<QDateTime> hundred(100, At(1, 10, 0));
  // Daily at 14:05: only At(1,14,5) and At(2,14,5) match. 14:04, 14:06 and 15:05 do not, and the
  // seconds (always 5) are ignored.
  std::vector<QDateTime> daily = {At(1, 14, 4), At(1, 14, 5), At(1, 14, 6), At(2, 14, 5), At(2, 15, 5)};
  std::vector<QDateTime> week;
  for (int d = 1; d <= 7; ++d) week.push_back(At(d, 14, 5));
  // Day 10 is 23 December. dayCheck 3 matches day 3 (16 December) and day 10, giving 2 checks; the
  // other days of the week give none.
  week.push_back(At(10, 14, 5));  // the Wednesday after
  const Case cases[] = {
      {"every 30 minutes", CHECK_EVERY, 30, 0, 0, 0, thirty, 3},
      {"every 0 minutes: only at start", CHECK_EVERY, 0, 0, 0, 0, hundred, 1},
      {"every day at 14:05", CHECK_DAILY, 0, 14, 5, 0, daily, 2},
      {"Wednesdays at 14:05, started on a Monday", CHECK_WEEKLY, 0, 14, 5, 3, week, 2},
      {"manually, also at midnight", CHECK_MANUALLY, 0, 0, 0, 0, {At(1, 0, 0), At(2, 0, 0)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.serverMode = true;
    settings.checkType = c.type;
    settings.checkInterval = c.interval;
    settings.hourCheck = c.hour;
    settings.minuteCheck = c.minute;
    settings.dayCheck = c.day;
    road.downloads.clear();
    // Each check ends at once, so a later tick is not left out as a check inside a running one.
    road.endRunAtOnce = true;
    // 09:00 on the Monday, before any scheduled time, so a daily or weekly mirror starts with no
    // check.
    now = At(1, 9, 0);
    Open();
    EXPECT_EQ(Active(TMR_UPDATE), c.type != CHECK_MANUALLY);
    for (const QDateTime& t : c.ticks) {
      now = t;
      Tick(&UpdateWindow::TmrUpdateTick);
    }
    EXPECT_EQ(road.downloads.size(), c.checks);
    // Deleted so the next case opens a window built from its own settings.
    OnGui([this] { delete window.data(); });
  }
}

TEST_F(UpdateWindowTest, ACheckInsideARunningCheckIsLeftOut) {
  settings.serverMode = true;
  settings.checkType = CHECK_EVERY;
  settings.checkInterval = 1;
  Open();
  // The check at start is still running, because endRunAtOnce is left unset. The three ticks that
  // would each start a check add no download and no rows.
  Tick(&UpdateWindow::TmrUpdateTick, 3);
  EXPECT_EQ(road.downloads.size(), 1u);
  EXPECT_EQ(Tasks().size(), 3u);
  // Once the run ends, the next tick starts run 2, whose list row has the key "O2KKDF".
  Tick(&UpdateWindow::EndAndRestart);
  Tick(&UpdateWindow::TmrUpdateTick);
  EXPECT_EQ(road.downloads.size(), 2u);
  EXPECT_EQ(road.downloads[1].fullKey, "O2KKDF");
}

TEST_F(UpdateWindowTest, SaveSettingsStoresThePageAndReappliesTheSchedule) {
  settings.serverMode = true;
  settings.checkType = CHECK_EVERY;
  settings.checkInterval = 30;
  road.endRunAtOnce = true;
  Open();
  dialogdriver::Dialog w = window.data();
  // Twenty ticks are short of the 30-minute interval, so only the check at start has run.
  Tick(&UpdateWindow::TmrUpdateTick, 20);
  EXPECT_EQ(road.downloads.size(), 1u);

  // A lowered interval fires at the next tick.
  dialogdriver::SetText(w, ID_TXTINTERVAL + 0, "10 minutes");
  dialogdriver::SetText(w, ID_TXTDATIDIR + 1, "Lumadex 2");
  ASSERT_TRUE(dialogdriver::Click(w, ID_CMDSAVE));
  ASSERT_TRUE(dialogdriver::WaitUntil([&] { return settings.checkInterval == 10; }));
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "CheckInterval"), "10");
  // Option 0 (every n minutes) is stored as CheckType "0".
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "CheckType"), "0");
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "ApplicationName"), "Lumadex 2");
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "Language"), "6");  // language 0 shows Dutch
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "ServerFolder"), dir.path);
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "UPDLocation"), "https://upd.example/kdl");
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "UPDName"), "app");
  EXPECT_EQ(settings.language, 0);  // shown and saved only
  // More than ten ticks have passed since the check at start, so the lowered interval fires on
  // this one tick.
  Tick(&UpdateWindow::TmrUpdateTick);
  EXPECT_EQ(road.downloads.size(), 2u);

  // Weekly: the weekday and time of the week row.
  ASSERT_TRUE(dialogdriver::SetChecked(w, ID_OPT + 2, true));
  dialogdriver::SetText(w, ID_TXTINTERVAL + 4, "6");
  // A minute that is not a number is read as 0, which is still a valid time.
  dialogdriver::SetText(w, ID_TXTINTERVAL + 3, "abc");
  // Rows are saved one above their index: day row 4 is saved as 5, and language row 1 as "2".
  dialogdriver::SelectListRow(w, ID_CMBDAY, 4);
  dialogdriver::SelectListRow(w, ID_CMBLANGUAGE, 1);
  ASSERT_TRUE(dialogdriver::Click(w, ID_CMDSAVE));
  ASSERT_TRUE(dialogdriver::WaitUntil([&] { return settings.checkType == CHECK_WEEKLY; }));
  EXPECT_EQ(settings.hourCheck, 6);
  EXPECT_EQ(settings.minuteCheck, 0);
  EXPECT_EQ(settings.dayCheck, 5);
  // A weekly schedule saves no interval.
  EXPECT_EQ(settings.checkInterval, 0);
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "DayCheck"), "5");
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "Language"), "2");
  EXPECT_TRUE(Active(TMR_UPDATE));

  // "Manually" stops the schedule: no check at midnight.
  ASSERT_TRUE(dialogdriver::SetChecked(w, ID_OPT + 3, true));
  ASSERT_TRUE(dialogdriver::Click(w, ID_CMDSAVE));
  ASSERT_TRUE(dialogdriver::WaitUntil([&] { return settings.checkType == CHECK_MANUALLY; }));
  // Manually stores hour and day as 0, and TMR_UPDATE stops.
  EXPECT_EQ(settings.hourCheck, 0);
  EXPECT_EQ(settings.dayCheck, 0);
  EXPECT_FALSE(Active(TMR_UPDATE));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(UpdateWindowTest, AScheduleThatCannotFireIsNotSaved) {
  settings.serverMode = true;
  Open();
  dialogdriver::Dialog w = window.data();
  struct Case {
    int option;
    int box;
    const char* text;
  };
  // Each case is an option and one wrong box. For every n minutes the interval is 0, not a number,
  // or negative. The daily hour is 24 or the minute 60. The weekly hour is -1 or the minute 75.
  const Case cases[] = {{0, 0, "0"}, {0, 0, "none"}, {0, 0, "-5"}, {1, 1, "24"}, {1, 2, "60"}, {2, 4, "-1"}, {2, 3, "75"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // All five boxes are first set to a valid "1", so the only fault is the box under test.
    for (int i = 0; i < 5; ++i) dialogdriver::SetText(w, ID_TXTINTERVAL + i, "1");
    dialogdriver::SetText(w, ID_TXTINTERVAL + c.box, c.text);
    ASSERT_TRUE(dialogdriver::SetChecked(w, ID_OPT + c.option, true));
    boxes.clear();
    ASSERT_TRUE(dialogdriver::Click(w, ID_CMDSAVE));
    // The refusal arrives as an error box through the hook. Waiting for it also proves the save
    // has run.
    ASSERT_TRUE(dialogdriver::WaitUntil([&] { return !boxes.empty(); }));
    EXPECT_NE(boxes[0].find("not saved"), std::string::npos);
    // A refused save leaves checkType as it was and writes no CheckType setting.
    EXPECT_EQ(settings.checkType, CHECK_MANUALLY);
    EXPECT_FALSE(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "CheckType").has_value());
  }
  EXPECT_FALSE(Active(TMR_UPDATE));
}

TEST_F(UpdateWindowTest, CancelStopsTheDownloadAndGivesTheButtonBack) {
  settings.serverMode = true;
  // The check at start keeps running, so Check Updates stays disabled and Cancel has a download to
  // stop.
  road.endRunAtOnce = false;
  settings.checkType = CHECK_EVERY;
  settings.checkInterval = 5;
  Open();
  dialogdriver::Dialog w = window.data();
  EXPECT_FALSE(dialogdriver::IsEnabled(w, ID_CMDCOPY));
  ASSERT_TRUE(dialogdriver::Click(w, ID_CMDCANCEL));
  // Cancel disables itself and passes CancelCopy to the road. It also gives back the Check Updates
  // button, shows Canceled, hides the progress bar and logs the cancel.
  ASSERT_TRUE(dialogdriver::WaitUntil([&] { return !window->CancelButton()->isEnabled(); }));
  EXPECT_EQ(road.calls, std::vector<std::string>{"CancelCopy"});
  EXPECT_TRUE(dialogdriver::IsEnabled(w, ID_CMDCOPY));
  EXPECT_EQ(dialogdriver::Text(w, ID_LBLSTATUS), "Canceled");
  OnGui([&] { EXPECT_FALSE(window->Progress()->isVisible()); });
  EXPECT_EQ(LogLines(dir / "updlog.txt").back(), "Copy canceled by user");
}

TEST_F(UpdateWindowTest, CheckUpdatesButtonStartsACheck) {
  settings.serverMode = true;
  road.endRunAtOnce = true;
  Open();
  // The mirror has not checked at start, so the click's check is run 1 and its list row is
  // "O1KKDF".
  ASSERT_TRUE(dialogdriver::Click(window.data(), ID_CMDCOPY));
  ASSERT_TRUE(dialogdriver::WaitUntil([&] { return road.downloads.size() == 1; }));
  EXPECT_EQ(road.downloads[0].fullKey, "O1KKDF");
}

TEST_F(UpdateWindowTest, ClosingDuringAnInstallationFinishesTheFileThenUndoesTheRun) {
  Open();
  road.installing = true;
  // While the road reports an installation, close is held back: the window stays shown,
  // ClosePending is set, nothing goes to the road and the wait is logged.
  OnGui([&] { window->close(); });
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->ClosePending());
  EXPECT_TRUE(road.calls.empty());
  EXPECT_EQ(LogLines(dir / "updlog.txt").back(), "Closing after the current file");

  road.installing = false;
  // InstallationFinished completes the held close. The road gets AbortForClose, the window hides
  // and all six timers stop.
  OnGui([&] { window->InstallationFinished(); });
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(road.calls, std::vector<std::string>{"AbortForClose"});
  for (WindowTimer t : {TMR_CLIENT, TMR_WAIT, TMR_END, TMR_IDLE, TMR_DOWNLOAD, TMR_UPDATE}) EXPECT_FALSE(Active(t));
}

TEST_F(UpdateWindowTest, ActivityListKeysStatusesAndMarks) {
  Open();  // run 1 has begun: KCH and KDF
  ActivityList* list = List();
  OnGui([&] {
    // The rows of the check at start: the start row, the host row and the list row.
    EXPECT_EQ(list->RowCount(), 3);
    // ShortKeyOf drops "O", the run digits and one "K": "O12KKDF" gives "KDF" and "O1KK" gives
    // "K".
    EXPECT_EQ(ActivityList::ShortKeyOf("O1KLib"), "Lib");
    EXPECT_EQ(ActivityList::ShortKeyOf("O12KKDF"), "KDF");
    EXPECT_EQ(ActivityList::ShortKeyOf("O1KK"), "K");

    EXPECT_TRUE(list->AddActionRow("F1", "core.so", "F7"));
    EXPECT_TRUE(list->Row("O1KF1"));
    EXPECT_FALSE(list->AddActionRow("KDF", "again", "KDF"));  // the key is taken in this run
    // The third argument is a picture key, and "F16" has no picture (see the ListIcons test), so
    // the row is refused.
    EXPECT_FALSE(list->AddActionRow("X", "no picture", "F16"));
    // RowCount rises by three over the three calls, while only the accepted row adds a top-level
    // item (3 to 4). The refused rows log nothing.
    EXPECT_EQ(list->RowCount(), 6);
    EXPECT_EQ(list->topLevelItemCount(), 4);

    // Once a row is red it stays red when a later status is not red, and RunFailed stays set until
    // ClearRunFailed.
    list->SetStepStatus("KDF", "Unable to download file", true);
    list->SetStepStatus("KDF", "OK", false);
    EXPECT_TRUE(list->IsRed("O1KKDF"));
    EXPECT_EQ(list->StatusOf("O1KKDF"), "OK");
    EXPECT_TRUE(list->RunFailed());
    list->ClearRunFailed();

    // An empty short key changes no row, writes no log line and does not mark the run failed.
    list->SetStepStatus("", "Aborted", true);
    EXPECT_FALSE(list->RunFailed());
    // SetRowStatus by full key makes the row red without marking the run failed. A step status for
    // a short key with no row, like "KXX", marks it failed and logs "<TAB>Aborted".
    list->SetRowStatus("O1KKCH", "Host not found", true);
    EXPECT_TRUE(list->IsRed("O1KKCH"));
    EXPECT_FALSE(list->RunFailed());
    list->SetStepStatus("KXX", "Aborted", true);
    EXPECT_TRUE(list->RunFailed());

    // F1 already has a row in this run, so this fills that row with the pending status, source and
    // destination and adds no item. The count reaches 5 only with run 2's KDF row. The log gets
    // "source -> destination".
    list->AddPendingRow("F1", "https://upd.example/app/F1.zip", "/opt/F1.zip");
    EXPECT_EQ(list->StatusOf("O1KF1"), PENDING_STATUS);
    EXPECT_EQ(list->Row("O1KF1")->text(COLUMN_SOURCE).toStdString(), "https://upd.example/app/F1.zip");
    // The source and destination columns hold text but stay hidden.
    EXPECT_TRUE(list->isColumnHidden(COLUMN_SOURCE));
    EXPECT_TRUE(list->isColumnHidden(COLUMN_DESTINATION));
    EXPECT_EQ(list->FirstPending(), "O1KF1");

    list->SetBold("F1");
    EXPECT_TRUE(list->IsBold("O1KF1"));
    EXPECT_FALSE(list->IsBold("O1KKDF"));

    // The next run reuses the short keys; the earlier rows stay and are no longer found.
    list->NewRun();
    EXPECT_TRUE(list->AddActionRow("KDF", "Downloading Update List", "KDF"));
    // After NewRun, "F1" no longer finds O1KF1. The row keeps its pending status and the log gets
    // "<TAB>Aborted" with no task.
    list->SetStepStatus("F1", "Aborted", true);
    EXPECT_EQ(list->StatusOf("O1KF1"), PENDING_STATUS);
    EXPECT_EQ(list->topLevelItemCount(), 5);
  });
  auto lines = LogLines(dir / "updlog.txt");
  // The last eight log lines cover everything logged since the F1 row was added.
  std::vector<std::string> tail(lines.end() - 8, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "core.so", "Downloading Update List\tUnable to download file", "Downloading Update List\tOK",
                      "Contacting Host: https://upd.example/kdl\tHost not found", "\tAborted",
                      "https://upd.example/app/F1.zip -> /opt/F1.zip", "Downloading Update List", "\tAborted"}))
      << "no line for the empty key, none for the refused rows";
  // live.server still holds its single PROC line for the list download.
  EXPECT_EQ(ReadFile(dir / "live.server"), "PROC Downloading Update List\r\n");
}

TEST(ListIcons, TwentyThreePicturesOfEighteenPixels) {
  ASSERT_TRUE(dialogdriver::StartGui());
  OnGui([] {
    QStringList keys = ListIconKeys();
    // There are exactly 23 picture keys, and each gives a picture whose first size is
    // LIST_ICON_SIZE square.
    EXPECT_EQ(keys.size(), 23);
    for (const QString& key : keys) {
      QIcon icon = ListIcon(key);
      ASSERT_FALSE(icon.isNull()) << key.toStdString();
      EXPECT_EQ(icon.availableSizes().value(0), QSize(LIST_ICON_SIZE, LIST_ICON_SIZE));
    }
    // Keys without a picture, including the empty key, give a null icon. That is what makes
    // AddActionRow refuse "F16".
    for (const char* key : {"F0", "F16", "KXX", ""}) EXPECT_TRUE(ListIcon(QString::fromLatin1(key)).isNull()) << key;
  });
}
