#include "shellext/helper/PackedArchive.h"

#include <QEventLoop>
#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "platform/AtomicFile.h"
#include "platform/StopSignals.h"

namespace shellext {

PackedArchive::PackedArchive(const QString& target)
    : target_(target),
      output_(QFile::encodeName(target).toStdString()),
      private_(clientkit::WorkingCopyFolder() + QStringLiteral("/lumadex-shell-XXXXXX"))
{
}

int PackedArchive::Pack(const Packer& pack, const std::function<bool()>& stopped)
{
    if (output_.Descriptor() < 0 || !private_.isValid()) return -1;
    std::atomic<bool> loopLeft{false};
    int packed = -1;
    QEventLoop loop;
    std::thread packer([&] {
        // The stop signals are the waiting thread's to hear.
        sigset_t stops;
        sigemptyset(&stops);
        for (const int stop : platform::STOP_SIGNALS) sigaddset(&stops, stop);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        packed = pack(output_.Descriptor(), [&] { return loopLeft.load() || (stopped && stopped()); });
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Ends when the packing does, or at once when the thread's event loops are left (a stop, a
    // lost bus); none starts again after that.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    loopLeft = true;
    packer.join();
    if (packed != 0 || (stopped && stopped())) return packed != 0 ? packed : -1;

    // The private name is a second link where the private folder is on the same mount, a copy
    // elsewhere.
    const QString readable = private_.path() + u'/' + target_.mid(target_.lastIndexOf(u'/') + 1);
    const QByteArray name = QFile::encodeName(readable);
    const std::string written = output_.TemporaryPath();
    if (linkat(AT_FDCWD, written.c_str(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) != 0 &&
        !platform::CopyFileAtomically(written, name.toStdString(), platform::FileAccess::PRIVATE))
        return -1;
    readable_ = readable;
    return 0;
}

platform::Placed PackedArchive::Keep()
{
    if (readable_.isEmpty()) return platform::Placed::FAILED;
    output_.PlaceOnly(std::nullopt);
    switch (output_.Commit()) {
    case platform::AtomicOutput::Outcome::REPLACED: return platform::Placed::PLACED;
    case platform::AtomicOutput::Outcome::NOT_STORED: return platform::Placed::FAILED;
    case platform::AtomicOutput::Outcome::REFUSED: break;
    }
    return clientkit::PathExists(target_) ? platform::Placed::TAKEN : platform::Placed::FAILED;
}

}  // namespace shellext
