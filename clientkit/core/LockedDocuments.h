// Documents held open against writers while a view shows them. A lock is an open read-only
// descriptor with an open-file-description read lock: advisory, so it stops writers that take a
// lock of their own (the suite's programs, editors that lock), not every writer.
#pragma once

#include <QString>

namespace clientkit {

struct LockedFile {
    QString path;
    int fd = -1;
};

// lock: opens path and takes the read lock; 1 when it cannot be opened, is no regular file or
// another holder has a conflicting lock (also for an empty path), else 0. Unlock: releases the
// latest entry of that path; 0. Locking one path twice keeps two entries.
int LockDocumentFile(const QString& path, bool lock);
// Entries held by this process now.
int LockedDocumentCount();

}  // namespace clientkit
