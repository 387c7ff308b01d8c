#include "service/PlacementRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/HeldFolder.h"
#include "platform/KnownFolders.h"

namespace wrapperservice {

namespace {

constexpr std::string_view WAITING = ".attesa";
constexpr std::string_view ANSWERED = ".risposta";
// A note being written, renamed over the note once whole.
constexpr std::string_view WRITING = ".nuova";
// A note is a few paths long.
constexpr size_t NOTE_LIMIT = 8 * PATH_MAX;

using platform::FileStamp;
using platform::PlacementStep;

// A process told apart from a later one under its number: its number, its start in clock ticks
// since the machine's start, and the machine's start itself (its boot id).
struct Process {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string boot;
};

// What /proc says of a process: its state letter and its start; none when it has no entry there.
std::optional<std::pair<char, unsigned long long>> StateAndStart(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (!file) return std::nullopt;
  char line[1024];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  // The command's name may hold anything, brackets and spaces too: the fields follow its last ')'.
  const char* rest = read ? strrchr(line, ')') : nullptr;
  if (!rest) return std::nullopt;
  char state = 0;
  unsigned long long start = 0;
  // The state is field 3, the start field 22.
  if (sscanf(rest + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
             &start) != 2)
    return std::nullopt;
  return std::pair(state, start);
}

std::string BootId() {
  std::string boot;
  if (FILE* file = fopen("/proc/sys/kernel/random/boot_id", "re")) {
    char line[64];
    if (fgets(line, sizeof line, file)) boot = line;
    fclose(file);
  }
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return boot;
}

// This process, looked up again in a child forked since.
Process Own() {
  static std::mutex mutex;
  static Process own;
  const std::lock_guard<std::mutex> lock(mutex);
  if (own.pid != getpid()) {
    own.pid = getpid();
    const auto stat = StateAndStart(own.pid);
    own.start = stat ? stat->second : 0;
    own.boot = BootId();
  }
  return own;
}

// Whether the process still runs: its number answers with the same start since the same boot,
// and it is no zombie. Where /proc cannot tell (not mounted), a number that answers counts.
bool Running(const Process& process) {
  const Process own = Own();
  if (own.start == 0) return process.pid == own.pid || kill(process.pid, 0) == 0 || errno == EPERM;
  if (!process.boot.empty() && !own.boot.empty() && process.boot != own.boot) return false;
  const auto stat = StateAndStart(process.pid);
  return stat && stat->first != 'Z' && stat->first != 'X' && stat->second == process.start;
}

// A note's own name: its process, and the number of the note in that process.
std::string NoteName(const Process& process, unsigned sequence) {
  return std::to_string(process.pid) + "-" + std::to_string(process.start) + "-" + std::to_string(sequence);
}

// The process of a note's own name, for what a note's name alone says (a note not yet whole).
std::optional<Process> ProcessOfName(std::string_view name) {
  Process process;
  unsigned sequence = 0;
  int pid = 0;
  const std::string text(name);
  if (sscanf(text.c_str(), "%d-%llu-%u", &pid, &process.start, &sequence) != 3 || pid <= 0) return std::nullopt;
  process.pid = pid;
  return process;
}

// What a note says.
struct Note {
  Process process;
  std::string folder;
  platform::FileIdentity folderIdentity;
  std::string name, temporary, kept;
  PlacementStep::Stage stage = PlacementStep::Stage::NAMING;
  FileStamp output, keptStamp;
  bool said = false;  // that its folder is not found, once
};

// A stamp as text: device, inode, then each of size, birth time and change time, or "-".
std::string StampText(const FileStamp& stamp) {
  const auto time = [](const std::optional<platform::FileTime>& t) {
    return t ? std::to_string(t->seconds) + "." + std::to_string(t->nanoseconds) : std::string("-");
  };
  return std::to_string(stamp.identity.device) + " " + std::to_string(stamp.identity.inode) + " " +
         (stamp.size ? std::to_string(*stamp.size) : std::string("-")) + " " + time(stamp.born) + " " +
         time(stamp.changed);
}

std::optional<FileStamp> StampOfText(const std::string& text) {
  unsigned long long device = 0, inode = 0;
  char size[32], born[48], changed[48];
  if (sscanf(text.c_str(), "%llu %llu %31s %47s %47s", &device, &inode, size, born, changed) != 5) return std::nullopt;
  FileStamp stamp = FileStamp::Of({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  const auto time = [](const char* t, std::optional<platform::FileTime>* into) {
    if (strcmp(t, "-") == 0) return true;
    long long seconds = 0;
    unsigned nanoseconds = 0;
    if (sscanf(t, "%lld.%u", &seconds, &nanoseconds) != 2) return false;
    *into = platform::FileTime{seconds, nanoseconds};
    return true;
  };
  if (strcmp(size, "-") != 0) stamp.size = strtoull(size, nullptr, 10);
  if (!time(born, &stamp.born) || !time(changed, &stamp.changed)) return std::nullopt;
  return stamp;
}

// Fields "key=value", each ended by a NUL (which no path holds).
std::string Encode(const Note& note) {
  const std::pair<const char*, std::string> fields[] = {
      {"processo", std::to_string(note.process.pid)},
      {"avvio", std::to_string(note.process.start)},
      {"macchina", note.process.boot},
      {"cartella", note.folder},
      {"cartella.identita",
       std::to_string(note.folderIdentity.device) + " " + std::to_string(note.folderIdentity.inode)},
      {"nome", note.name},
      {"fase", std::to_string(static_cast<int>(note.stage))},
      {"temporaneo", note.temporary},
      {"uscita", StampText(note.output)},
      {"sostituito", note.kept},
      {"sostituito.impronta", StampText(note.keptStamp)},
      {"detto", note.said ? "1" : "0"},
  };
  std::string text;
  for (const auto& [key, value] : fields) {
    text += key;
    text += '=';
    text += value;
    text += '\0';
  }
  return text;
}

std::optional<Note> Decode(const std::string& text) {
  std::map<std::string, std::string> fields;
  size_t from = 0;
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
    const std::string field = text.substr(from, nul - from);
    const size_t equals = field.find('=');
    if (equals == std::string::npos) return std::nullopt;
    fields[field.substr(0, equals)] = field.substr(equals + 1);
  }
  if (from != text.size()) return std::nullopt;
  for (const char* key : {"processo", "avvio", "macchina", "cartella", "cartella.identita", "nome", "fase",
                          "temporaneo", "uscita", "sostituito", "sostituito.impronta", "detto"})
    if (!fields.contains(key)) return std::nullopt;
  Note note;
  char* end = nullptr;
  note.process.pid = static_cast<pid_t>(strtol(fields["processo"].c_str(), &end, 10));
  if (*end || note.process.pid <= 0) return std::nullopt;
  note.process.start = strtoull(fields["avvio"].c_str(), &end, 10);
  if (*end) return std::nullopt;
  note.process.boot = fields["macchina"];
  note.folder = fields["cartella"];
  unsigned long long device = 0, inode = 0;
  if (sscanf(fields["cartella.identita"].c_str(), "%llu %llu", &device, &inode) != 2) return std::nullopt;
  note.folderIdentity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
  note.name = fields["nome"];
  const long stage = strtol(fields["fase"].c_str(), &end, 10);
  if (*end || stage < 0 || stage > static_cast<long>(PlacementStep::Stage::PLACED)) return std::nullopt;
  note.stage = static_cast<PlacementStep::Stage>(stage);
  note.temporary = fields["temporaneo"];
  note.kept = fields["sostituito"];
  const std::optional<FileStamp> output = StampOfText(fields["uscita"]);
  const std::optional<FileStamp> kept = StampOfText(fields["sostituito.impronta"]);
  if (!output || !kept) return std::nullopt;
  note.output = *output;
  note.keptStamp = *kept;
  note.said = fields["detto"] == "1";
  if (note.folder.empty() || note.name.empty()) return std::nullopt;
  return note;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the note whole under file in the folder of notes (open as notes): beside it first, then
// renamed over it.
bool WriteNote(int notes, const std::string& file, const std::string& own, const Note& note) {
  const std::string writing = own + std::string(WRITING);
  const int fd = openat(notes, writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, Encode(note));
  if (close(fd) == 0 && written && renameat(notes, writing.c_str(), notes, file.c_str()) == 0) return true;
  unlinkat(notes, writing.c_str(), 0);
  return false;
}

// The note open as fd.
std::optional<Note> ReadNote(int fd) {
  std::string text;
  char block[4096];
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  for (ssize_t got; ok && (got = read(fd, block, sizeof block)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0 && text.size() + static_cast<size_t>(got) <= NOTE_LIMIT;
    if (ok) text.append(block, static_cast<size_t>(got));
  }
  return ok ? Decode(text) : std::nullopt;
}

// Whether the entry name of folder is the file of stamp, which tells its file apart from one that
// took its inode number since (PlacementStep: a stamp without a birth time nor a change time does
// not).
bool Holds(int folder, const std::string& name, const FileStamp& stamp) {
  if (name.empty() || !stamp.Unique()) return false;
  const std::optional<FileStamp> found = platform::StampAt(folder, name.c_str());
  return found && stamp.Names(*found);
}

bool Exists(int folder, const std::string& name) {
  struct stat st {};
  return !name.empty() && fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder a note names, while its path still leads to that folder.
platform::HeldFolder FolderOf(const Note& note) {
  platform::HeldFolder folder = platform::HeldFolder::Open(note.folder.c_str());
  struct stat st {};
  if (folder.Descriptor() < 0 || fstat(folder.Descriptor(), &st) != 0 ||
      platform::FileIdentity{st.st_dev, st.st_ino} != note.folderIdentity)
    return {};
  return folder;
}

// Settles what a note of a service that ended names, in its folder (held), and says in the log
// what was done and where a file it could not be sure of stays.
void Settle(const Note& note, bool answered, const platform::HeldFolder& held) {
  const int folder = held.Descriptor();
  const std::string target = note.folder + "/" + note.name;
  const auto path = [&note](const std::string& name) { return note.folder + "/" + name; };
  const bool replaces = !note.kept.empty();
  // Each file where its stamp finds it.
  const bool outputPlaced = Holds(folder, note.name, note.output);
  const bool outputUnplaced = !outputPlaced && Holds(folder, note.temporary, note.output);
  const bool keptAside = replaces && Holds(folder, note.kept, note.keptStamp);
  const bool keptInPlace = replaces && !keptAside && Holds(folder, note.name, note.keptStamp);
  // What the earlier file's name holds, when that is not what its stamp says: left as it is, and
  // said.
  const auto keptStays = [&] {
    if (replaces && !keptInPlace && Exists(folder, note.kept))
      fprintf(stderr, "KDLWrapperService: il file che c'era prima in %s resta come %s\n", target.c_str(),
              path(note.kept).c_str());
  };
  // The output placed for an answered call stays, and the earlier file goes.
  if (answered && note.stage == PlacementStep::Stage::PLACED) {
    if (!(keptAside && platform::RemoveIfSameAt(folder, note.kept.c_str(), note.keptStamp))) keptStays();
    return;
  }
  // Otherwise the name is to be as it was before the call.
  if (outputPlaced) {
    platform::PlacedOutput placed{held, note.name, note.output, std::nullopt};
    if (replaces) placed.kept = platform::KeptFile{note.kept, note.keptStamp};
    if ((!replaces || keptAside) && platform::TakeBackOutput(placed)) {
      fprintf(stderr, "KDLWrapperService: %s riportato com'era prima di una chiamata rimasta senza risposta\n",
              target.c_str());
      return;
    }
    keptStays();
    return;
  }
  // The output never took the name: it goes, unfinished, and the earlier file, moved aside, takes
  // its name again where nothing took it since.
  if (outputUnplaced) platform::RemoveIfSameAt(folder, note.temporary.c_str(), note.output);
  if (keptAside && platform::PutBackAt(folder, note.kept.c_str(), note.name.c_str(), note.keptStamp)) {
    fprintf(stderr, "KDLWrapperService: %s riportato com'era prima di una chiamata rimasta senza risposta\n",
            target.c_str());
    return;
  }
  // An output not sure to be the one noted stays, said, unless the earlier file is there.
  struct stat there {};
  if (!outputUnplaced && !note.temporary.empty() && note.temporary != note.kept &&
      fstatat(folder, note.temporary.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      platform::FileIdentity{there.st_dev, there.st_ino} == note.output.identity)
    fprintf(stderr, "KDLWrapperService: l'uscita non finita per %s resta come %s\n", target.c_str(),
            path(note.temporary).c_str());
  keptStays();
}

}  // namespace

PlacementRecords::PlacementRecords(std::string folder) : folder_(std::move(folder)) {}

std::string PlacementRecords::DefaultFolder() {
  const std::string state = platform::UserStateFolder();
  if (state.empty() || !platform::MakeDirectories(state + "/lumadex", 0700)) return {};
  return platform::PrivateFolderBelow(state + "/lumadex", "uscite");
}

bool PlacementRecords::Write(const std::string& own, const PlacementStep& step) {
  Note note;
  note.process = Own();
  note.name = step.name;
  note.stage = step.stage;
  note.temporary = step.temporary;
  note.output = step.output;
  note.kept = step.kept;
  note.keptStamp = step.keptStamp;
  char path[PATH_MAX];
  const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(step.folder)).c_str(), path, sizeof path);
  struct stat st {};
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path || fstat(step.folder, &st) != 0) return false;
  note.folder.assign(path, static_cast<size_t>(length));
  note.folderIdentity = {st.st_dev, st.st_ino};
  const int notes = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (notes < 0) return false;
  const bool written = WriteNote(notes, own + std::string(WAITING), own, note);
  close(notes);
  return written;
}

std::string PlacementRecords::Placing(const PlacementStep& step) {
  if (folder_.empty()) return {};
  const std::string own = NoteName(Own(), ++sequence_);
  if (Write(own, step)) return own;
  fprintf(stderr, "KDLWrapperService: nota dell'uscita %s non scritta in %s\n", step.name.c_str(), folder_.c_str());
  return {};
}

void PlacementRecords::Step(const std::string& note, const PlacementStep& step) {
  if (folder_.empty() || note.empty()) return;
  if (!Write(note, step))
    fprintf(stderr, "KDLWrapperService: nota dell'uscita %s non aggiornata in %s\n", step.name.c_str(),
            folder_.c_str());
}

void PlacementRecords::Answering(const std::string& note) {
  if (folder_.empty() || note.empty()) return;
  const std::string base = folder_ + "/" + note;
  rename((base + std::string(WAITING)).c_str(), (base + std::string(ANSWERED)).c_str());
}

void PlacementRecords::Settled(const std::string& note) {
  if (folder_.empty() || note.empty()) return;
  const std::string base = folder_ + "/" + note;
  unlink((base + std::string(WAITING)).c_str());
  unlink((base + std::string(ANSWERED)).c_str());
  unlink((base + std::string(WRITING)).c_str());
}

void PlacementRecords::SettleLeftOvers() {
  if (folder_.empty()) return;
  DIR* notes = opendir(folder_.c_str());
  if (!notes) return;
  std::vector<std::string> files;
  while (const dirent* entry = readdir(notes)) {
    const std::string_view file = entry->d_name;
    if (file.ends_with(WAITING) || file.ends_with(ANSWERED) || file.ends_with(WRITING)) files.emplace_back(file);
  }
  const int at = dirfd(notes);
  for (const std::string& file : files) {
    const std::string own = file.substr(0, file.rfind('.'));
    // A note a service that ended was writing, never whole.
    if (file.ends_with(WRITING)) {
      const std::optional<Process> process = ProcessOfName(own);
      if (process && !Running(*process)) unlinkat(at, file.c_str(), 0);
      continue;
    }
    const int fd = openat(at, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // One settling at a time: another service starting beside this one skips what this one holds.
    struct stat st {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      continue;
    }
    std::optional<Note> note = ReadNote(fd);
    if (note && Running(note->process)) {
      close(fd);
      continue;
    }
    bool done = true;
    if (note) {
      const platform::HeldFolder folder = FolderOf(*note);
      if (folder.Descriptor() >= 0) {
        Settle(*note, file.ends_with(ANSWERED), folder);
      } else {
        // Kept until the folder is back where it was: said once.
        done = false;
        if (!note->said) {
          fprintf(stderr,
                  "KDLWrapperService: cartella di %s non trovata; la nota %s/%s resta finché non torna al suo "
                  "posto%s%s\n",
                  (note->folder + "/" + note->name).c_str(), folder_.c_str(), file.c_str(),
                  note->kept.empty() ? "" : "; il file che c'era prima resta come ",
                  note->kept.empty() ? "" : note->kept.c_str());
          note->said = true;
          WriteNote(at, file, own, *note);
        }
      }
    }
    if (done) unlinkat(at, file.c_str(), 0);
    close(fd);
  }
  closedir(notes);
}

}  // namespace wrapperservice
