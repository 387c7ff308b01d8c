// Loading shared objects at run time and finding our own file.
#pragma once
#include <functional>
#include <string>

struct stat;

namespace platform {

// Why code in the file or folder that st describes (named item) could be another local user's,
// which must not run in this process: it belongs to another user than root and this one, or others
// may write it (a group's write counts unless the group is the user's own private one, named after
// the user and without further members). Empty when neither.
std::string WhyNotTrusted(const std::string& item, const struct stat& st);

// What a caller checks on a module's file as it was opened, before anything of it is read or run:
// empty to go on, else why not.
using ModuleCheck = std::function<std::string(int fd)>;

// dlopen(RTLD_NOW | RTLD_LOCAL); null on failure with the reason, or dlerror's text, in error. A
// module named by its path (a token's module chosen by a person) is opened once, without waiting
// (OpenOutsideFile: a FIFO, a device or a kernel file is refused at once), checked on that
// descriptor (by check too, when given), and loaded by its path, so that the loader, $ORIGIN in
// its run path and the tools that read the loader's list see its own name and folder; what was
// loaded is then compared with the file opened. When the path leads to another file by then, or
// a folder on the way to it, from the root and with its links followed, can be changed by other
// users than this one and root, the file opened is loaded through its descriptor instead, named
// /proc/<this process>/fd/<descriptor> (a debugger attached from another process reads the module
// by that name; the descriptor stays open while the module is loaded): the loader then never looks
// the name up itself, and the module finds nothing beside it through $ORIGIN, which a failure's
// reason says, naming the folder or entry that others can change and why. Below such a folder the
// file opened must pass WhyNotTrusted, or it is refused and nothing of it runs. What took the name
// meanwhile is not kept; it is never loaded when it took the name before the path was looked at
// again, right before the load.
void* LoadModule(const std::string& path, std::string* error, const ModuleCheck& check = {});
void* FindSymbol(void* module, const char* name);
void UnloadModule(void* module);

// Path of the shared object (or program) that holds the given address, a module's own path also
// when it was loaded through its descriptor.
std::string ModulePathOf(const void* address);
// That path cut at its last '/', without the trailing slash; empty when unknown.
std::string ModuleFolderOf(const void* address);
// The running program's own file (/proc/self/exe); empty when unknown.
std::string ProgramPath();

}  // namespace platform
