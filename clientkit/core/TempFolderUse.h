// The clients' temporary folder is shared by every suite program of the user. A program that
// keeps files there holds a shared lock on its ".inuse" file for as long as it runs; the folder
// is emptied only by a program that gets that lock exclusively, when nobody else uses it.
#pragma once

#include <QString>

namespace clientkit {

inline constexpr const char* TEMP_IN_USE_NAME = ".inuse";

class TempFolderUse {
public:
    TempFolderUse() = default;
    ~TempFolderUse();
    TempFolderUse(const TempFolderUse&) = delete;
    TempFolderUse& operator=(const TempFolderUse&) = delete;

    // Creates the folder when missing (0700; refused when it is a link or not the caller's),
    // then takes the lock. With emptyWhenAlone, a program that gets the lock exclusively first
    // empties the folder (links are removed, never followed). False when the folder cannot be
    // used; emptied tells whether it was emptied.
    bool Begin(bool emptyWhenAlone, bool* emptied = nullptr);
    // Releases the lock (also done by the destructor and by the process's end).
    void End();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes everything inside folder except its ".inuse" file, through the descriptors of what it
// opens (platform/TreeRemoval.h): links are removed, never followed, and a folder of another
// mount found inside stays, as it is. The folder itself stays. False when something is left.
bool EmptyFolder(const QString& folder);
// Removes the file, link or folder tree at path the same way (a link there is removed itself).
// True when nothing is left at path.
bool RemovePath(const QString& path);

}  // namespace clientkit
