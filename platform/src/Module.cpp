#include "platform/Module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/AtomicOutput.h"
#include "platform/ModuleHook.h"
#include "platform/OutsideFile.h"

namespace platform {
namespace {

std::atomic<void (*)(const char*, int)> moduleHook{nullptr};

// The dynamic loader maps a shared object's segments without checking them against the file's
// length: a truncated file then dies of SIGBUS inside dlopen instead of failing. Every segment
// and the section table must lie within the file. Files that are no 64-bit ELF are left to dlopen.
bool SegmentsWithinFile(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return true;
  const auto size = static_cast<unsigned long long>(st.st_size);
  auto readAt = [fd](void* buffer, size_t count, unsigned long long offset) {
    return pread(fd, buffer, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
  };
  Elf64_Ehdr header{};
  if (!readAt(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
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
    if (!readAt(&segment, sizeof segment, header.e_phoff + i * sizeof segment)) return fail();
    if (segment.p_offset + segment.p_filesz > size) return fail();
  }
  return true;
}

// dlerror's text, with name (what dlopen was given) told as path.
std::string LoaderError(const std::string& name, const std::string& path) {
  const char* e = dlerror();
  std::string text = e ? e : "impossibile caricare il modulo";
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + path.size()))
    text.replace(at, name.size(), path);
  return text;
}

constexpr std::string_view DESCRIPTOR_NAMES = "/proc/self/fd/";

// The names the loader knows the loaded objects by (the program's own is empty).
std::vector<std::string> LoadedNames() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// The descriptor that a name of DESCRIPTOR_NAMES stands for; -1 for any other name.
int DescriptorNamed(std::string_view name) {
  if (name.substr(0, DESCRIPTOR_NAMES.size()) != DESCRIPTOR_NAMES) return -1;
  name.remove_prefix(DESCRIPTOR_NAMES.size());
  int number = -1;
  const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), number);
  return failure == std::errc() && end == name.data() + name.size() ? number : -1;
}

// The loader knows an object by every name it was given for it, for as long as the object stays
// (an engine stays for good), and answers such a name with that object whatever file the name
// leads to by then. So a module is loaded through its descriptor, which stays open while the
// module is loaded (UnloadModule closes it), so that its number names no other file meanwhile; a
// file loaded that way already is taken by the name it has. fd is -1 afterwards when it was kept.
void* LoadThrough(int& fd, const std::string& path, std::string* error) {
  const std::optional<FileIdentity> file = IdentityOf(fd);
  std::string name = std::string(DESCRIPTOR_NAMES) + std::to_string(fd);
  bool loaded = false;
  for (const std::string& known : LoadedNames()) {
    if (file && DescriptorNamed(known) >= 0 && IdentityOf(known) == file) {
      name = known;
      loaded = true;
      break;
    }
  }
  dlerror();
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module && error) *error = LoaderError(name, path);
  if (module && !loaded) fd = -1;
  return module;
}

}  // namespace

void* LoadModule(const std::string& path, std::string* error, const ModuleCheck& check) {
  std::string reason;
  void* module = nullptr;
  void (*hook)(const char*, int) = moduleHook.load();
  if (hook) hook(path.c_str(), LUMADEX_MODULE_OPENS);
  if (path.find('/') == std::string::npos) {
    dlerror();
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) reason = LoaderError(path, path);
  } else if (int fd = OpenOutsideFile(path.c_str()); fd < 0) {
    reason = path + (errno == EINVAL ? std::string(": non è un file ordinario") : ": " + std::string(std::strerror(errno)));
  } else {
    if (check) reason = check(fd);
    if (reason.empty()) {
      if (hook) hook(path.c_str(), LUMADEX_MODULE_OPENED);
      if (SegmentsWithinFile(fd, path, &reason)) module = LoadThrough(fd, path, &reason);
    }
    if (fd >= 0) close(fd);
  }
  if (!module && error) *error = reason;
  return module;
}

void* FindSymbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void UnloadModule(void* module) {
  if (!module) return;
  struct link_map* map = nullptr;
  const std::string name = dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name ? map->l_name : "";
  dlclose(module);
  // The descriptor a module was loaded through names it for as long as it stays.
  const int fd = DescriptorNamed(name);
  if (fd >= 0) {
    const std::vector<std::string> names = LoadedNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) close(fd);
  }
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  // A module loaded through its descriptor is known by the descriptor's name.
  if (!path.empty() && (path[0] != '/' || DescriptorNamed(path) >= 0)) {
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

extern "C" void LumadexSetModuleHook(void (*hook)(const char* path, int point)) { platform::moduleHook = hook; }
