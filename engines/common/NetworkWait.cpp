/*
 * Keeps one process-wide probe in an atomic, so any thread may set or ask it. WaitForPeer polls
 * the descriptor in slices of at most ABANDON_POLL_INTERVAL and asks the probe before each slice,
 * so a wait ends within about one interval of the call being given up.
 */
#include "engines/common/NetworkWait.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

std::atomic<CallAbandonedProbe> probe{nullptr};

}  // namespace

void SetCallAbandonedProbe(CallAbandonedProbe newProbe)
{
    probe.store(newProbe);
}

bool CallAbandonedNow()
{
    CallAbandonedProbe current = probe.load();
    return current != nullptr && current() != 0;
}

PeerWait WaitForPeer(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        if (CallAbandonedNow())
            return PeerWait::Abandoned;
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return PeerWait::TimedOut;
        pollfd p{fd, events, 0};
        // With 350 ms left the slices are 100, 100, 100 and 50 ms. An empty slice or an EINTR goes
        // round the loop again, where the probe and the deadline are checked anew.
        int ready = poll(&p, 1, static_cast<int>(std::min(left, ABANDON_POLL_INTERVAL).count()));
        if (ready > 0)
            return PeerWait::Ready;
        if (ready < 0 && errno != EINTR)
            return PeerWait::Failed;
    }
}
