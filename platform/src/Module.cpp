#include "platform/Module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// The dynamic loader maps a shared object's segments without checking them against the file's
// length: a truncated file then dies of SIGBUS inside dlopen instead of failing. Every segment
// and the section table must lie within the file. Files that are no 64-bit ELF are left to dlopen.
bool SegmentsWithinFile(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return true;
  const auto size = static_cast<unsigned long long>(file.tellg());
  Elf64_Ehdr header{};
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return true;
  auto fail = [&] {
    if (error) *error = path + ": file troncato o danneggiato";
    return false;
  };
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phoff + static_cast<unsigned long long>(header.e_phnum) * sizeof(Elf64_Phdr) > size ||
      header.e_shoff + static_cast<unsigned long long>(header.e_shnum) * header.e_shentsize > size)
    return fail();
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return fail();
    if (segment.p_offset + segment.p_filesz > size) return fail();
  }
  return true;
}

}  // namespace

void* LoadModule(const std::string& path, std::string* error) {
  // A module named by its path (a token's module chosen by a person) must be a regular file:
  // reading a FIFO would wait for a writer. A bare name is the loader's to search.
  struct stat st {};
  if (path.find('/') != std::string::npos && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (error) *error = path + ": non è un file ordinario";
    return nullptr;
  }
  if (!SegmentsWithinFile(path, error)) return nullptr;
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

std::string ProgramPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

}  // namespace platform
