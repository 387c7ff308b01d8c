#include "updater/Program.h"

#include <QApplication>
#include <QDialog>
#include <QLayout>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/QtTranslations.h"
#include "platform/StopSignals.h"
#include "updater/StartUp.h"
#include "updater/UpdateRun.h"
#include "updater/UpdateWindow.h"

namespace updatra {

std::function<void(const std::string&)> ErrorBox(bool headless) {
  if (headless)
    return [](const std::string& text) { std::fprintf(stderr, "%s: %s\n", PROGRAM_CAPTION, text.c_str()); };
  return [](const std::string& text) {
    platform::ShowMessageBox(nullptr, text, PROGRAM_CAPTION, platform::MB_OK | platform::MB_ICONERROR);
  };
}

int ProgramMain(int argc, char** argv) {
  // Started by the library where no desktop runs, the work still goes on: every step still
  // reaches the status file, the log and the activity list.
  bool headless = !platform::DisplayConfigured();
  if (headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  platform::InstallQtTranslations();
  // Asked to end (a kill, Ctrl+C, the terminal gone), it ends as when its window is closed: a run
  // under way is undone, what it staged removed, and the end is said. The signal is taken from
  // the start and acted on in the event loop, once the window is there; one that comes while the
  // program ends changes nothing of its end. Before the window, the only event loop is that of
  // the box of a start refused: the box goes, and the program ends as its OK would end it.
  UpdateWindow* stopTarget = nullptr;
  platform::CatchStopSignals(&app, [&stopTarget] {
    if (stopTarget) {
      stopTarget->StopProgram();
    } else if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      box->reject();
    }
  });

  StartContext context;
  context.appPath = QCoreApplication::applicationDirPath().toStdString();
  for (int i = 1; i < argc; ++i) context.arguments.emplace_back(argv[i]);
  context.errorBox = ErrorBox(headless);
  context.failureLine = ErrorBox(true);
  context.headless = headless;

  UpdaterSettings settings;
  UpdaterLog log(context.appPath);
  InstanceLock lock;
  StartOutcome outcome = StartUp(context, settings, log, lock);
  if (outcome != StartOutcome::ShowWindow) return ExitCodeOf(outcome);

  WindowHooks hooks;
  hooks.errorBox = context.errorBox;
  // The run's outcome is the program's, also when the window it ends with was the last one: Qt
  // then quits by itself, with 0.
  std::optional<int> outcomeCode;
  hooks.endProcess = [&outcomeCode](int code) {
    outcomeCode = code;
    QCoreApplication::exit(code);
  };
  // With a window or without, the reason goes where whoever started the program reads it.
  hooks.runFailed = ErrorBox(true);
  UpdateWindow window(settings, log, hooks);
  // Nobody sees the offscreen window: its layout asks for no minimum size, which the offscreen
  // platform cannot keep and answers with a warning at every change of the window's rows.
  if (headless && window.layout()) window.layout()->setSizeConstraint(QLayout::SetNoConstraint);
  UpdateRun road(window);
  window.SetRoad(&road);
  stopTarget = &window;
  window.show();
  int code = app.exec();
  stopTarget = nullptr;
  return outcomeCode.value_or(code);
}

}  // namespace updatra
