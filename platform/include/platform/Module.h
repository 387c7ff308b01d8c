// Loading shared objects at run time and finding our own file.
#pragma once
#include <string>

namespace platform {

// dlopen(RTLD_NOW | RTLD_LOCAL); null on failure with dlerror's text in error.
void* LoadModule(const std::string& path, std::string* error);
void* FindSymbol(void* module, const char* name);
void UnloadModule(void* module);

// Path of the shared object (or program) that holds the given address.
std::string ModulePathOf(const void* address);
// That path cut at its last '/', without the trailing slash; empty when unknown.
std::string ModuleFolderOf(const void* address);
// The running program's own file (/proc/self/exe); empty when unknown.
std::string ProgramPath();

}  // namespace platform
