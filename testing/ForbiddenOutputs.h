// Paths that a writer must leave alone, and the means to see that it did: the input itself under
// other spellings and through links, files that are no regular file, and the state of a folder
// taken before and compared after.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lumadex::testsupport {

struct NamedPath {
  std::string what;
  std::string path;
};

// The regular file input named otherwise, made beside it: its own path, spelled with "./", "//",
// ".." and a trailing slash, a link to it, a link to that link and a hard link to it.
std::vector<NamedPath> InputAliases(const std::string& input);

// A FIFO, a socket, a character device (mknod c 1 3, which only root may make: skipped then, with
// the reason added to skipped) and a folder, made in folder.
std::vector<NamedPath> SpecialFiles(const std::string& folder, std::string* skipped);

// Files of the kernel's pseudo file systems that say they are regular: /proc/self/status, one
// that nobody may open for reading, not even root (/proc/sys/vm/drop_caches), and, where this
// machine mounts them, one of cgroup v1, cgroup v2, tracefs and securityfs (the missing ones are
// added to skipped).
std::vector<NamedPath> KernelFiles(std::string* skipped);

// The input's aliases and the special files made beside it: every output a writer that reads
// input must refuse.
std::vector<NamedPath> ForbiddenOutputs(const std::string& input, std::string* skipped);

// A writer and its outputs: source copied alone into folder (made here) is write's input. Written
// to a new name there, it must make a regular file, which shows that the writer works; to each of
// ForbiddenOutputs it must answer refused and leave the folder as it was, and check (when given)
// runs after each of those calls.
void ExpectForbiddenOutputsRefused(const std::string& source, const std::string& folder, int refused,
                                   const std::function<int(const std::string& in, const std::string& out)>& write,
                                   const std::function<void()>& check = {});

// The writers' fixed points (platform/AtomicOutputHook.h) of the copy that set reaches: the
// program's own, or one inside a shared object found by name. One at a time.
class WriterHook {
 public:
  using Setter = void (*)(void (*hook)(const char* target, int point));
  explicit WriterHook(Setter set);
  ~WriterHook();
  WriterHook(const WriterHook&) = delete;
  WriterHook& operator=(const WriterHook&) = delete;

  // action runs once, when a writer of target reaches point; until Cancel.
  void At(int point, const std::string& target, std::function<void()> action);
  void Cancel();

 private:
  Setter set_;
};

// A writer whose output's folder is switched at point: write's input (already in its folder) is
// written to "<its folder>-switch/folder/<its own name>", where "folder" is a link to the folder
// "first" beside it until, at point, it becomes a link to the input's folder. Whatever happens,
// the input's folder stays as it was and no temporary file is left in "first". written: the
// output is in "first", and nothing else; otherwise the call answers refused and "first" is empty.
void ExpectSwitchedFolderChangesNothing(const std::string& input, int refused,
                                        const std::function<int(const std::string& in, const std::string& out)>& write,
                                        WriterHook& hook, int point, bool written);

// Every entry below a folder as lstat and readlink see it, each regular file with the SHA-256 of
// its bytes. Nothing but regular files is ever opened.
class FolderState {
 public:
  explicit FolderState(std::string folder);
  // Empty when the folder holds what it held; else every entry changed, gone or added.
  std::string Changes() const;

 private:
  static std::map<std::string, std::string> Take(const std::string& folder);
  std::string folder_;
  std::map<std::string, std::string> entries_;
};

// Opens each FIFO for reading and writing and closes it again, which ends a reader or a writer
// waiting on it.
void ReleaseFifos(const std::vector<std::string>& fifos);

// Runs call on a thread of its own. When it has not returned within seconds (times the time
// scale), releases the FIFOs and waits for it: false then.
bool ReturnsWithoutWaiting(const std::function<void()>& call, const std::vector<std::string>& fifos,
                           int seconds = 20);

}  // namespace lumadex::testsupport
