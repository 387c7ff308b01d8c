/*
 * Works out the folder for a data file of a given kind, creates that folder, and writes the path
 * into the caller's fixed buffer, cut short to fit. LibraryFolder gives the installation root: a
 * test override set under the mutex, or else the folder of the module that holds this code. If the
 * file is missing or unreadable in its folder, SeedFile copies it there from the installation
 * tree, and never over a file that has appeared meanwhile. DataFilePath wraps the call with a
 * 4096-byte buffer.
 */
#include "library/core/DataFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "platform/Module.h"

namespace {

std::mutex folderMutex;
std::string folderOverride;

// Appends as much of part as fits, as the callers' fixed buffers did.
void Append(std::string& out, const std::string& part, int outSize) {
  if (outSize <= 0) return;
  // Keeps out at no more than outSize-1 characters, so the later snprintf copies it whole.
  // Example: outSize 10 and out of 6 characters leave room 9-6=3; once out reaches 9 characters,
  // room is 0.
  size_t room = static_cast<size_t>(outSize - 1) > out.size() ? outSize - 1 - out.size() : 0;
  out += part.substr(0, room);
}

// Copies seed to target unless target exists by then; never replaces a file.
void SeedFile(const std::string& seed, const std::string& target) {
  std::string content;
  if (!platform::ReadWholeFile(seed, &content)) return;
  std::string tmpl = target + ".seedXXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  fchmod(fd, 0600);
  ok = close(fd) == 0 && ok;
  // link fails when target already exists, so a file created by someone else in the meantime stays
  // as it is; the temporary name is removed either way.
  if (ok) ok = link(tmpl.c_str(), target.c_str()) == 0;
  unlink(tmpl.c_str());
}

bool EnsureFolder(const std::string& folder) {
  // Anything that is not a directory sitting at the folder's path is removed, so the directories
  // can be created.
  if (platform::FileExists(folder) && !platform::IsDirectory(folder)) unlink(folder.c_str());
  return platform::MakeDirectories(folder);
}

}  // namespace

std::string LibraryFolder() {
  {
    std::lock_guard<std::mutex> g(folderMutex);
    if (!folderOverride.empty()) return folderOverride;
  }
  // Taking the address of GetDataFilePath locates the module this code is loaded from.
  return platform::ModuleFolderOf(reinterpret_cast<const void*>(&GetDataFilePath));
}

void SetLibraryFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> g(folderMutex);
  folderOverride = folder;
}

int GetDataFilePath(int kind, const char* file, char* out, int outSize) {
  if (!out || outSize <= 0) return 1;
  std::string lib = LibraryFolder();
  std::string result;
  out[0] = 0;
  if (lib.empty()) return 1;
  // Kind -1 gives back only the library folder: no file name is added and no folder is created.
  if (kind == -1) {
    Append(result, lib, outSize);
    snprintf(out, outSize, "%s", result.c_str());
    return 1;
  }
  std::string name = file ? file : "";
  std::string folder, seedFolder, prefix;
  std::string kdl = platform::LocalAppDataFolder() + "/KDL";
  switch (kind) {
    case 0: folder = kdl + "/cache"; seedFolder = lib + "/plugins/cache/"; break;
    case 1: folder = kdl + "/temp"; seedFolder = lib + "/plugins/temp/"; break;
    case 3: folder = kdl + "/cache"; seedFolder = lib + "/plugins/"; break;
    case 4:
      // Kind 4 puts up to 255 characters of the user name in front of the file name, e.g. user u1
      // and file a.db give <common folder>/u1a.db; with no user name it falls back to the KDL
      // cache and no prefix.
      prefix = platform::UserName().substr(0, 255);
      folder = prefix.empty() ? kdl + "/cache" : platform::CommonAppDataFolder();
      seedFolder = lib + "/";
      break;
    default: folder = lib + "/plugins/other"; seedFolder = lib + "/plugins/other/"; break;
  }
  // The KDL parent is created first for every kind whose folder lies under it.
  if ((kind == 0 || kind == 1 || kind == 3 || (kind == 4 && prefix.empty())) && !EnsureFolder(kdl)) return 1;
  if (!EnsureFolder(folder)) return 1;
  Append(result, folder, outSize);
  Append(result, "/", outSize);
  Append(result, prefix, outSize);
  Append(result, name, outSize);
  snprintf(out, outSize, "%s", result.c_str());
  // The return value is 1 on every path; on failure out holds an empty string, because out[0] was
  // cleared first.
  if (!name.empty() && access(out, R_OK) != 0) SeedFile(seedFolder + name, out);
  return 1;
}

std::string DataFilePath(int kind, const std::string& file) {
  char buf[4096];
  GetDataFilePath(kind, file.c_str(), buf, sizeof buf);
  return buf;
}
