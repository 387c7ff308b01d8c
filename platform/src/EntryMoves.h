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

// Moves the entry name of folder to a fresh name beside it and returns that name: by a rename that
// never replaces, or, on a file system without one, by a rename over an empty placeholder the run
// made at the fresh name first (a folder where a folder stands). Empty when nothing was moved;
// errno is ENOENT when nothing stood there.
std::string MoveAside(int folder, const char* name);

// Gives an entry that MoveAside moved its name again, only while nothing stands there; false
// leaves it where it is.
bool PutBack(int folder, const std::string& aside, const char* name);

// What a placement took the name from, now under a name of the run's own in folder.
struct Replaced {
  int folder = -1;
  std::string name;  // empty: nothing stood at the name
  struct stat found {};
};

// Whether what stands at name of folder, as lstat found it, may be replaced.
using MayReplace = std::function<bool(int folder, const char* name, const struct stat& found)>;

// Gives the entry from of fromFolder the name to of toFolder (one file system). A free name is
// taken by a rename that never replaces, or, on a file system without one, by a hard link and the
// removal of from (which the placement undoes when it fails: the output never keeps two names).
// Something standing there is replaced only when mayReplace (none: never) approves of it, once
// before the act and once after it on what the act took away: by an exchange, after which that
// stands under from's name, or, on a file system without exchanges, by MoveAside and the free
// name taken as above. What is refused goes back. beforeAct, when given, runs right before the act
// (the test hook). On TAKEN and FAILED from keeps its name.
Placed PlaceAt(int fromFolder, const char* from, int toFolder, const char* to, const MayReplace& mayReplace,
               Replaced* replaced, const std::function<void()>& beforeAct = {});

// Removes the entry name of folder only while it is the file or the empty folder of identity: it
// is moved aside first, looked at there, and removed there; anything else is put back. Where the
// move finds no room for a new entry (a full disk), the entry is looked at through a descriptor
// of its own and its name removed right after that look instead. The test hook runs at
// LUMADEX_WRITER_ACTS with hookTarget (when given) right before the move.
bool RemoveChecked(int folder, const char* name, const FileIdentity& identity, const char* hookTarget = nullptr);

}  // namespace platform::entries
