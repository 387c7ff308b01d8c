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

// The one lock a view holds on the document it shows: taking another releases the one held.
class HeldDocumentLock {
public:
    HeldDocumentLock() = default;
    HeldDocumentLock(const HeldDocumentLock&) = delete;
    HeldDocumentLock& operator=(const HeldDocumentLock&) = delete;
    ~HeldDocumentLock() { Release(); }

    // The held lock is released first; 1 (nothing held then) when path cannot be locked, else 0.
    int Take(const QString& path);
    void Release();

private:
    QString path_;
};

}  // namespace clientkit
