// What the writers and removers share: acts on a folder entry that carry their own check. What a
// name leads to is first taken from that name, by an exchange or by a rename that never replaces,
// to a name of the run's own beside it; it is looked at only there, and whatever is not what the
// act was for goes back where it was. A file another program puts at the name in between is
// never destroyed.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/AtomicOutput.h"

namespace platform::entries {

// The longest name an entry of folder may have, in bytes, as its file system says.
size_t NameLimit(int folder);
// A name in folder beside an entry of that name for a file of the run's own: the name (or as much
// of it as leaves room within the folder's limit on a name), ".tmp" and six random letters. It is
// the run's only once a call that never replaces has taken it.
std::string FreshName(int folder, std::string_view name);
// Whether candidate is a name FreshName gives for name in a folder of that limit.
bool IsFreshName(std::string_view name, std::string_view candidate, size_t limit);

// What stands at a folder entry, as one look saw it (a link is not followed).
struct Found {
  int folder = -1;
  const char* name = nullptr;  // where it stood when looked at
  struct stat st {};           // as lstat tells it
  FileStamp stamp;             // with the birth time where the file system gives it
  // It was just moved to name by the act looked after (a rename or an exchange, which move its
  // change time on): its stamp is compared without the change time.
  bool moved = false;
  // Whether it is the file of that stamp.
  bool Is(const FileStamp& expected) const { return (moved ? expected.Unchanged() : expected).Names(stamp); }
};
// Looks at the entry name of folder; false when nothing can be looked at there (errno tells why).
bool LookAt(int folder, const char* name, Found* found);
// The same for the file open as fd.
bool LookAtDescriptor(int fd, Found* found);

// Moves the entry name of folder to a fresh name beside it and returns that name: by a rename that
// never replaces, or, on a file system without one, by a rename over an empty placeholder the run
// made at the fresh name first (a folder where a folder stands). Empty when nothing was moved;
// errno is ENOENT when nothing stood there. beforeMove, when given, hears of each fresh name right
// before the entry is moved there; false moves nothing (errno ECANCELED).
std::string MoveAside(int folder, const char* name,
                      const std::function<bool(const std::string& aside)>& beforeMove = {});

// Gives an entry that MoveAside moved its name again, only while nothing stands there; false
// leaves it where it is.
bool PutBack(int folder, const std::string& aside, const char* name);

// What a placement took the name from, now under a name of the run's own in folder.
struct Replaced {
  int folder = -1;
  std::string name;  // empty: nothing stood at the name
  struct stat found {};
  FileStamp stamp;   // as looked at under name, after the act
};

// Whether what stands at a name, as found there, may be replaced.
using MayReplace = std::function<bool(const Found& found)>;

// What a placement tells as it goes, each when given: beforeAct runs right before the act (the
// test hook); placing hears, before that, that from is about to take the name, and, when
// something stands there, of that (found as the last look before the act saw it; null for
// nothing) and of the name of the run's own it is about to go to: from's name in an exchange, or
// the fresh name MoveAside takes; movedAside, on a file system without exchanges, hears of it
// under that name once it is moved there, before from takes the name, free then. Either answers
// false to stop the placement there (FAILED): nothing is done, or what was moved aside goes back.
struct Steps {
  std::function<void()> beforeAct;
  std::function<bool(const std::string& aside, const Found* found)> placing;
  std::function<bool(const std::string& aside, const Found& found)> movedAside;
};

// Gives the entry from of fromFolder the name to of toFolder (one file system). A free name is
// taken by a rename that never replaces, or, on a file system without one, by a hard link and the
// removal of from (which the placement undoes when it fails: the output never keeps two names).
// Something standing there is replaced only when mayReplace (none: never) approves of it, once
// before the act and once after it on what the act took away: by an exchange, after which that
// stands under from's name, or, on a file system without exchanges, by MoveAside and the free
// name taken as above. What is refused goes back. On TAKEN and FAILED from keeps its name.
Placed PlaceAt(int fromFolder, const char* from, int toFolder, const char* to, const MayReplace& mayReplace,
               Replaced* replaced, const Steps& steps = {});

// Removes the entry name of folder only while it is the file or the empty folder of that stamp: it
// is looked at, moved aside, looked at there (its change time, which the move moves on, aside),
// and removed there; anything else is put back. Where the move finds no room for a new entry (a
// full disk), the entry is looked at through a descriptor of its own and its name removed right
// after that look instead. The test hook runs at LUMADEX_WRITER_ACTS with hookTarget (when given)
// right before the move.
bool RemoveChecked(int folder, const char* name, const FileStamp& stamp, const char* hookTarget = nullptr);
inline bool RemoveChecked(int folder, const char* name, const FileIdentity& identity,
                          const char* hookTarget = nullptr) {
  return RemoveChecked(folder, name, FileStamp::Of(identity), hookTarget);
}

}  // namespace platform::entries
