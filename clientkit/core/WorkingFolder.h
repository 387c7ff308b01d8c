// A program's own folder for the working copies of what it reviews and signs, below the clients'
// temporary folder that every suite program of the user shares: "<temp>/<prefix>XXXXXX", held
// (flock) by the process that made it for as long as it runs. A working folder that nobody holds
// is what a program killed outright left behind, and a later start of any program that keeps one
// removes it, whichever program made it; a folder held by a running program, and whatever else
// the temporary folder holds, are never touched. Folders are removed through the descriptors held
// on them, never entering a link or another mount.
#pragma once

#include <QByteArray>
#include <QString>

namespace clientkit {

// The prefixes of the programs' working folders.
inline constexpr const char* WORKING_FOLDER_PREFIXES[] = {"batchor.", "lumadex-shell.", "vedrix.", "elvaris."};

class WorkingFolder {
 public:
  // prefix: the program's own, one of WORKING_FOLDER_PREFIXES.
  explicit WorkingFolder(const char* prefix) : prefix_(prefix) {}
  ~WorkingFolder() { End(); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  // Removes the working folders that no running program holds, then makes and holds this
  // process's own, where the working copies are made from now on (SetWorkingCopyFolder). False
  // when the temporary folder cannot be used: the copies go on being made there.
  bool Begin();
  // Removes the folder with everything left in it and lets it go.
  void End();

 private:
  friend void RemoveHeldWorkingFolder();
  // End without the working-copy folder set back, under the lock of the folder held.
  void Remove();

  const char* prefix_;
  QString path_;
  int fd_ = -1;
  int parentFd_ = -1;  // the temporary folder
  QByteArray name_;    // the folder's name in it
};

// Removes the folder that a WorkingFolder of the process holds, with everything in it, from any
// thread: for a process that ends before the folder's owner can end it (the beforeExit of
// platform::CatchStopSignals).
void RemoveHeldWorkingFolder();

}  // namespace clientkit
