#include "updater/StartUp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QUtf8StringView>

#include "updater/InstallFolder.h"
#include "updater/InstallJournal.h"
#include "updater/InstalledPack.h"
#include "updater/SignedList.h"
#include "updater/TextFile.h"

namespace updatra {
namespace {

constexpr size_t INIT_LINE_LIMIT = 65536;

StartOutcome InvalidArguments(const StartContext& context, UpdaterLog& log) {
  context.errorBox("Invalid Arguments");
  log.WriteStatus("END Error on config file ...");
  return StartOutcome::InvalidArguments;
}

// What stands at path, a link not followed: 0 when nothing does.
mode_t KindAt(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// True when something other than a regular file stands at path.
bool NoRegularFileAt(const std::string& path) {
  const mode_t kind = KindAt(path);
  return kind != 0 && kind != S_IFREG;
}

// The first of the program's own files that it cannot use as it stands; empty when none. A link
// in place of the files it writes would make it write wherever the link leads. Its journal and
// its trust anchors are read as the file at their name, which a link, a FIFO or a folder is not:
// the run could neither recover nor authenticate anything, and would blame something else.
std::string FirstUnusableFile(const std::string& folder) {
  for (const char* name : {LOG_FILE, STATUS_FILE})
    if (KindAt(folder + "/" + name) == S_IFLNK) return folder + "/" + name;
  for (const char* name : {JOURNAL_FILE, TRUST_FILE})
    if (NoRegularFileAt(folder + "/" + name)) return folder + "/" + name;
  return {};
}

// The line of a start refused for the file at path.
std::string NotARegularFileLine(const std::string& path) {
  return "aggiornamento non eseguito: " + path + " non è un file ordinario";
}

std::string Joined(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& a : arguments) line += (line.empty() ? "" : " ") + a;
  return line;
}

// The client's tags in the order they are read; the first that is missing ends the start.
bool ReadClientTags(const std::string& line, UpdaterSettings& s) {
  struct Field {
    const char* tag;
    std::string* text;
  };
  std::string language;
  const Field fields[] = {{"UPDNAME", &s.updName}, {"CALLER", &s.caller},     {"LOCATION", &s.location},
                          {"NAME", &s.name},       {"LANGUAGE", &language}, {"PATH", &s.path},
                          {"REGPATH", &s.regPath}};
  for (const Field& f : fields) {
    std::string value;
    TagState state = TagValue(line, f.tag, &value);
    if (state == TagState::Missing) return false;
    if (state == TagState::Found) *f.text = value;
  }
  if (!language.empty()) s.language = static_cast<int16_t>(SettingNumber(language, INT16_MIN, INT16_MAX).value_or(0));
  // The caller's name becomes a file of the installation folder: it must not lead out of it.
  return s.caller.empty() || IsPlainName(s.caller);
}

}  // namespace

TagState TagValue(const std::string& line, const std::string& tag, std::string* value) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t start = line.find(open), end = line.find(close);
  if (start == std::string::npos || end == std::string::npos) return TagState::Missing;
  start += open.size();
  if (end < start) return TagState::Misplaced;
  *value = line.substr(start, end - start);
  return TagState::Found;
}

StartOutcome StartUp(const StartContext& context, UpdaterSettings& settings, UpdaterLog& log, InstanceLock& lock) {
  // A second instance leaves everything to the first, its status file and init file included;
  // its caller learns that it did nothing, and why. A folder that takes no lock file takes no
  // other file either: nothing there can be spoilt.
  InstanceLock::Result taken = lock.Take(context.appPath);
  if (taken == InstanceLock::HELD_ELSEWHERE) {
    context.failureLine("aggiornamento non eseguito: un altro aggiornamento di questa installazione è in corso");
    return StartOutcome::AlreadyRunning;
  }
  // The run is refused and what stands there left as it is.
  const std::string unusable =
      taken == InstanceLock::LINKED ? context.appPath + "/" + LOCK_FILE : FirstUnusableFile(context.appPath);
  if (!unusable.empty()) {
    log.WriteStatus("END Error on updating...");
    context.failureLine(NotARegularFileLine(unusable));
    return StartOutcome::NotARegularFile;
  }
  log.WriteStatus("PROC Starting application...");

  settings.appPath = context.appPath;
  while (settings.appPath.size() > 1 && settings.appPath.back() == '/') settings.appPath.pop_back();
  settings.path = settings.appPath;
  settings.restartCaller = false;

  std::string commandLine = Joined(context.arguments), name;
  if (!commandLine.empty()) {
    TagState state = TagValue(commandLine, "INITFILE", &name);
    if (state == TagState::Missing) return InvalidArguments(context, log);
    // The init file is deleted after reading: only a file of the program's own folder may be named.
    if (state == TagState::Found && !name.empty() && !IsPlainName(name)) return InvalidArguments(context, log);
  }

  std::string initFile = settings.appPath + "/" + name, line;
  bool cut = false;
  // The init file is the name itself: a link there would make the start read whatever it names.
  if (name.empty() || !ReadFirstLine(initFile, &line, INIT_LINE_LIMIT, &cut)) {
    context.errorBox("File not found");
    log.WriteStatus("END Error on updating...");
    return StartOutcome::FileNotFound;
  }
  // A line that does not end within the limit, or holds a NUL or bytes that are no UTF-8, is no
  // line the library wrote: its values would be cut or misread.
  if (cut || line.find('\0') != std::string::npos || !QUtf8StringView(line).isValidUtf8())
    return InvalidArguments(context, log);

  // Without the tag pair (an empty file, tags written in lower-case letters) the program is a
  // mirror; a value other than the two modes is refused.
  std::string shell;
  switch (TagValue(line, "SHELL", &shell)) {
    case TagState::Missing: settings.serverMode = true; break;
    case TagState::Misplaced: return InvalidArguments(context, log);
    case TagState::Found:
      if (shell == "CLIENT") settings.serverMode = false;
      else if (shell == "SERVER") settings.serverMode = true;
      else return InvalidArguments(context, log);
      break;
  }
  if (!settings.serverMode && !ReadClientTags(line, settings)) return InvalidArguments(context, log);
  // The library names its folder by its absolute path. A relative one, written by hand, is taken
  // from the program's folder, as the init file is: the folder the program was started from
  // changes from one start to the next.
  if (!settings.path.empty() && settings.path[0] != '/') settings.path = CleanRoot(settings.appPath + "/" + settings.path);
  // The record of the installed pack is the installation's own, where the run installs: one
  // that is not the file at its name could not record what the run installed.
  const std::string record = CleanRoot(settings.path) + "/" + INSTALLED_PACK_FILE;
  if (!settings.path.empty() && NoRegularFileAt(record)) {
    log.WriteStatus("END Error on updating...");
    context.failureLine(NotARegularFileLine(record));
    return StartOutcome::NotARegularFile;
  }

  unlink(initFile.c_str());
  ReadSettings(settings);
  // Its settings page is where a mirror's list is named: where nobody sees it, a mirror without
  // one could only wait.
  if (settings.serverMode && settings.location.empty() && context.headless) {
    log.WriteStatus("END Error on config file ...");
    context.failureLine(
        "aggiornamento non eseguito: il mirror non sa da dove prendere la lista degli aggiornamenti (l'impostazione "
        "UPDLocation di Software\\" + std::string(SETTINGS_APPLICATION) + "\\" + SERVER_SECTION + " è vuota)");
    return StartOutcome::NoMirrorLocation;
  }
  return StartOutcome::ShowWindow;
}

int ExitCodeOf(StartOutcome outcome) {
  switch (outcome) {
    case StartOutcome::ShowWindow: return 0;
    case StartOutcome::InvalidArguments: return 2;
    case StartOutcome::AlreadyRunning:
    case StartOutcome::FileNotFound:
    case StartOutcome::NotARegularFile:
    case StartOutcome::NoMirrorLocation: return 1;
  }
  return 1;
}

}  // namespace updatra
