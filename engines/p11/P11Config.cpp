/*
 * Reads and writes Pkcs11Eng.ini through the host's data-file path, turns an ATR into its key and
 * a module list into names, and maps module names to files in the library search folders and back.
 * A file chosen in one of the search folders is remembered by its bare name, so ModuleFileOf finds
 * it again by searching the same folders.
 */
#include "engines/p11/P11Config.h"

#include <dlfcn.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "engines/common/HexCodec.h"
#include "engines/frame/EngineFrame.h"
#include "engines/p11/P11Codes.h"
#include "platform/AtomicFile.h"
#include "platform/IniFile.h"

namespace {

// Appended when a name lacks it and stripped when a chosen file is remembered.
constexpr const char* MODULE_SUFFIX = ".so";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Blanks only, at both ends.
std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Folders are compared after symbolic links are resolved; one that cannot be resolved is kept as
// given.
std::string RealFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

// "/usr/lib/x.so" gives "/usr/lib"; a path without '/' gives empty.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string P11IniPath() {
  EngineData* engine = engine_frame::Engine();
  if (!engine || !engine->GetDataFilePath) return {};
  // Zeroed, so a host that writes nothing leaves an empty path.
  char path[P11_PATH_SIZE] = {};
  engine->GetDataFilePath(3, P11_INI_FILE, path, sizeof path);
  return path;
}

std::string ReadAtrList(const std::string& key) {
  std::string file = P11IniPath();
  if (file.empty() || key.empty()) return {};
  char value[P11_INI_VALUE_SIZE] = {};
  // The buffer holds at most 4095 characters; a missing key gives "".
  platform::IniGetString(file, P11_ATR_SECTION, key, "", value, sizeof value);
  return value;
}

bool WriteAtrList(const std::string& key, const std::string& value) {
  std::string file = P11IniPath();
  return !file.empty() && !key.empty() && platform::IniWriteString(file, P11_ATR_SECTION, key, value.c_str());
}

// Wraps around: 12 gives "HSM2".
std::string HsmKey(int n) { return "HSM" + std::to_string(n % P11_HSM_KEYS); }

std::string AtrKey(const unsigned char* atr, unsigned long length) {
  // One byte of room beyond the digits, dropped again afterwards.
  std::string hex(length * 2 + 1, '\0');
  BinToHex(hex.data(), atr, static_cast<int>(length));
  hex.resize(length * 2);
  return hex;
}

std::vector<std::string> ModuleNames(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  // The piece after the last comma is looked at too: " a , ,b" gives "a" and "b"; an empty list
  // gives none.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = Trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

bool IsNoLib(const std::string& name) { return strcasecmp(name.c_str(), P11_NOLIB) == 0; }

std::string SystemLibraryFolder() {
  // The folder of the C library is the system's multiarch library folder.
  Dl_info info{};
  // dladdr on strlen gives the file the C library was loaded from; without a path in it,
  // "/usr/lib" is used.
  if (dladdr(reinterpret_cast<void*>(&strlen), &info) && info.dli_fname && strchr(info.dli_fname, '/'))
    return RealFolder(FolderOf(info.dli_fname));
  return "/usr/lib";
}

std::vector<std::string> ModuleSearchFolders() {
  std::vector<std::string> folders;
  if (const char* paths = getenv("LD_LIBRARY_PATH")) {
    std::string list = paths;
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // Empty and relative entries are left out.
      if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  folders.push_back(SystemLibraryFolder());
  // Fixed folders follow, so a folder may appear twice; the first one holding the file wins.
  for (const char* folder : {"/usr/local/lib", "/usr/lib", "/lib"}) folders.push_back(folder);
  return folders;
}

std::string ModuleFileOf(const std::string& name) {
  if (name.empty()) return {};
  std::string file = EndsWith(name, MODULE_SUFFIX) ? name : name + MODULE_SUFFIX;
  // A name with '/' is only ever taken as a path, never searched.
  if (file.find('/') != std::string::npos)
    return platform::FileExists(file) && !platform::IsDirectory(file) ? file : std::string();
  for (const std::string& folder : ModuleSearchFolders()) {
    std::string candidate = folder + "/" + file;
    if (platform::FileExists(candidate) && !platform::IsDirectory(candidate)) return candidate;
  }
  return {};
}

std::string RememberedModuleName(const std::string& path) {
  // "/usr/local/lib/libfoo.so" gives "libfoo" since that folder is searched; "/opt/m/libfoo.so"
  // gives "/opt/m/libfoo".
  std::string name = EndsWith(path, MODULE_SUFFIX) ? path.substr(0, path.size() - strlen(MODULE_SUFFIX)) : path;
  std::string folder = RealFolder(FolderOf(path));
  for (const std::string& searched : ModuleSearchFolders())
    if (!folder.empty() && folder == RealFolder(searched)) return name.substr(name.rfind('/') + 1);
  return name;
}
