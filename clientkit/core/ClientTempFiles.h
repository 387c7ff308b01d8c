// The clients' temporary folder and the names made in it. Every suite program creates the folder
// (0700) at its own start; nothing here creates it, so a missing folder shows as a failure.
#pragma once

#include <QString>

namespace clientkit {

// <local application data>/KDL/temp.
QString ClientTempFolder();
// Creates the folder (and its parents) with mode 0700 when missing and gives it that mode; true
// when it exists then. False, with nothing made or changed, when the data folder, KDL or the
// folder itself is a link (KDL, the folder) or belongs to another user. For program start-up only.
bool CreateClientTempFolder();

// The folder in which this program makes its working copies (MakeClientTempName, the private
// files of PrivateCopies.h): the clients' temporary folder, or a folder of the program's own
// below it once the program set one (empty: the temporary folder again). Set at start-up, before
// other threads run.
QString WorkingCopyFolder();
void SetWorkingCopyFolder(const QString& folder);

// The pattern (for mkstemps and its kin) of a working copy's name in folder, before its suffix:
// "<folder>/kdltmpXXXXXX".
QString WorkingCopyPattern(const QString& folder);
// Whether the path's last component is a working copy's name as WorkingCopyPattern makes it.
bool IsWorkingCopyName(const QString& path);

// A fresh unique name "kdltmpXXXXXX.tmp" in the working-copy folder followed by extension, in
// name; the placeholder file that reserved the name is removed at once. False when the folder is
// missing or no name can be made.
bool MakeClientTempName(const QString& extension, QString& name);

// True when path lies strictly below the clients' temporary folder (both resolved).
bool IsInsideClientTempFolder(const QString& path);

}  // namespace clientkit
