#include "library/signature/RequestInputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "library/signature/CallGate.h"
#include "library/signature/RequestInputsHook.h"
#include "library/signature/WriterWatch.h"
#include "platform/OutsideFile.h"

namespace {

// What tells one version of a file from another without reading it again: a write in place of
// the same size still moves the modification time, and the change time moves with every change,
// also one whose writer set the modification time back. To the nanosecond, so that a rewrite
// within the same second shows.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
};

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool operator==(const FileState& a, const FileState& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

std::optional<FileState> StateOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct OpenedInput {
  std::string path;
  int fd = -1;
  FileState opened;
  std::unique_ptr<WriterWatch> writers;  // made by its first stream
};

struct Inputs {
  std::vector<OpenedInput> files;
  // Also told by a stream read on another thread (a pipe's feeder).
  std::atomic<int> change{0};
  // The reads of the files so far, and how many of them the last look at the files came after.
  std::atomic<uint64_t> reads{0};
  uint64_t readsLookedAt = 0;
};

std::atomic<void (*)(const char*, int64_t, int64_t)> readHook{nullptr};

// The request running on this thread; the library's session runs one at a time.
thread_local Inputs* current = nullptr;

OpenedInput* Find(const char* path) {
  if (!current || !path) return nullptr;
  const auto found = std::find_if(current->files.begin(), current->files.end(),
                                  [path](const OpenedInput& input) { return input.path == path; });
  return found == current->files.end() ? nullptr : &*found;
}

// A stream's place in its file, read with pread so that any number of streams share one opening.
// It tells a change to the request that opened it, on whichever thread it is read.
struct FileStream {
  int fd = -1;
  int64_t size = 0;
  int64_t offset = 0;
  Inputs* request = nullptr;
  std::string path;
  WriterWatch* writers = nullptr;  // the opening's, for a file of the request
  WriterWatch::Pass pass;
};

// -1, after telling the request code: the file no longer has the size it had when it was opened,
// or a writer opened it while it was read.
int Changed(const FileStream& stream, int code = INPUT_SIZE_CHANGED) {
  if (stream.request && !stream.request->change) stream.request->change = code;
  return -1;
}

// At the size: the file must end there too, and the pass ends.
int AtEnd(FileStream& stream) {
  char beyond = 0;
  const ssize_t more = ReadAt(stream.fd, &beyond, 1, stream.size);
  if (more < 0) return -1;
  if (more > 0) return Changed(stream);  // longer than it was
  if (stream.writers && !stream.writers->End(stream.pass)) return Changed(stream, INPUT_CONTENT_CHANGED);
  return 0;
}

// Up to length bytes at the stream's place, which stays where it is: the count, 0 at the size.
int ReadAhead(FileStream& stream, char* into, int length) {
  // Nobody waits for what the call makes any more: it reads no further.
  if (CallAbandoned()) return -1;
  const int64_t left = stream.size - stream.offset;
  if (left <= 0) return AtEnd(stream);
  if (void (*hook)(const char*, int64_t, int64_t) = readHook.load())
    hook(stream.path.c_str(), stream.offset, std::min<int64_t>(length, left));
  if (stream.writers) {
    if (stream.request) ++stream.request->reads;
    if (!stream.writers->BeforeRead(stream.pass)) return Changed(stream, INPUT_CONTENT_CHANGED);
  }
  const ssize_t n = ReadAt(stream.fd, into, static_cast<size_t>(std::min<int64_t>(length, left)), stream.offset);
  if (n < 0) return -1;
  if (n == 0) return Changed(stream);  // shorter than it was
  return static_cast<int>(n);
}

// The stream moves on by the first used bytes of a read.
int Advance(FileStream& stream, const char* bytes, int used) {
  if (stream.writers) stream.writers->Read(stream.pass, stream.offset, bytes, static_cast<size_t>(used));
  stream.offset += used;
  if (stream.offset == stream.size && AtEnd(stream) < 0) return -1;
  return used;
}

int ReadStream(BIO* bio, char* into, int length) {
  auto* stream = static_cast<FileStream*>(BIO_get_data(bio));
  if (!stream || length <= 0) return 0;
  const int got = ReadAhead(*stream, into, length);
  return got <= 0 ? got : Advance(*stream, into, got);
}

// A line, as the PEM readers ask for one: up to a line feed (kept), at most length - 1 bytes.
int ReadLine(BIO* bio, char* into, int length) {
  auto* stream = static_cast<FileStream*>(BIO_get_data(bio));
  if (!stream || length <= 1) return 0;
  const int got = ReadAhead(*stream, into, length - 1);
  const void* end = got > 0 ? memchr(into, '\n', static_cast<size_t>(got)) : nullptr;
  const int line = end ? static_cast<int>(static_cast<const char*>(end) - into) + 1 : got;
  const int moved = got > 0 ? Advance(*stream, into, line) : got;
  into[moved > 0 ? line : 0] = '\0';
  return moved;
}

long ControlStream(BIO* bio, int command, long number, void*) {
  auto* stream = static_cast<FileStream*>(BIO_get_data(bio));
  if (!stream) return 0;
  switch (command) {
    case BIO_CTRL_RESET:
      stream->offset = 0;
      return 0;
    case BIO_C_FILE_SEEK:
      if (number < 0) return -1;
      stream->offset = number;
      return 0;
    case BIO_C_FILE_TELL:
    case BIO_CTRL_INFO:
      return static_cast<long>(stream->offset);
    case BIO_CTRL_EOF:
      return stream->offset >= stream->size ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int FreeStream(BIO* bio) {
  auto* stream = static_cast<FileStream*>(BIO_get_data(bio));
  // A pass left before its end vouches for what it read as much as one read to the end.
  if (stream && stream->writers && !stream->writers->End(stream->pass)) Changed(*stream, INPUT_CONTENT_CHANGED);
  if (stream) close(stream->fd);
  delete stream;
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* StreamMethod() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag made;
  std::call_once(made, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "input file");
    if (!method) return;
    BIO_meth_set_read(method, ReadStream);
    BIO_meth_set_gets(method, ReadLine);
    BIO_meth_set_ctrl(method, ControlStream);
    BIO_meth_set_destroy(method, FreeStream);
  });
  return method;
}

// A stream over fd (taken over in any case), ending at size; writers, the opening's watch or null.
BIO* NewStream(int fd, int64_t size, const char* path, WriterWatch* writers) {
  const BIO_METHOD* method = StreamMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) {
    close(fd);
    return nullptr;
  }
  BIO_set_data(bio, new FileStream{fd, size, 0, current, path, writers, {}});
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace

extern "C" void LumadexSetInputReadHook(void (*hook)(const char* path, int64_t offset, int64_t length)) {
  readHook = hook;
}

RequestInputs::RequestInputs() : outermost_(current == nullptr) {
  if (outermost_) current = new Inputs;
}

RequestInputs::~RequestInputs() {
  if (!outermost_) return;
  for (OpenedInput& input : current->files) {
    input.writers.reset();
    close(input.fd);
  }
  delete current;
  current = nullptr;
}

int RequestInputs::Outcome(int result) const {
  if (!current) return result;
  // An answer made of reads that no look at the files came after (a request that failed half-way,
  // or that writes nothing) may rest on a version of a file that is gone, or on two of them.
  if (!current->change && current->reads != current->readsLookedAt) InputChange();
  const int change = current->change.load();
  return change ? change : result;
}

int OpenRequestInput(const char* path, std::vector<platform::FileIdentity>* read) {
  int fd = -1;
  if (const OpenedInput* opened = Find(path)) {
    fd = opened->fd;
  } else {
    fd = platform::OpenOutsideFile(path, platform::OutsideLinks::FOLLOW);
    if (fd < 0) return errno == EINVAL ? 20100 : 0;
    if (current) {
      const std::optional<FileState> state = StateOf(fd);
      if (!state) {
        close(fd);
        return 0;
      }
      current->files.push_back({path, fd, *state, nullptr});
    }
  }
  if (read)
    if (const std::optional<platform::FileIdentity> identity = platform::IdentityOf(fd)) read->push_back(*identity);
  if (!current) close(fd);
  return 0;
}

BIO* OpenFileStream(const char* path, int64_t* size) {
  int fd = -1;
  int64_t length = 0;
  WriterWatch* writers = nullptr;
  if (OpenedInput* opened = Find(path)) {
    fd = fcntl(opened->fd, F_DUPFD_CLOEXEC, 0);
    length = static_cast<int64_t>(opened->opened.size);
    if (fd >= 0) {
      if (!opened->writers) opened->writers = std::make_unique<WriterWatch>(opened->fd, length);
      writers = opened->writers.get();
    }
  } else {
    fd = platform::OpenOutsideFile(path, platform::OutsideLinks::FOLLOW, &length);
  }
  if (fd < 0) return nullptr;
  BIO* stream = NewStream(fd, length, path, writers);
  if (stream && size) *size = length;
  return stream;
}

void NoteInputChanged(int code) {
  if (current && !current->change) current->change = code;
}

int InputChange() {
  if (!current) return 0;
  const uint64_t reads = current->reads;
  for (const OpenedInput& input : current->files)
    if (const std::optional<FileState> now = StateOf(input.fd); !now || !(*now == input.opened))
      NoteInputChanged(INPUT_CONTENT_CHANGED);
  // Read again only when nothing else failed the request already, when a pass read since the
  // last look may have read another version than those before it, and while somebody still waits
  // for the answer.
  if (reads != current->readsLookedAt && !CallAbandoned())
    for (const OpenedInput& input : current->files)
      if (!current->change && input.writers && !input.writers->ReadAsNow()) NoteInputChanged(INPUT_CONTENT_CHANGED);
  current->readsLookedAt = reads;
  return current->change;
}

bool WriteAsBefore(BIO* to, const EVP_MD* md, const std::vector<unsigned char>& expected,
                   const std::function<bool(BIO* through)>& write) {
  BIO* digest = BIO_new(BIO_f_md());
  if (!digest || !BIO_set_md(digest, md)) {
    BIO_free(digest);
    return false;
  }
  BIO_push(digest, to);
  bool ok = write(digest);
  unsigned char found[EVP_MAX_MD_SIZE];
  const int length = ok ? BIO_gets(digest, reinterpret_cast<char*>(found), sizeof found) : 0;
  BIO_pop(digest);
  BIO_free(digest);
  if (!ok || length <= 0) return false;
  if (static_cast<size_t>(length) != expected.size() || memcmp(found, expected.data(), expected.size()) != 0) {
    NoteInputChanged(INPUT_CONTENT_CHANGED);
    return false;
  }
  return true;
}
