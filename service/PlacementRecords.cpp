#include "service/PlacementRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/HeldFolder.h"
#include "platform/KnownFolders.h"
#include "platform/MachineIdentity.h"

namespace wrapperservice {

namespace {

constexpr std::string_view WAITING = ".attesa";
constexpr std::string_view ANSWERED = ".risposta";
// A note being written, renamed over the note once whole.
constexpr std::string_view WRITING = ".nuova";
// Where a note that cannot be read goes, out of the way of every later start.
constexpr std::string_view UNREAD = ".illeggibile";
// A note is a few paths long.
constexpr size_t NOTE_LIMIT = 8 * PATH_MAX;
// Between the names a put-back gave the earlier file (no name holds a '/').
constexpr std::string_view NAMES_APART = "/";

using platform::FileStamp;
using platform::PlacementStep;

// A process told apart from a later one under its number, and from those of other machines that
// share the folder of notes (a home on a network file system): its number, its start in clock
// ticks since the machine's start, the machine's start itself (its boot id), and the machine.
struct Process {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string boot;
  std::string machine;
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
    own.machine = platform::MachineId();
  }
  return own;
}

// Whether the process ran on this machine: only there can it be told whether it still runs, and
// only there are its files where its notes say.
bool OfThisMachine(const Process& process) { return process.machine == Own().machine; }

// Whether the process still runs: its number answers with the same start since the same boot,
// and it is no zombie. Where /proc cannot tell (not mounted), a number that answers counts.
bool Running(const Process& process) {
  const Process own = Own();
  if (own.start == 0) return process.pid == own.pid || kill(process.pid, 0) == 0 || errno == EPERM;
  if (!process.boot.empty() && !own.boot.empty() && process.boot != own.boot) return false;
  const auto stat = StateAndStart(process.pid);
  return stat && stat->first != 'Z' && stat->first != 'X' && stat->second == process.start;
}

// A note's own name: its process, the number of the note in that process, and its machine.
std::string NoteName(const Process& process, unsigned sequence) {
  return std::to_string(process.pid) + "-" + std::to_string(process.start) + "-" + std::to_string(sequence) + "-" +
         process.machine;
}

// The process of a note's own name, for what a note's name alone says (a note not yet whole, or
// one that cannot be read); machine tells whether the name says its machine (names of earlier
// services do not).
std::optional<Process> ProcessOfName(std::string_view name, bool* machine = nullptr) {
  Process process;
  unsigned sequence = 0;
  int pid = 0;
  int end = 0;
  const std::string text(name);
  if (sscanf(text.c_str(), "%d-%llu-%u%n", &pid, &process.start, &sequence, &end) != 3 || pid <= 0)
    return std::nullopt;
  process.pid = pid;
  const bool said = text[static_cast<size_t>(end)] == '-';
  if (said) process.machine = text.substr(static_cast<size_t>(end) + 1);
  if (machine) *machine = said;
  return process;
}

// What a note says.
struct Note {
  Process process;
  std::string folder;
  platform::FileIdentity folderIdentity;
  std::string name, temporary, kept;
  // The names a put-back of the earlier file moved it to, each noted before it went there.
  std::vector<std::string> keptAlso;
  PlacementStep::Stage stage = PlacementStep::Stage::NAMING;
  FileStamp output, keptStamp;
  bool said = false;  // that its folder is not found, once
};

// A stamp as text: device, inode, then each of size, birth time, change time and modification
// time, or "-".
std::string StampText(const FileStamp& stamp) {
  const auto time = [](const std::optional<platform::FileTime>& t) {
    return t ? std::to_string(t->seconds) + "." + std::to_string(t->nanoseconds) : std::string("-");
  };
  return std::to_string(stamp.identity.device) + " " + std::to_string(stamp.identity.inode) + " " +
         (stamp.size ? std::to_string(*stamp.size) : std::string("-")) + " " + time(stamp.born) + " " +
         time(stamp.changed) + " " + time(stamp.modified);
}

std::optional<FileStamp> StampOfText(const std::string& text) {
  unsigned long long device = 0, inode = 0;
  char size[32], born[48], changed[48], modified[48];
  int end = 0;
  if (sscanf(text.c_str(), "%llu %llu %31s %47s %47s %47s%n", &device, &inode, size, born, changed, modified, &end) !=
          6 ||
      text[static_cast<size_t>(end)] != 0)
    return std::nullopt;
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
  if (!time(born, &stamp.born) || !time(changed, &stamp.changed) || !time(modified, &stamp.modified))
    return std::nullopt;
  return stamp;
}

// The names one after the other, apart.
std::string Joined(const std::vector<std::string>& names, std::string_view apart) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : std::string(apart)) + name;
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> names;
  for (size_t from = 0; from < text.size();) {
    const size_t apart = std::min(text.find(NAMES_APART, from), text.size());
    names.push_back(text.substr(from, apart - from));
    from = apart + NAMES_APART.size();
  }
  return names;
}

// Fields "key=value", each ended by a NUL (which no path holds).
std::string Encode(const Note& note) {
  const std::pair<const char*, std::string> fields[] = {
      {"macchina", note.process.machine},
      {"accensione", note.process.boot},
      {"processo", std::to_string(note.process.pid)},
      {"avvio", std::to_string(note.process.start)},
      {"cartella", note.folder},
      {"cartella.identita",
       std::to_string(note.folderIdentity.device) + " " + std::to_string(note.folderIdentity.inode)},
      {"nome", note.name},
      {"fase", std::to_string(static_cast<int>(note.stage))},
      {"temporaneo", note.temporary},
      {"uscita", StampText(note.output)},
      {"sostituito", note.kept},
      {"sostituito.altrove", Joined(note.keptAlso, NAMES_APART)},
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

// None for a note of another form (an earlier service's) or a damaged one.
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
  for (const char* key : {"macchina", "accensione", "processo", "avvio", "cartella", "cartella.identita", "nome", "fase",
                          "temporaneo", "uscita", "sostituito", "sostituito.altrove", "sostituito.impronta", "detto"})
    if (!fields.contains(key)) return std::nullopt;
  Note note;
  char* end = nullptr;
  note.process.pid = static_cast<pid_t>(strtol(fields["processo"].c_str(), &end, 10));
  if (*end || note.process.pid <= 0) return std::nullopt;
  note.process.start = strtoull(fields["avvio"].c_str(), &end, 10);
  if (*end) return std::nullopt;
  note.process.machine = fields["macchina"];
  note.process.boot = fields["accensione"];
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
  note.keptAlso = Split(fields["sostituito.altrove"]);
  const std::optional<FileStamp> output = StampOfText(fields["uscita"]);
  const std::optional<FileStamp> kept = StampOfText(fields["sostituito.impronta"]);
  if (!output || !kept) return std::nullopt;
  note.output = *output;
  note.keptStamp = *kept;
  note.said = fields["detto"] == "1";
  if (note.folder.empty() || note.name.empty()) return std::nullopt;
  for (const std::string& name : note.keptAlso)
    if (name.empty() || name == "." || name == "..") return std::nullopt;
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

// Whether the entry name of folder is the file of stamp as far as the stamp tells: enough to name
// it in the log.
bool Shows(int folder, const std::string& name, const FileStamp& stamp) {
  if (name.empty()) return false;
  const std::optional<FileStamp> found = platform::StampAt(folder, name.c_str());
  return found && stamp.Names(*found);
}

// Whether the entry name of folder is the file of stamp, which tells its file apart from one that
// took its inode number since (PlacementStep: a stamp without a birth time nor a change time does
// not): enough to act on it.
bool Holds(int folder, const std::string& name, const FileStamp& stamp) {
  return stamp.Unique() && Shows(folder, name, stamp);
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

// The names the earlier file may stand under beside the target's: the one it was kept under, and
// those a put-back moved it to since.
std::vector<std::string> KeptNames(const Note& note) {
  if (note.kept.empty()) return {};
  std::vector<std::string> names{note.kept};
  names.insert(names.end(), note.keptAlso.begin(), note.keptAlso.end());
  return names;
}

// The earlier file's stamp as the note tells it: without its change time once a put-back has moved
// it (a move moves it on).
FileStamp KeptStamp(const Note& note) {
  return note.keptAlso.empty() ? note.keptStamp : note.keptStamp.Unchanged();
}

// Says in the log where the earlier file and the unfinished output stay, each only under a name
// where its stamp was checked; a file whose stamp shows under several names is one of them.
void SayWhere(int folder, const Note& note, const std::string& target) {
  const auto path = [&note](const std::string& name) { return note.folder + "/" + name; };
  const FileStamp kept = KeptStamp(note);
  if (!note.kept.empty() && !Shows(folder, note.name, kept)) {
    std::vector<std::string> at;
    for (const std::string& name : KeptNames(note))
      if (Shows(folder, name, kept)) at.push_back(path(name));
    if (at.size() == 1)
      fprintf(stderr, "KDLWrapperService: il file che c'era prima in %s resta come %s\n", target.c_str(),
              at.front().c_str());
    if (at.size() > 1)
      fprintf(stderr, "KDLWrapperService: il file che c'era prima in %s è uno di questi: %s\n", target.c_str(),
              Joined(at, ", ").c_str());
  }
  if (!note.temporary.empty() && !Shows(folder, note.name, note.output) && Shows(folder, note.temporary, note.output))
    fprintf(stderr, "KDLWrapperService: l'uscita non finita per %s resta come %s\n", target.c_str(),
            path(note.temporary).c_str());
}

// Settles what a note of a service that ended names, in its folder (held), and says in the log
// what was done and where a file it could not be sure of stays. rewrite writes the note again as
// it is then: a put-back notes each name it gives the earlier file before the file takes it.
void Settle(Note& note, bool answered, const platform::HeldFolder& held, const std::function<bool()>& rewrite) {
  const int folder = held.Descriptor();
  const std::string target = note.folder + "/" + note.name;
  const auto path = [&note](const std::string& name) { return note.folder + "/" + name; };
  const bool replaces = !note.kept.empty();
  const FileStamp keptStamp = KeptStamp(note);
  // Each file where its stamp finds it.
  const bool outputPlaced = Holds(folder, note.name, note.output);
  const bool outputUnplaced = !outputPlaced && Holds(folder, note.temporary, note.output);
  std::optional<std::string> keptAt;
  for (const std::string& name : KeptNames(note))
    if (!keptAt && Holds(folder, name, keptStamp)) keptAt = name;
  // The output placed for an answered call stays, and the earlier file goes.
  if (answered && note.stage == PlacementStep::Stage::PLACED) {
    if (keptAt && platform::RemoveIfSameAt(folder, keptAt->c_str(), keptStamp)) {
      fprintf(stderr,
              "KDLWrapperService: tolto il file che c'era prima in %s (%s): la chiamata che lo ha sostituito aveva "
              "avuto risposta\n",
              target.c_str(), path(*keptAt).c_str());
      return;
    }
    SayWhere(folder, note, target);
    return;
  }
  // Otherwise the name is to be as it was before the call.
  if (outputPlaced) {
    platform::PlacedOutput placed{held, note.name, note.output, std::nullopt};
    if (keptAt) placed.kept = platform::KeptFile{*keptAt, keptStamp};
    if ((!replaces || keptAt) && platform::TakeBackOutput(placed)) {
      fprintf(stderr, "KDLWrapperService: %s riportato com'era prima di una chiamata rimasta senza risposta\n",
              target.c_str());
      return;
    }
    SayWhere(folder, note, target);
    return;
  }
  // The output never took the name: it goes, unfinished, and the earlier file, moved aside, takes
  // its name again where nothing took it since.
  if (outputUnplaced) platform::RemoveIfSameAt(folder, note.temporary.c_str(), note.output);
  const auto noteAside = [&](const std::string& aside) {
    note.keptAlso.push_back(aside);
    return rewrite();
  };
  if (keptAt && platform::PutBackAt(folder, keptAt->c_str(), note.name.c_str(), keptStamp, noteAside)) {
    fprintf(stderr, "KDLWrapperService: %s riportato com'era prima di una chiamata rimasta senza risposta\n",
            target.c_str());
    return;
  }
  SayWhere(folder, note, target);
}

// The folder of notes open, when it is a folder of the user's own (a link is not followed), made
// private again where it is not; -1 otherwise, with why.
int OpenNotes(const std::string& folder, std::string* why) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
    *why = "è di un altro utente";
    close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    if (fchmod(fd, st.st_mode & 0700) != 0) {
      *why = std::string("non si può rendere privata: ") + strerror(errno);
      close(fd);
      return -1;
    }
    fprintf(stderr, "KDLWrapperService: cartella delle note %s resa di nuovo privata\n", folder.c_str());
  }
  return fd;
}

}  // namespace

PlacementRecords::PlacementRecords(std::string folder) : folder_(std::move(folder)) {}

std::string PlacementRecords::DefaultFolder() {
  const std::string state = platform::UserStateFolder();
  if (state.empty()) return {};
  // Made when missing; what stands there is checked at each use.
  const std::string folder = state + "/lumadex/uscite";
  platform::MakeDirectories(folder, 0700);
  return folder;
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
  std::string why;
  const int notes = OpenNotes(folder_, &why);
  if (notes < 0) return false;
  const bool written = WriteNote(notes, own + std::string(WAITING), own, note);
  close(notes);
  return written;
}

std::string PlacementRecords::Placing(const PlacementStep& step) {
  if (folder_.empty()) return {};
  const std::string own = NoteName(Own(), ++sequence_);
  if (Write(own, step)) return own;
  fprintf(stderr, "KDLWrapperService: nota dell'uscita %s non scritta in %s: l'uscita non viene scritta\n",
          step.name.c_str(), folder_.c_str());
  return {};
}

bool PlacementRecords::Step(const std::string& note, const PlacementStep& step) {
  if (folder_.empty()) return true;
  if (!note.empty() && Write(note, step)) return true;
  fprintf(stderr, "KDLWrapperService: nota dell'uscita %s non aggiornata in %s: l'uscita non viene scritta\n",
          step.name.c_str(), folder_.c_str());
  return false;
}

bool PlacementRecords::Answering(const std::string& note, bool answering) {
  if (folder_.empty() || note.empty()) return true;
  std::string why;
  const int notes = OpenNotes(folder_, &why);
  if (notes < 0) {
    fprintf(stderr, "KDLWrapperService: cartella delle note %s inutilizzabile (%s)\n", folder_.c_str(), why.c_str());
    return false;
  }
  const std::string waiting = note + std::string(WAITING), answered = note + std::string(ANSWERED);
  const bool marked = answering ? renameat(notes, waiting.c_str(), notes, answered.c_str()) == 0
                                : renameat(notes, answered.c_str(), notes, waiting.c_str()) == 0;
  close(notes);
  if (!marked && answering)
    fprintf(stderr, "KDLWrapperService: nota %s non segnata in %s come decisa: le uscite della chiamata non restano\n",
            note.c_str(), folder_.c_str());
  return marked;
}

void PlacementRecords::Settled(const std::string& note) {
  if (folder_.empty() || note.empty()) return;
  std::string why;
  const int notes = OpenNotes(folder_, &why);
  if (notes < 0) return;
  for (const std::string_view suffix : {WAITING, ANSWERED, WRITING})
    unlinkat(notes, (note + std::string(suffix)).c_str(), 0);
  close(notes);
}

void PlacementRecords::SettleLeftOvers() {
  if (folder_.empty()) return;
  std::string why;
  const int opened = OpenNotes(folder_, &why);
  DIR* notes = opened >= 0 ? fdopendir(opened) : nullptr;
  if (!notes) {
    if (opened >= 0) close(opened);
    fprintf(stderr, "KDLWrapperService: cartella delle note %s inutilizzabile (%s): nessuna uscita viene scritta\n",
            folder_.c_str(), why.c_str());
    return;
  }
  std::vector<std::string> files;
  while (const dirent* entry = readdir(notes)) {
    const std::string_view file = entry->d_name;
    if (file.ends_with(WAITING) || file.ends_with(ANSWERED) || file.ends_with(WRITING)) files.emplace_back(file);
  }
  const int at = dirfd(notes);
  for (const std::string& file : files) {
    const std::string own = file.substr(0, file.rfind('.'));
    bool namesMachine = false;
    const std::optional<Process> named = ProcessOfName(own, &namesMachine);
    // A note a service of this machine that ended was writing, never whole.
    if (file.ends_with(WRITING)) {
      if (named && namesMachine && OfThisMachine(*named) && !Running(*named)) unlinkat(at, file.c_str(), 0);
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
    if (!note) {
      // An earlier service's note, or a damaged one: nothing it names is touched. It goes out of
      // the way under a name of its own, said, unless its service may still be at work.
      const bool mayRun = named && (!namesMachine || OfThisMachine(*named)) && Running(*named);
      const std::string aside = file + std::string(UNREAD);
      if (!mayRun && renameat(at, file.c_str(), at, aside.c_str()) == 0)
        fprintf(stderr,
                "KDLWrapperService: la nota %s/%s non si può interpretare: nessun file che nomina è stato toccato, "
                "e resta come %s/%s\n",
                folder_.c_str(), file.c_str(), folder_.c_str(), aside.c_str());
      close(fd);
      continue;
    }
    // Another machine's notes are settled there; this machine's, once their service has ended.
    if (!OfThisMachine(note->process) || Running(note->process)) {
      close(fd);
      continue;
    }
    bool done = true;
    const platform::HeldFolder folder = FolderOf(*note);
    if (folder.Descriptor() >= 0) {
      Settle(*note, file.ends_with(ANSWERED), folder, [&] { return WriteNote(at, file, own, *note); });
    } else {
      // Kept until the folder is back where it was: said once.
      done = false;
      if (!note->said) {
        const std::string kept = Joined(KeptNames(*note), ", ");
        fprintf(stderr,
                "KDLWrapperService: cartella di %s non trovata; la nota %s/%s resta finché non torna al suo "
                "posto%s%s\n",
                (note->folder + "/" + note->name).c_str(), folder_.c_str(), file.c_str(),
                kept.empty() ? "" : "; il file che c'era prima, se c'è ancora, è uno di questi: ", kept.c_str());
        note->said = true;
        WriteNote(at, file, own, *note);
      }
    }
    if (done) unlinkat(at, file.c_str(), 0);
    close(fd);
  }
  closedir(notes);
}

}  // namespace wrapperservice
