// An output made under a free name beside its target (a person's file) and moved over the target
// only once it is whole and wanted: whatever goes wrong before, the target stays as it was.
#pragma once

#include <QString>

namespace clientkit {

class PendingOutput {
public:
    explicit PendingOutput(const QString& target);
    // Drops what was not moved into place.
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // The free name: the target's name, a unique part and the target's extension again. Empty
    // when no free name could be made in the target's folder.
    const QString& Path() const { return path_; }
    // Whether something was written under the free name.
    bool Written() const;
    // Renames the file over the target, with the mode of the file it replaces. False, with the
    // file dropped and the target untouched, when the target is there but no regular file (a
    // folder, a link, a FIFO) or the rename fails.
    bool Commit();
    void Drop();

private:
    QString target_;
    QString path_;
};

}  // namespace clientkit
