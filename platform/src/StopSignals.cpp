#include "platform/StopSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// A terminal that goes away (SIGHUP) asks the program to stop as much as a kill or Ctrl+C does.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

int signalPipe[2] = {-1, -1};
// The handler runs on whichever thread the kernel picks, so two signals can be handled at once on
// two threads: exactly one of them may see the first stop. A lock-free atomic is safe in a handler.
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t exitOnRepeat = 0;

void OnStopSignal(int signalNumber)
{
    if (signalsSeen.exchange(1) != 0) {
        // Ended here, not in the event loop: the loop may be the thing that is held up.
        if (exitOnRepeat) _exit(128 + signalNumber);
        // Nothing more to tell the loop; a write per signal could fill the pair and block here.
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

// Lives as the owner's child: the default actions come back, the notifier goes, then the pair is
// closed.
class StopSignalGuard : public QObject {
public:
    explicit StopSignalGuard(QObject* owner)
        : QObject(owner), notifier(new QSocketNotifier(signalPipe[0], QSocketNotifier::Read))
    {
    }
    ~StopSignalGuard() override
    {
        for (const int stop : STOP_SIGNALS) signal(stop, SIG_DFL);
        delete notifier;
        close(signalPipe[0]);
        close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
    QSocketNotifier* const notifier;
};

}  // namespace

bool CatchStopSignals(QObject* owner, std::function<void()> onStop, RepeatedStop repeated)
{
    if (signalPipe[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return false;
    signalsSeen = 0;
    exitOnRepeat = repeated == RepeatedStop::ExitAtOnce ? 1 : 0;
    QSocketNotifier* notifier = (new StopSignalGuard(owner))->notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier, onStop = std::move(onStop)] {
        char byte;
        [[maybe_unused]] const ssize_t got = read(signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        onStop();
    });
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int stop : STOP_SIGNALS) sigaction(stop, &action, nullptr);
    return true;
}

}  // namespace platform
