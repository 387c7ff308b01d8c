// A file written beside its target and renamed over it only when complete, through the folder
// that the target's path named when the writer began. The folder is opened once; the temporary
// file is made, renamed and removed through that handle, so that a folder on the path switched
// meanwhile (a link turned to point elsewhere) changes nothing: the file goes where the path led
// at the start, or nowhere.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HeldFolder.h"

namespace platform {

// A replaced regular file keeps its permissions (never a setuid, setgid or sticky bit). A new
// one, and one that takes the place of a link (whatever the link points to), takes NewFileMode()
// when SHARED; when PRIVATE (keys, secrets, configuration) it is the owner's alone, 0600. A file
// that other users' programs read (the bus's activation files, desktop entries) is EVERY_USER:
// 0644, whatever the umask and whatever it replaces.
enum class FileAccess { SHARED, PRIVATE, EVERY_USER };

// 0666 less the process's umask, as open(2) would create a file.
mode_t NewFileMode();

// A file as the file system knows it, whatever names lead to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> IdentityOf(int fd);
// Links followed.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// A moment as a file system tells it.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// A file told apart also from one that takes its inode number once it is gone (a file system
// hands a freed number to the next file it makes): its identity, its size, its birth time where
// the file system gives one, its change time as it was looked at, which a rename, a link, a
// write or a change of mode moves on, and its modification time, which a write moves on and a
// rename does not (a save over the file in place, however long, is no longer this stamp's file).
// A field left empty is not compared.
struct FileStamp {
  FileIdentity identity;
  std::optional<uint64_t> size;
  std::optional<FileTime> born;
  std::optional<FileTime> changed;
  std::optional<FileTime> modified;

  FileStamp() = default;
  // A stamp of the identity alone: the check of an identity.
  static FileStamp Of(const FileIdentity& identity) {
    FileStamp stamp;
    stamp.identity = identity;
    return stamp;
  }
  // Whether it tells its file from one that takes its inode number later: by a birth time or a
  // change time, besides the size.
  bool Unique() const { return size && (born || changed); }
  // The same stamp without its change time: for a file that an act (a rename, a link) moved on
  // since it was looked at, or is about to.
  FileStamp Unchanged() const {
    FileStamp stamp = *this;
    stamp.changed.reset();
    return stamp;
  }
  // Whether found, a stamp as a file was looked at, is this stamp's file: every field this stamp
  // tells is the same there.
  bool Names(const FileStamp& found) const {
    return found.identity == identity && (!size || found.size == size) && (!born || found.born == born) &&
           (!changed || found.changed == changed) && (!modified || found.modified == modified);
  }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of what stands at the entry name of folder (a link is not followed), or of the file
// open as fd: with its birth time where the file system gives it.
std::optional<FileStamp> StampAt(int folder, const char* name);
std::optional<FileStamp> StampOf(int fd);

// Whether a finished temporary file may be renamed over target, for a writer that reads source
// (empty: none): in a folder that is there and is no kernel's pseudo file system (proc, sysfs,
// tracefs...), nothing is there, a regular file, or a link, which the rename replaces itself,
// never what it points to. A FIFO, a device, a socket or a folder stays as it is, and so does a
// path that cannot be examined. Nor is the source replaced by what was made of it, however
// target spells it: the same file through links or another path, or a hard link of it (the same
// device and inode). Asking only examines names: nothing there is opened or waited for.
bool MayReplace(const std::string& target, const std::string& source = {});
// The same for a writer that reads the files of these identities.
bool MayReplace(const std::string& target, const std::vector<FileIdentity>& inputs);

// The regular file standing at path itself (a link is not followed): the one a person is asked
// about before an output takes its name. None for anything else, or for nothing there.
std::optional<FileIdentity> RegularFileAt(const std::string& path);

// How a finished file took a person's name (PlaceFile, AtomicOutput::PlaceOnly).
enum class Placed {
  PLACED,  // it stands there now
  TAKEN,   // something it may not take the place of stands there, left as it is
  FAILED,  // it could not be renamed there
};

// Gives the finished file at from the name target (in the same file system) only while nothing
// stands there, link or not (replaces empty), or only over the regular file replaces names, still
// that very file; one gone since counts as nothing. A name that is free is taken by a rename that
// never replaces, or by a hard link where the file system has no such rename, so that whatever
// takes the name meanwhile stays; the output never keeps two names. The file agreed to is
// exchanged with the output and looked at where it then stands: a file that took its name in
// between goes back, left as it was (TAKEN). On a file system without exchanges it is moved aside
// to a name of the run's own instead, looked at there, and the free name taken as above. On TAKEN
// and FAILED from keeps its name. written, when given, is the file from must name: anything else
// there is not placed (FAILED). A test's writer hook runs at LUMADEX_WRITER_REPLACES first and at
// LUMADEX_WRITER_ACTS right before the rename or exchange.
Placed PlaceFile(const std::string& from, const std::string& target, const std::optional<FileIdentity>& replaces,
                 const std::optional<FileIdentity>& written = std::nullopt);

// PlaceFile for names in folders that the caller opened, without the hook.
Placed PlaceFileAt(int fromFolder, const char* from, int toFolder, const char* to,
                   const std::optional<FileIdentity>& replaces);

// Removes path only while it names the file of that identity (a link is not followed): what a
// run made goes, never what took its name since. The name is moved aside first, by a rename that
// never replaces, to a name of the run's own; the file is looked at there and removed, or put back
// where it was when it is not that file. The writer hook runs at LUMADEX_WRITER_ACTS right before
// the move.
bool RemoveIfSame(const std::string& path, const FileIdentity& made);
// RemoveIfSame for the entry name of a folder that the caller opened (an empty folder too); the
// hook hears of name alone.
bool RemoveIfSameAt(int folder, const char* name, const FileIdentity& made);
// The same only while the entry is the file of that stamp, however much of it the stamp tells
// (its change time aside once the file is moved aside).
bool RemoveIfSameAt(int folder, const char* name, const FileStamp& made);

// Gives the file of that stamp at the entry from of a folder that the caller opened the name to
// again, only while nothing stands there (the rename never replaces): it is moved aside first and
// looked at there, and goes back to from when it is not that file. beforeMove, when given, hears
// of each name of the run's own right before the file is moved there, and false leaves it where it
// is. The writer hook runs at LUMADEX_WRITER_ACTS with to right before the file, looked at where
// it was moved, takes to. True when it took the name.
bool PutBackAt(int folder, const char* from, const char* to, const FileStamp& stamp,
               const std::function<bool(const std::string& aside)>& beforeMove = {});

// What an output replaced, kept aside under a name of the output's own in the target's folder
// (AtomicOutput::KeepReplaced) until it is dropped (DropKept) or put back (TakeBackOutput).
struct KeptFile {
  std::string name;
  FileStamp stamp;  // as it was looked at there
};

// An output placed under its name in a folder held open, and the file it replaced there, if any:
// whatever is done to them afterwards goes through that folder, wherever it has been moved. Each
// by its stamp as it was right after the placement: a file that took the inode number of either
// since is neither of them.
struct PlacedOutput {
  HeldFolder folder;
  std::string name;
  FileStamp stamp;
  std::optional<KeptFile> kept;
};

// Where an output stands at a step of its placement, for a process that notes it where a kill
// leaves the note (AtomicOutput::Observe): the folder (open), the name it takes there, the
// temporary name it comes from, the output's stamp, and the file it replaces, if any, with the
// name of the run's own that file goes to and its stamp. A stamp whose file an act of the
// placement is about to move (a link, a rename or an exchange move a file's change time on) has no
// change time.
struct PlacementStep {
  enum class Stage {
    NAMING,     // the output is about to be linked under temporary, its only name then
    NAMED,      // it stands under temporary
    PLACING,    // it is about to take the name; what stands there, if anything, is about to go
                // to kept: at once (an exchange), or first (moved aside)
    ASIDE,      // what stood at the name stands under kept, and the output is about to take the
                // name, free now
    PLACED,     // the output stands at the name, and what it replaced under kept
  };
  Stage stage = Stage::NAMING;
  int folder = -1;
  std::string name;
  std::string temporary;
  FileStamp output;
  std::string kept;  // empty: nothing is replaced
  FileStamp keptStamp;
};
// Answers whether it noted the step: the placement does not go on past a step without its note.
using PlacementObserver = std::function<bool(const PlacementStep& step)>;

// Undoes an output: the file placed goes, and the file kept aside when it was placed, if any,
// takes the name again in its place. Both by their stamps: a file that took the name since stays
// (also one that took the output's inode number), and the kept one then goes, as that file would
// have replaced it. True when the name is as it was before the output.
bool TakeBackOutput(const PlacedOutput& output);
// Removes the file the output kept aside, while its kept name still holds it (by its stamp); true
// when none is left (none was kept, or it is gone).
bool DropKept(const PlacedOutput& output);

class AtomicOutput {
 public:
  enum class Outcome {
    REPLACED,    // the target now holds what was written
    NOT_STORED,  // the bytes could not be stored (a full disk): the target is untouched
    REFUSED,     // the target may not or cannot be replaced: it is untouched
  };

  // Opens target's folder and makes a temporary file there: one without a name where the file
  // system allows it, so that nothing is left when the process is killed; else one named as
  // IsAtomicWriteTemporary tells (within the file system's limit on a name, whatever the
  // target's length). inputs are the files the writer reads: whatever name leads to one of them
  // at the end, it is not replaced.
  explicit AtomicOutput(const std::string& target, std::vector<FileIdentity> inputs = {},
                        FileAccess access = FileAccess::SHARED);
  // Removes the temporary file unless it was renamed.
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // The temporary file open for writing, this object's; -1 when it could not be made.
  int Descriptor() const { return fd_; }
  // A path to the temporary file (through the folder opened when it has a name), to read back
  // what was written.
  std::string TemporaryPath() const;
  // The target's folder as opened, the target's name there, and the temporary file's name there
  // (empty while it has none): where the output comes from and goes, for mayPlace (Commit).
  int Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  const std::string& TemporaryName() const { return temporary_; }

  // Gives the file its mode, stores it, links it into the folder opened under a temporary name
  // when it has none yet, and closes it; then, when what is at the target's name in that folder
  // is still something MayReplace allows and none of the inputs, gives the file that name: by a
  // rename that never replaces where nothing stands, else by an exchange, after which what came
  // out is looked at again and exchanged back when it may not be replaced (as PlaceFile does,
  // also on a file system without exchanges). The file's mode is that of the regular file it
  // replaced in the end. The temporary file is gone afterwards, whatever the outcome, and so is
  // what the file replaced unless it is kept (KeepReplaced). mayPlace, when given, is asked
  // last, right before the rename: false leaves the target as it is (REFUSED), for a writer whose
  // output nobody may get any more.
  Outcome Commit(const std::function<bool()>& mayPlace = {});
  // Commit places the file as PlaceFile does, in place of MayReplace's rule: an output under a
  // person's name takes it only where nothing stands, or over the one file replaces names.
  void PlaceOnly(std::optional<FileIdentity> replaces) {
    placeOnly_ = true;
    replaces_ = replaces;
  }
  // Commit keeps what the output replaces under a name of its own beside the target, for a caller
  // that may still have to undo the output (TakeBackOutput) or drop what it replaced (DropKept):
  // the output placed is then Placement(). Until the caller takes charge of it (HandedOver), the
  // process's list of unfinished writes holds it, so that RemoveUnfinishedTemporaries takes it
  // back as well; without HandedOver, what it replaced is dropped with this object.
  void KeepReplaced() { keepReplaced_ = true; }
  // Commit tells observer of each step of the placement, as it comes, from the moment before the
  // output takes any name in the folder (a file without a name is linked in then) until it stands
  // at the target's name. A temporary file named from the start (a file system without files
  // without a name) is told of at once, as NAMED, by its identity and birth time alone while it
  // is written. A step the observer could not note makes Commit answer NOT_STORED and leaves the
  // target's name as it was: nothing takes it, or the output that took it goes again and what it
  // replaced takes it back.
  void Observe(PlacementObserver observer);
  const std::optional<PlacedOutput>& Placement() const { return placement_; }
  // The caller holds the placement now (and is to be found by any stop of the process).
  void HandedOver();
  // Removes what the output replaced, now, and forgets the placement.
  void DropKept();

 private:
  void Discard();
  // A fresh temporary name in the folder: a new file opened with flags (fd_), or, without
  // O_CREAT, a link to the unnamed file fd_, whose observer hears of each name first. false when
  // none could be made.
  bool MakeNamedTemporary(int flags);
  // Tells the observer, when there is one, of a step: what the output and what it replaces are.
  // False when the observer could not note it.
  bool Tell(PlacementStep::Stage stage, const FileStamp& output, const std::string& kept = {},
            const FileStamp& keptStamp = {}) const;
  // The mode the output takes in place of what lstat found at the target (null: nothing).
  mode_t ModeInPlaceOf(const struct stat* replaced) const;

  std::string target_;
  std::string name_;        // the target's name in its folder
  std::string temporary_;
  std::vector<FileIdentity> inputs_;
  FileAccess access_;
  int folder_ = -1;
  int fd_ = -1;
  bool placeOnly_ = false;
  std::optional<FileIdentity> replaces_;
  bool keepReplaced_ = false;
  PlacementObserver observer_;
  bool unnoted_ = false;  // the observer could not note a step told before Commit
  std::optional<PlacedOutput> placement_;
};

// Whether candidate names the temporary file that a write of path leaves beside it when the
// process is killed before the rename (on a file system without unnamed files, or in the moment
// between naming the finished file and the rename).
bool IsAtomicWriteTemporary(std::string_view path, std::string_view candidate);

// Removes the named temporary files of every writer still at work in this process, for a process
// that ends before they finish (a stop signal): their targets stay as they were, and the writers'
// renames find nothing. An output placed to be kept track of (KeepReplaced) that nobody took
// charge of yet is taken back, the file it replaced put back in its place.
void RemoveUnfinishedTemporaries();

}  // namespace platform
