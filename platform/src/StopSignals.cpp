#include "platform/StopSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

namespace platform {

namespace {

int signalPipe[2] = {-1, -1};
// What the stop signals did before the handlers were installed, for the guard to put back.
struct sigaction previousActions[std::size(STOP_SIGNALS)];
// The handler runs on whichever thread the kernel picks, so two signals can be handled at once on
// two threads: exactly one of them may see the first stop. A lock-free atomic is safe in a handler.
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);
// When the first stop came (the monotonic clock, in nanoseconds); 0 until its handler read the
// clock.
std::atomic<long long> firstStopAt{0};
static_assert(std::atomic<long long>::is_always_lock_free);
volatile sig_atomic_t exitOnRepeat = 0;
// The pipe on which the exit thread waits for the signal that ends the process; -1: none.
std::atomic<int> exitPipe{-1};
// The exit thread was asked to end the process.
std::atomic<int> exitAsked{0};

long long MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a handler
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void OnStopSignal(int signalNumber)
{
    const int savedErrno = errno;
    if (signalsSeen.exchange(1) == 0) {
        firstStopAt = MonotonicNow();
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
        errno = savedErrno;
        return;
    }
    // Nothing more to tell the loop; a write per signal could fill the pair and block here. Within
    // the grace (also before the first signal's handler, on another thread, read the clock) the
    // signal asks for the stop under way.
    const long long first = firstStopAt.load();
    if (!exitOnRepeat || first == 0 ||
        MonotonicNow() - first < std::chrono::duration_cast<std::chrono::nanoseconds>(STOP_GRACE).count()) {
        errno = savedErrno;
        return;
    }
    // Ended here, not in the event loop: the loop may be the thing that is held up. The exit
    // thread first removes what the program made; a signal that comes while it does ends the
    // process at once.
    const int exitWrite = exitPipe.load();
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (exitWrite < 0 || exitAsked.exchange(1) != 0 || write(exitWrite, &byte, 1) != 1) _exit(128 + signalNumber);
    errno = savedErrno;
}

// Lives as the owner's child: the actions from before come back (when no stop has begun), the
// notifier goes, then the pairs are closed and the exit thread ends.
class StopSignalGuard : public QObject {
public:
    StopSignalGuard(QObject* owner, const int exitPair[2], std::function<void()> beforeExit)
        : QObject(owner), notifier(new QSocketNotifier(signalPipe[0], QSocketNotifier::Read)),
          exitRead_(exitPair[0]), exitWrite_(exitPair[1])
    {
        if (exitRead_ < 0) return;
        exitThread_ = std::thread([read = exitRead_, beforeExit = std::move(beforeExit)] {
            unsigned char signalNumber = 0;
            ssize_t got;
            while ((got = ::read(read, &signalNumber, 1)) < 0 && errno == EINTR) {
            }
            if (got != 1) return;  // the guard went
            if (beforeExit) beforeExit();
            _exit(128 + signalNumber);
        });
        exitPipe = exitWrite_;
    }
    ~StopSignalGuard() override
    {
        exitPipe = -1;
        if (signalsSeen == 0)
            for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &previousActions[i], nullptr);
        delete notifier;
        close(signalPipe[0]);
        close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
        if (exitThread_.joinable()) {
            close(exitWrite_);
            exitThread_.join();
            close(exitRead_);
        }
    }
    QSocketNotifier* const notifier;

private:
    const int exitRead_;
    const int exitWrite_;
    std::thread exitThread_;
};

}  // namespace

bool CatchStopSignals(QObject* owner, std::function<void()> onStop, RepeatedStop repeated,
                      std::function<void()> beforeExit)
{
    if (signalPipe[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return false;
    int exitPair[2] = {-1, -1};
    if (repeated == RepeatedStop::ExitWhenHeldUp && beforeExit && pipe2(exitPair, O_CLOEXEC) != 0) {
        close(signalPipe[0]);
        close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
        return false;
    }
    signalsSeen = 0;
    firstStopAt = 0;
    exitAsked = 0;
    exitOnRepeat = repeated == RepeatedStop::ExitWhenHeldUp ? 1 : 0;
    QSocketNotifier* notifier = (new StopSignalGuard(owner, exitPair, std::move(beforeExit)))->notifier;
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
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &action, &previousActions[i]);
    return true;
}

}  // namespace platform
