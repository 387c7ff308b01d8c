// Batchor's own folder for the working copies of what it reviews and signs, below the clients'
// temporary folder that every suite program of the user shares: "<temp>/batchor.XXXXXX", held
// (flock) by the process that made it for as long as it runs. A folder that nobody holds is what
// a Batchor killed outright left behind, and a later start removes it; a folder held by a running
// Batchor, and whatever other programs keep in the temporary folder, are never touched. Folders
// are removed through the descriptors held on them, never entering a link or another mount.
#pragma once

#include <QByteArray>
#include <QString>

namespace batchor {

class WorkingFolder {
 public:
  WorkingFolder() = default;
  ~WorkingFolder() { End(); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  // Removes the folders that no running Batchor holds, then makes and holds this process's own,
  // where the working copies are made from now on (clientkit::SetWorkingCopyFolder). False when
  // the temporary folder cannot be used: the copies go on being made there.
  bool Begin();
  // Removes the folder with everything left in it and lets it go.
  void End();

 private:
  QString path_;
  int fd_ = -1;
  int parentFd_ = -1;  // the temporary folder
  QByteArray name_;    // the folder's name in it
};

}  // namespace batchor
