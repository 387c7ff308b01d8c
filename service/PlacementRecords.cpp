#include "service/PlacementRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HeldFolder.h"

namespace wrapperservice {

namespace {

constexpr std::string_view WAITING = ".attesa";
constexpr std::string_view ANSWERED = ".risposta";
// A note is a few paths long.
constexpr size_t NOTE_LIMIT = 4 * PATH_MAX;

// What a note says, its fields apart by a NUL (which no path holds): the service's process, the
// folder's path, the output's name, its temporary name, its device and inode.
struct Note {
  pid_t pid = 0;
  std::string folder, name, temporary;
  platform::FileIdentity output;
};

std::string Encode(const Note& note) {
  std::string text;
  for (const std::string& field :
       {std::to_string(note.pid), note.folder, note.name, note.temporary, std::to_string(note.output.device),
        std::to_string(note.output.inode)}) {
    text += field;
    text += '\0';
  }
  return text;
}

std::optional<Note> Decode(const std::string& text) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1)
    fields.push_back(text.substr(from, nul - from));
  if (fields.size() != 6 || from != text.size()) return std::nullopt;
  Note note;
  char* end = nullptr;
  note.pid = static_cast<pid_t>(strtol(fields[0].c_str(), &end, 10));
  if (*end || note.pid <= 0) return std::nullopt;
  note.folder = fields[1];
  note.name = fields[2];
  note.temporary = fields[3];
  note.output.device = static_cast<dev_t>(strtoull(fields[4].c_str(), &end, 10));
  if (*end) return std::nullopt;
  note.output.inode = static_cast<ino_t>(strtoull(fields[5].c_str(), &end, 10));
  if (*end || note.folder.empty() || note.name.empty() || note.temporary.empty()) return std::nullopt;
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

// The note of that file name in folder, read without following a link.
std::optional<Note> ReadNote(int folder, const char* file) {
  const int fd = openat(folder, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[4096];
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  for (ssize_t got; ok && (got = read(fd, block, sizeof block)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0 && text.size() + static_cast<size_t>(got) <= NOTE_LIMIT;
    if (ok) text.append(block, static_cast<size_t>(got));
  }
  close(fd);
  return ok ? Decode(text) : std::nullopt;
}

bool Running(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

std::optional<platform::FileIdentity> IdentityAt(int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return platform::FileIdentity{st.st_dev, st.st_ino};
}

// Settles what a note of a service that ended left, and says so in the log.
void Settle(const Note& note, bool answered) {
  const std::string target = note.folder + "/" + note.name;
  const std::string temporary = note.folder + "/" + note.temporary;
  const platform::HeldFolder folder = platform::HeldFolder::Open(note.folder.c_str());
  if (folder.Descriptor() < 0) {
    fprintf(stderr, "KDLWrapperService: cartella di %s non trovata; il file che sostituiva può restare come %s\n",
            target.c_str(), temporary.c_str());
    return;
  }
  const std::optional<platform::FileIdentity> aside = IdentityAt(folder.Descriptor(), note.temporary);
  // The output never took the name: it goes, unfinished.
  if (aside == note.output) {
    platform::RemoveIfSameAt(folder.Descriptor(), note.temporary.c_str(), note.output);
    return;
  }
  platform::PlacedOutput placed{folder, note.name, note.output, std::nullopt};
  if (aside) placed.kept = platform::KeptFile{note.temporary, *aside};
  if (answered) {
    if (!platform::DropKept(placed))
      fprintf(stderr, "KDLWrapperService: il file sostituito da %s resta come %s\n", target.c_str(), temporary.c_str());
    return;
  }
  if (platform::TakeBackOutput(placed)) {
    fprintf(stderr, "KDLWrapperService: %s riportato com'era prima di una chiamata rimasta senza risposta\n",
            target.c_str());
    return;
  }
  if (aside && IdentityAt(folder.Descriptor(), note.temporary) == aside)
    fprintf(stderr, "KDLWrapperService: il file sostituito da %s resta come %s\n", target.c_str(), temporary.c_str());
}

}  // namespace

PlacementRecords::PlacementRecords(std::string folder) : folder_(std::move(folder)) {}

std::string PlacementRecords::Placing(int folder, const std::string& name, const std::string& temporary) {
  if (folder_.empty()) return {};
  Note note;
  note.pid = getpid();
  note.name = name;
  note.temporary = temporary;
  const std::optional<platform::FileIdentity> output = IdentityAt(folder, temporary);
  char path[PATH_MAX];
  const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), path, sizeof path);
  if (output && length > 0 && static_cast<size_t>(length) < sizeof path) {
    note.output = *output;
    note.folder.assign(path, static_cast<size_t>(length));
    const std::string own = std::to_string(note.pid) + "-" + std::to_string(++sequence_);
    const int fd = open((folder_ + "/" + own + std::string(WAITING)).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && WriteAll(fd, Encode(note));
    if (fd >= 0 && close(fd) == 0 && written) return own;
    if (fd >= 0) unlink((folder_ + "/" + own + std::string(WAITING)).c_str());
  }
  fprintf(stderr, "KDLWrapperService: nota dell'uscita %s non scritta in %s\n", name.c_str(), folder_.c_str());
  return {};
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
}

void PlacementRecords::SettleLeftOvers() {
  if (folder_.empty()) return;
  DIR* notes = opendir(folder_.c_str());
  if (!notes) return;
  std::vector<std::string> files;
  while (const dirent* entry = readdir(notes)) {
    const std::string_view file = entry->d_name;
    if (file.ends_with(WAITING) || file.ends_with(ANSWERED)) files.emplace_back(file);
  }
  for (const std::string& file : files) {
    const std::optional<Note> note = ReadNote(dirfd(notes), file.c_str());
    if (note && Running(note->pid)) continue;
    if (note) Settle(*note, file.ends_with(ANSWERED));
    unlinkat(dirfd(notes), file.c_str(), 0);
  }
  closedir(notes);
}

}  // namespace wrapperservice
