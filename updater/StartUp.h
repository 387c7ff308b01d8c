// What the program does before its window opens: the single-instance lock, the command line,
// the init file (read from the program's own folder, then deleted) and the settings.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "updater/InstanceLock.h"
#include "updater/StatusLog.h"
#include "updater/UpdaterSettings.h"

namespace updatra {

inline constexpr const char* PROGRAM_CAPTION = "Updatra";

// NotARegularFile: a file of the program's own folder is not what the program can use there (a
// link in place of its log, status file or lock; anything but a regular file in place of its
// journal or its trust anchors), or anything but a regular file stands in place of the
// installation's record of its pack. NoMirrorLocation: a mirror that nobody sees, whose settings
// do not say where its list is.
enum class StartOutcome { ShowWindow, AlreadyRunning, InvalidArguments, FileNotFound, NotARegularFile, NoMirrorLocation };

struct StartContext {
  std::string appPath;                 // the program's folder
  std::vector<std::string> arguments;  // without the program's name
  // Shows a critical-error box captioned PROGRAM_CAPTION and waits for it.
  std::function<void(const std::string& text)> errorBox;
  // Why the update was not made, one line on the error output for whoever started the program,
  // with a window or without.
  std::function<void(const std::string& text)> failureLine;
  // Nobody sees the window (no display): nobody can set what its settings page sets.
  bool headless = false;
};

// Where a tag pair stands on the init file's line.
enum class TagState { Found, Missing, Misplaced };
TagState TagValue(const std::string& line, const std::string& tag, std::string* value);

StartOutcome StartUp(const StartContext& context, UpdaterSettings& settings, UpdaterLog& log, InstanceLock& lock);

// The exit status of a process that ends before its window.
int ExitCodeOf(StartOutcome outcome);

}  // namespace updatra
