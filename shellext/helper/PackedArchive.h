// The archive a run of the menu packs a folder or a group of files into. It is made without a
// name in the folder where it would be kept, and the service reads it through a name in a private
// folder of the run's own; it takes its name beside what was packed only when it is kept (a time
// stamp's token stands for it). Until then nothing of it is seen beside the person's files,
// however the run ends, SIGKILL included (on a file system without unnamed files it has a
// temporary name there while it is made, which a stop removes).
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <functional>

#include "platform/AtomicOutput.h"

namespace shellext {

class PackedArchive {
public:
    // Writes the archive through out, asking stopped between chunks (as clientkit::WriteArchive).
    using Packer = std::function<int(int out, const std::function<bool()>& stopped)>;

    // target: the name it would have beside what is packed.
    explicit PackedArchive(const QString& target);
    PackedArchive(const PackedArchive&) = delete;
    PackedArchive& operator=(const PackedArchive&) = delete;

    // Packs on a thread of its own while the calling thread's event loop runs, so that a stop or
    // the loss of the bus that ends the event loops, or stopped (asked from the packing thread),
    // ends the packing within a chunk. pack's answer; -1 when the archive could not be made or
    // given its private name, or when the packing was ended.
    int Pack(const Packer& pack, const std::function<bool()>& stopped);
    // The name the service reads the packed archive by; empty until Pack answered 0.
    const QString& Readable() const { return readable_; }
    const QString& Target() const { return target_; }
    // Gives the packed archive its name beside, only where nothing stands then, link or not.
    platform::Placed Keep();

private:
    QString target_;
    platform::AtomicOutput output_;
    QTemporaryDir private_;
    QString readable_;
};

}  // namespace shellext
