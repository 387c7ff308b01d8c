// An output made under a free name beside its target (a person's file) and given the target's
// name only once it is whole and wanted: whatever goes wrong before, the target stays as it was.
// It takes that name only where nothing stands then, or in place of the one regular file the
// person agreed to replace; anything else there stays, and the output is dropped.
#pragma once

#include <QString>

#include <optional>

#include "platform/AtomicOutput.h"

namespace clientkit {

class PendingOutput {
public:
    // replaces: the regular file at target that the person agreed to replace (platform::RegularFileAt
    // when asked); none when nothing stood there.
    PendingOutput(const QString& target, std::optional<platform::FileIdentity> replaces);
    // Drops what was not moved into place.
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // The free name: the target's name, a unique part and the target's extension again. Empty
    // when no free name could be made in the target's folder.
    const QString& Path() const { return path_; }
    const QString& Target() const { return target_; }
    // Whether a regular file was written under the free name.
    bool Written() const;
    // Gives the written file the target's name (platform::PlaceFile), with the mode of the file it
    // replaces: the file found under the free name, held when it is looked at, takes both, never
    // what a link put at that name leads to, nor anything put there since. Anything but PLACED
    // drops the file and leaves the target as it is. The writer hook runs at LUMADEX_WRITER_ACTS
    // for the free name once the file is held, before it takes the mode.
    platform::Placed Commit();
    // The file as placed, once Commit placed it: what a later removal may take away.
    const std::optional<platform::FileIdentity>& Made() const { return made_; }
    void Drop();

private:
    QString target_;
    QString path_;
    std::optional<platform::FileIdentity> replaces_;
    std::optional<platform::FileIdentity> made_;
};

}  // namespace clientkit
