#include "platform/Module.h"

#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/AtomicOutput.h"
#include "platform/KnownFolders.h"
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

// The name the loader knows module by (the first it was given); empty when unknown.
std::string LoaderName(void* module) {
  struct link_map* map = nullptr;
  return dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name ? map->l_name : "";
}

// Whether name is of the shape of a descriptor's name below /proc: /proc/<pid or self>/fd/<n>.
bool IsDescriptorName(std::string_view name) {
  auto digits = [&name] {
    const size_t count = std::min(name.find_first_not_of("0123456789"), name.size());
    name.remove_prefix(count);
    return count > 0;
  };
  auto take = [&name](std::string_view text) {
    if (name.substr(0, text.size()) != text) return false;
    name.remove_prefix(text.size());
    return true;
  };
  return take("/proc/") && (take("self") || digits()) && take("/fd/") && digits() && name.empty();
}

// A name for the file open at fd that leads to it from any process allowed to look into this one,
// as a debugger attached to it is: /proc/<pid>/fd/<fd>, which such a process reads the module's
// file by (/proc/self/fd would name a descriptor of its own, a pipe it waits on for ever, say).
// Where /proc shows another space of process numbers, the name that this process alone can follow.
std::string DescriptorName(int fd) {
  const std::string number = std::to_string(fd);
  const std::string name = "/proc/" + std::to_string(getpid()) + "/fd/" + number;
  const std::optional<FileIdentity> file = IdentityOf(fd);
  return file && IdentityOf(name) == file ? name : "/proc/self/fd/" + number;
}

// The descriptors that modules were loaded through. The loader knows an object by every name it
// was given for it, for as long as the object stays (an engine stays for good), and answers such a
// name with that object whatever the name leads to by then: each descriptor stays open while its
// object is loaded, so that its number names no other file meanwhile, and is closed once the
// object has gone. A child made by fork has copies of both, the descriptors and this list.
struct KeptDescriptor {
  std::string module;  // the name the loader knows the object by
  std::string given;   // the descriptor's name, which the loader was given for the object
  int fd = -1;
};
struct KeptDescriptors {
  std::recursive_mutex lock;
  std::vector<KeptDescriptor> entries;
};
// Never destroyed: modules may be unloaded while the process ends.
KeptDescriptors& Kept() {
  static KeptDescriptors* kept = new KeptDescriptors;
  return *kept;
}

// What the kernel tells of the files mapped at the given addresses, in /proc/self/maps: the
// device and inode fields of the mapping that holds each address, empty where none does.
std::vector<std::string> MappedFilesAt(const std::vector<uintptr_t>& addresses) {
  std::vector<std::string> files(addresses.size());
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return files;
  char line[4096];
  // A line longer than the buffer comes in pieces: only a line's first piece is read.
  for (bool whole = true; fgets(line, sizeof line, maps); whole = std::strchr(line, '\n') != nullptr) {
    if (!whole) continue;
    unsigned long long start = 0, end = 0;
    char device[32] = "";
    unsigned long long inode = 0;
    if (sscanf(line, "%llx-%llx %*s %*s %31s %llu", &start, &end, device, &inode) != 4 || inode == 0) continue;
    for (size_t i = 0; i < addresses.size(); ++i)
      if (addresses[i] >= start && addresses[i] < end) files[i] = std::string(device) + " " + std::to_string(inode);
  }
  fclose(maps);
  return files;
}

// Whether module is the file open at fd. Both are looked at as mappings, the loaded object's
// dynamic section and a page of the descriptor mapped for the purpose, so that the kernel names
// both the same way whatever file system lies below.
bool IsLoadedFrom(void* module, int fd) {
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
  const long page = sysconf(_SC_PAGESIZE);
  void* opened = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE, fd, 0);
  if (opened == MAP_FAILED) return false;
  const std::vector<std::string> files =
      MappedFilesAt({reinterpret_cast<uintptr_t>(map->l_ld), reinterpret_cast<uintptr_t>(opened)});
  munmap(opened, static_cast<size_t>(page));
  return !files[0].empty() && files[0] == files[1];
}

// Whether nobody but this user and root can change the folder st describes: owned by one of them,
// and writable by nobody else, or sticky (others may add entries but never move one of ours).
bool OnlyOursMayChange(const struct stat& st) {
  const bool ownedByUs = st.st_uid == 0 || st.st_uid == geteuid();
  return ownedByUs && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// What lets others than this user and root change the way to a module: text names the folder or
// entry and says why, remedy (when there is one) what would have the module loaded by its name.
// No text when nothing does.
struct OpenStep {
  std::string text;
  std::string remedy;
};

// The folder st describes, which OnlyOursMayChange refused: another user's, or writable by others.
OpenStep ChangeableFolder(const std::string& folder, const struct stat& st) {
  const bool another = st.st_uid != 0 && st.st_uid != geteuid();
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  const std::string named = "la cartella " + folder;
  if (another && writable)
    return {named + " appartiene a un altro utente e può essere modificata da altri utenti",
            "per caricarlo, quella cartella deve appartenere a root o a questo utente, e solo loro devono poterla "
            "modificare"};
  if (another)
    return {named + " appartiene a un altro utente",
            "per caricarlo, quella cartella deve appartenere a root o a questo utente"};
  return {named + " può essere modificata da altri utenti",
          "per caricarlo, solo root o questo utente devono poter modificare quella cartella"};
}

// The first folder or entry on the way to path that others than this user and root can change,
// walked as the loader walks it: from the root (or the working folder) name by name, each link
// followed where it stands. In a sticky folder the entry itself must be ours too, or its owner
// could move it away. No text when there is none: then what the loader's own open of the name
// finds is the file looked at, and no FIFO put there meanwhile makes it wait. A folder or entry
// that cannot be looked at counts as changeable.
OpenStep FolderOthersCanChange(const std::string& path) {
  std::string start = "/";
  if (path.empty() || path[0] != '/') {
    char* working = getcwd(nullptr, 0);
    if (!working) return {"la cartella di lavoro non può essere esaminata", ""};
    start = working;
    free(working);
  }
  std::deque<std::string> names;
  auto push = [&names](const std::string& text) {
    std::deque<std::string> found;
    for (size_t at = 0; at <= text.size();) {
      const size_t slash = std::min(text.find('/', at), text.size());
      if (slash > at) found.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    names.insert(names.begin(), found.begin(), found.end());
  };
  push(path);
  if (start != "/") push(start);
  std::string folder = "/";
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Every folder above this one was walked through to get here.
      folder = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
      continue;
    }
    struct stat above {}, entry {};
    if (lstat(folder.c_str(), &above) != 0) return {"la cartella " + folder + " non può essere esaminata", ""};
    if (!OnlyOursMayChange(above)) return ChangeableFolder(folder, above);
    const std::string named = (folder == "/" ? "" : folder) + "/" + name;
    if (lstat(named.c_str(), &entry) != 0) return {named + " non può essere esaminato", ""};
    if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && entry.st_uid != 0 && entry.st_uid != geteuid()) {
      const char* kind = S_ISDIR(entry.st_mode) ? "la cartella " : S_ISLNK(entry.st_mode) ? "il collegamento " : "";
      return {kind + named + " appartiene a un altro utente, in " + folder + " che altri utenti possono modificare",
              "per caricarlo, " + named + " deve appartenere a root o a questo utente"};
    }
    if (S_ISLNK(entry.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = readlink(named.c_str(), target, sizeof target - 1);
      // As many links as the kernel follows in one path.
      if (length <= 0 || ++links > 40) return {"il collegamento " + named + " non può essere seguito", ""};
      target[length] = 0;
      if (target[0] == '/') folder = "/";
      push(target);
    } else if (!names.empty()) {
      if (!S_ISDIR(entry.st_mode)) return {named + " non è una cartella", ""};
      folder = named;
    }
  }
  return {};
}

// The module loaded by its own name, as any program loads it: the loader and the tools that read
// its list (a debugger, a core dump's reader) know it by that name, and $ORIGIN in its run path
// is its own folder. Null with no reason when the name leads elsewhere than the file opened at
// fd: to another file, or, for a name the loader knows already, to an object of another file (it
// answers a known name without opening anything). What it loaded then goes again. Only for a
// module below folders that nobody else can change (FolderOthersCanChange).
void* LoadByName(int fd, const std::string& path, std::string* error) {
  // Not opened: a FIFO put at the name is never waited for.
  const std::optional<FileIdentity> file = IdentityOf(fd);
  if (!file || IdentityOf(path) != file) return nullptr;
  dlerror();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    if (error) *error = LoaderError(path, path);
    return nullptr;
  }
  if (IsLoadedFrom(module, fd)) return module;
  dlclose(module);
  return nullptr;
}

// A module whose own name no longer leads to the file opened, or may lead elsewhere, loaded
// through its descriptor (kept in Kept()); a file loaded that way already is taken by the name it
// was given then. fd is -1 afterwards when it was kept.
void* LoadThrough(int& fd, const std::string& path, std::string* error) {
  KeptDescriptors& kept = Kept();
  std::lock_guard<std::recursive_mutex> hold(kept.lock);
  const std::optional<FileIdentity> file = IdentityOf(fd);
  std::string name;
  for (const KeptDescriptor& entry : kept.entries)
    if (file && IdentityOf(entry.fd) == file) {
      name = entry.given;
      break;
    }
  const bool known = !name.empty();
  if (!known) name = DescriptorName(fd);
  dlerror();
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    if (error) *error = LoaderError(name, path);
    return nullptr;
  }
  if (!IsLoadedFrom(module, fd)) {
    dlclose(module);
    if (error) *error = path + ": il modulo caricato non è il file aperto";
    return nullptr;
  }
  // The loader may have found the file loaded already under another name, and then knows that
  // object by this name too: the descriptor stays for as long as the object does.
  if (!known) {
    kept.entries.push_back({LoaderName(module), name, fd});
    fd = -1;
  }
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
      OpenStep open;
      if (SegmentsWithinFile(fd, path, &reason)) {
        open = FolderOthersCanChange(path);
        if (open.text.empty()) {
          module = LoadByName(fd, path, &reason);
        } else {
          // Below a folder that others can change, the file opened could be theirs.
          struct stat st {};
          const std::string why = fstat(fd, &st) != 0 ? path + " non leggibile" : WhyNotTrusted(path, st);
          if (!why.empty())
            reason = why + ": rifiutato, perché " + open.text +
                     ", e lì un modulo è caricato solo se appartiene a root o a questo utente e nessun altro può "
                     "scriverlo";
        }
      }
      if (!module && reason.empty()) {
        module = LoadThrough(fd, path, &reason);
        if (!module && !open.text.empty())
          reason += " (" + open.text +
                    ": il modulo è caricato dal file controllato e non trova ciò che gli sta accanto, come le librerie "
                    "cercate nella sua cartella" +
                    (open.remedy.empty() ? "" : "; " + open.remedy) + ")";
      }
    }
    if (fd >= 0) close(fd);
  }
  if (!module && error) *error = reason;
  return module;
}

void* FindSymbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void UnloadModule(void* module) {
  if (!module) return;
  const std::string name = LoaderName(module);
  KeptDescriptors& kept = Kept();
  {
    std::lock_guard<std::recursive_mutex> hold(kept.lock);
    auto isOfModule = [&name](const KeptDescriptor& entry) { return entry.module == name; };
    if (!name.empty() && std::any_of(kept.entries.begin(), kept.entries.end(), isOfModule)) {
      dlclose(module);
      const std::vector<std::string> names = LoadedNames();
      if (std::find(names.begin(), names.end(), name) != names.end()) return;
      // The object has gone, and every name it was known by with it.
      for (const KeptDescriptor& entry : kept.entries)
        if (isOfModule(entry)) close(entry.fd);
      kept.entries.erase(std::remove_if(kept.entries.begin(), kept.entries.end(), isOfModule), kept.entries.end());
      return;
    }
  }
  dlclose(module);
}

std::string WhyNotTrusted(const std::string& item, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != getuid()) return item + " appartiene a un altro utente";
  bool othersWrite = (st.st_mode & S_IWOTH) != 0;
  if (!othersWrite && (st.st_mode & S_IWGRP)) {
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    othersWrite = getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->gr_name ||
                  UserName() != found->gr_name || (found->gr_mem && found->gr_mem[0]);
  }
  if (othersWrite) return item + " scrivibile da altri utenti";
  return {};
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  // A module loaded through its descriptor is known by the descriptor's name, which leads to its
  // file; through this process's own, also in a child made by fork.
  if (IsDescriptorName(path)) {
    KeptDescriptors& kept = Kept();
    std::lock_guard<std::recursive_mutex> hold(kept.lock);
    for (const KeptDescriptor& entry : kept.entries)
      if (entry.given == path) {
        path = "/proc/self/fd/" + std::to_string(entry.fd);
        break;
      }
  }
  if (!path.empty() && (path[0] != '/' || IsDescriptorName(path))) {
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
