/*
 * Builds the outputs a writer must refuse, which are the input under other spellings and through
 * links plus non-regular files beside it, and checks each refusal by comparing a FolderState taken
 * before the write with one taken after. Describe reduces each entry to its inode and a summary of
 * its kind and content, so an entry swapped for a new file can show as changed even with the same
 * bytes. One process-wide PendingAction slot ties WriterHook to the writer's fixed points: At
 * fills it, the installed RunPending runs it once at the matching target and point, and Cancel
 * empties it.
 */
#include "testing/ForbiddenOutputs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/Files.h"
#include "testing/TimeScale.h"

namespace lumadex::testsupport {

namespace {

// Lowercase hex, two characters per digest byte, so 64 characters for SHA-256: a byte 0xa7 gives
// hex[10] then hex[7], "a7".
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// Built from lstat, so a link is described by its own target and not by what it reaches. The inode
// comes first, so a recreated or renamed-over entry can differ even when kind and content match.
// Only regular files are read, which keeps FIFOs and devices from being opened.
std::string Describe(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("unreadable: ") + strerror(errno);
  std::string text = "inode " + std::to_string(st.st_ino);
  if (S_ISREG(st.st_mode)) return text + ", file " + Sha256(ReadFile(path));
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink adds no terminator, so the string takes exactly n bytes; a failed read leaves the
    // target empty.
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return text + ", link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISFIFO(st.st_mode)) return text + ", FIFO";
  if (S_ISSOCK(st.st_mode)) return text + ", socket";
  if (S_ISDIR(st.st_mode)) return text + ", folder";
  // Devices are told apart by their numbers, e.g. the one SpecialFiles makes reads "character
  // device 1,3".
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return text + (S_ISCHR(st.st_mode) ? ", character device " : ", block device ") +
           std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
  return text + ", other";
}

}  // namespace

// Every alias is made in the input's own folder under fixed names, so repeated calls in one folder
// return the same paths.
std::vector<NamedPath> InputAliases(const std::string& input) {
  const std::filesystem::path path(input);
  const std::string folder = path.parent_path().string(), name = path.filename().string();
  // sub must exist for "sub/../" to resolve, since the path is walked through sub before ..
  // applies; it stays empty.
  std::filesystem::create_directories(folder + "/sub");
  const std::string link = folder + "/link-to-input", linkToLink = folder + "/link-to-link";
  const std::string hardLink = folder + "/hard-link-to-input";
  // The link to a link reaches the input in two hops; ::link below is qualified because the local
  // string named link hides the function.
  symlink(input.c_str(), link.c_str());
  symlink(link.c_str(), linkToLink.c_str());
  ::link(input.c_str(), hardLink.c_str());
  return {
      {"the input's own path", input},
      {"the input spelled with ./", folder + "/./" + name},
      {"the input spelled with //", folder + "//" + name},
      {"the input spelled with ..", folder + "/sub/../" + name},
      {"the input with a trailing slash", input + "/"},
      {"a link to the input", link},
      {"a link to a link to the input", linkToLink},
      {"a hard link to the input", hardLink},
  };
}

// Each kind is listed only when it was made; a FIFO, socket or folder that cannot be made is left
// out without a note, while a failed mknod adds its errno text to skipped.
std::vector<NamedPath> SpecialFiles(const std::string& folder, std::string* skipped) {
  std::vector<NamedPath> files;
  const std::string fifo = folder + "/fifo";
  if (mkfifo(fifo.c_str(), 0600) == 0) files.push_back({"a FIFO", fifo});
  const std::string socketPath = folder + "/socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // The path with its terminating NUL must fit in sun_path, which is why size()+1 bytes are
  // copied; a longer folder leaves the socket out.
  if (fd >= 0 && socketPath.size() < sizeof address.sun_path) {
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) files.push_back({"a socket", socketPath});
  }
  // The bound socket's file stays in folder after the descriptor is closed, but nothing listens on
  // it.
  if (fd >= 0) close(fd);
  const std::string device = folder + "/device";
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    files.push_back({"a character device", device});
  else if (skipped)
    *skipped += std::string("no character device (mknod: ") + strerror(errno) + ") ";
  const std::string subfolder = folder + "/folder";
  if (mkdir(subfolder.c_str(), 0700) == 0) files.push_back({"a folder", subfolder});
  return files;
}

// /proc/self/status is listed unchecked; every other entry is checked first and named in skipped
// when absent, each note ending in a space so the notes read as one line.
std::vector<NamedPath> KernelFiles(std::string* skipped) {
  std::vector<NamedPath> files = {{"a file of proc", "/proc/self/status"}};
  // Written to only: its open for reading fails for everyone, so only the file system tells what it is.
  struct stat st {};
  if (const char* unreadable = "/proc/sys/vm/drop_caches";
      stat(unreadable, &st) == 0 && S_ISREG(st.st_mode) && access(unreadable, R_OK) != 0)
    files.push_back({"a file of proc that nobody may read", unreadable});
  else if (skipped)
    *skipped += "no unreadable file of proc ";
  const struct {
    const char* what;
    std::vector<const char*> candidates;
  } kinds[] = {
      {"a file of cgroup v1", {"/sys/fs/cgroup/memory/memory.stat", "/sys/fs/cgroup/pids/cgroup.procs"}},
      {"a file of cgroup v2", {"/sys/fs/cgroup/unified/cgroup.controllers", "/sys/fs/cgroup/cgroup.controllers"}},
      {"a file of tracefs", {"/sys/kernel/tracing/trace_pipe", "/sys/kernel/debug/tracing/trace_pipe"}},
      {"a file of securityfs", {"/sys/kernel/security/lsm"}},
  };
  // Candidates are tried in order and the first readable one wins, e.g. with only cgroup v2 at
  // /sys/fs/cgroup the unified path fails and the top cgroup.controllers is taken; each kind adds
  // at most one file.
  for (const auto& kind : kinds) {
    const auto found = std::find_if(kind.candidates.begin(), kind.candidates.end(),
                                    [](const char* path) { return access(path, R_OK) == 0; });
    if (found != kind.candidates.end())
      files.push_back({kind.what, *found});
    else if (skipped)
      *skipped += std::string("no ") + kind.what + " ";
  }
  return files;
}

// The special files go into the input's folder, the same folder a caller's FolderState watches.
std::vector<NamedPath> ForbiddenOutputs(const std::string& input, std::string* skipped) {
  std::vector<NamedPath> outputs = InputAliases(input);
  for (NamedPath& special : SpecialFiles(std::filesystem::path(input).parent_path().string(), skipped))
    outputs.push_back(std::move(special));
  return outputs;
}

void ExpectForbiddenOutputsRefused(const std::string& source, const std::string& folder, int refused,
                                   const std::function<int(const std::string& in, const std::string& out)>& write,
                                   const std::function<void()>& check) {
  std::filesystem::create_directories(folder);
  const std::string input = folder + "/" + std::filesystem::path(source).filename().string();
  // copy_file without options throws when the target exists, so folder must not already hold a
  // file of source's name.
  std::filesystem::copy_file(source, input);
  const std::string own = folder + "/uscita";
  // A write to a fresh name must work first: otherwise a writer that fails on every output would
  // pass every refusal below.
  write(input, own);
  ASSERT_TRUE(std::filesystem::is_regular_file(own)) << "the writer works";
  std::filesystem::remove(own);
  std::string skipped;
  const std::vector<NamedPath> outputs = ForbiddenOutputs(input, &skipped);
  if (!skipped.empty()) std::cout << "[ skipped ] " << skipped << std::endl;
  for (const NamedPath& output : outputs) {
    SCOPED_TRACE(output.what);
    // Taken per output, after the aliases exist, so they are not reported; a change made by one
    // call is reported under that output only, since the next state already includes it.
    const FolderState before(folder);
    EXPECT_EQ(write(input, output.path), refused);
    if (check) check();
    EXPECT_EQ(before.Changes(), "");
  }
}

namespace {

// A single slot for the whole process: At overwrites whatever was pending, so only one action
// waits at a time; point is -1 before any At.
struct PendingAction {
  std::mutex mutex;
  int point = -1;
  std::string target;
  std::function<void()> action;
} pending;

// The action is moved out and the slot emptied under the lock, then run outside it, so it runs at
// most once and may itself call At or Cancel without deadlocking. The target is compared as an
// exact string, so the writer must name it as the test spelled it.
void RunPending(const char* target, int point) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    if (!pending.action || point != pending.point || pending.target != target) return;
    action = std::move(pending.action);
    pending.action = nullptr;
  }
  action();
}

}  // namespace

// RunPending stays installed for the object's lifetime; the destructor removes it before clearing
// the slot.
WriterHook::WriterHook(Setter set) : set_(set) { set_(RunPending); }

WriterHook::~WriterHook() {
  set_(nullptr);
  Cancel();
}

void WriterHook::Cancel() {
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.action = nullptr;
}

// Replaces any action still pending, which then never runs.
void WriterHook::At(int point, const std::string& target, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.point = point;
  pending.target = target;
  pending.action = std::move(action);
}

// Example: input /t/a/in.jpg gives first /t/a-switch/first and output /t/a-switch/folder/in.jpg,
// which after the switch resolves to /t/a/in.jpg, the input itself.
void ExpectSwitchedFolderChangesNothing(const std::string& input, int refused,
                                        const std::function<int(const std::string& in, const std::string& out)>& write,
                                        WriterHook& hook, int point, bool written) {
  const std::filesystem::path path(input);
  const std::string folder = path.parent_path().string(), name = path.filename().string();
  const std::string switching = folder + "-switch", first = switching + "/first", link = switching + "/folder";
  // Cleared first so entries left in first by an earlier run are not counted as this writer's.
  std::filesystem::remove_all(switching);
  std::filesystem::create_directories(first);
  ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
  const std::string output = link + "/" + name;
  // The new link is made beside the old one and renamed over it, so folder never goes missing: a
  // lookup sees either first or the input's folder.
  hook.At(point, output, [&] {
    const std::string turned = link + ".new";
    ASSERT_EQ(symlink(folder.c_str(), turned.c_str()), 0);
    ASSERT_EQ(rename(turned.c_str(), link.c_str()), 0);
  });
  const FolderState before(folder);
  const int result = write(input, output);
  // Needed before returning whether or not point was reached, because the action holds references
  // to this function's locals.
  hook.Cancel();
  EXPECT_EQ(before.Changes(), "");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(first)) left.push_back(entry.path().filename());
  if (written) {
    EXPECT_EQ(left, std::vector<std::string>{name}) << "code " << result;
    EXPECT_TRUE(std::filesystem::is_regular_file(first + "/" + name));
  } else {
    EXPECT_EQ(result, refused);
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  // folder points at the input's folder only if the action ran, which shows the writer reached
  // point.
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the writer reached its fixed point";
  EXPECT_EQ(std::filesystem::read_symlink(link), folder) << "the writer reached its fixed point";
}

FolderState::FolderState(std::string folder) : folder_(std::move(folder)), entries_(Take(folder_)) {}

// Keys are relative to folder, e.g. folder /t/a and entry /t/a/sub/x give /sub/x. Links to folders
// are not followed, and an error ends the walk without a report, so a missing folder gives no
// entries.
std::map<std::string, std::string> FolderState::Take(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    entries[path.substr(folder.size())] = Describe(path);
  }
  return entries;
}

// Changed and gone entries come first, then added ones, each group in map order and each line
// ended by a line break.
std::string FolderState::Changes() const {
  const std::map<std::string, std::string> now = Take(folder_);
  std::string changes;
  for (const auto& [name, was] : entries_) {
    const auto found = now.find(name);
    if (found == now.end())
      changes += name + " gone (was " + was + ")\n";
    else if (found->second != was)
      changes += name + " was " + was + ", now " + found->second + "\n";
  }
  for (const auto& [name, is] : now)
    if (!entries_.count(name)) changes += name + " added (" + is + ")\n";
  return changes;
}

// On Linux an O_RDWR open of a FIFO does not wait and counts as both a reader and a writer, so a
// peer blocked in its own open is let through.
void ReleaseFifos(const std::vector<std::string>& fifos) {
  for (const std::string& fifo : fifos) {
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
}

// The call has always ended when this returns, so no thread outlives it; the future's destructor
// would wait for it anyway.
bool ReturnsWithoutWaiting(const std::function<void()>& call, const std::vector<std::string>& fifos, int seconds) {
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(Scaled(std::chrono::seconds(seconds))) == std::future_status::ready) return true;
  // A reader may open the FIFO just after it was released: again until the call ends.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) ReleaseFifos(fifos);
  return false;
}

}  // namespace lumadex::testsupport
