// Loading shared objects at run time and finding our own file.
#pragma once
#include <functional>
#include <string>

namespace platform {

// What a caller checks on a module's file as it was opened, before anything of it is read or run:
// empty to go on, else why not.
using ModuleCheck = std::function<std::string(int fd)>;

// dlopen(RTLD_NOW | RTLD_LOCAL); null on failure with the reason, or dlerror's text, in error. A
// module named by its path (a token's module chosen by a person) is opened once, without waiting
// (OpenOutsideFile: a FIFO, a device or a kernel file is refused at once), checked on that
// descriptor (by check too, when given), and read and loaded through it: whatever takes the name
// meanwhile is neither read nor run. A bare name is the loader's to search. Loaded through
// /proc/self/fd (the descriptor stays open while the module is loaded), such a module is known to
// the loader by that name, and $ORIGIN in its run path leads to no folder of its own (the engines
// need nothing beside them).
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
