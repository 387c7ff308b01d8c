#include "platform/Module.h"

#include <dlfcn.h>

#include <cstdlib>

namespace platform {

void* LoadModule(const std::string& path, std::string* error) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = dlerror();
    *error = e ? e : "impossibile caricare il modulo";
  }
  return h;
}

void* FindSymbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void UnloadModule(void* module) {
  if (module) dlclose(module);
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  if (!path.empty() && path[0] != '/') {
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
      path = real;
      free(real);
    }
  }
  return path;
}

std::string ModuleFolderOf(const void* address) {
  std::string path = ModulePathOf(address);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

}  // namespace platform
