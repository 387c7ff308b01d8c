// Waits on a network peer that end as soon as the call they wait for is given up. A process that
// runs calls for others (the signing service) learns that a caller left, or that the bus its
// answer would travel on is gone; a wait on a silent peer must not hold its one worker for that
// caller until the peer's time-out. Each shared object has its own probe, as it has its own log:
// the library sets its own from its call gate, an engine's frame from the host's service.
#pragma once

#include <chrono>

// Nonzero when the call running on the calling thread has been given up.
using CallAbandonedProbe = int (*)(void);

// Null (the start-up state): no call is ever given up.
void SetCallAbandonedProbe(CallAbandonedProbe probe);
bool CallAbandonedNow();

// How long a wait on a peer goes between two questions to the probe.
constexpr std::chrono::milliseconds ABANDON_POLL_INTERVAL{100};

enum class PeerWait { Ready, TimedOut, Abandoned, Failed };

// Waits until fd is ready for events, the deadline passes, or the call is given up.
PeerWait WaitForPeer(int fd, short events, std::chrono::steady_clock::time_point deadline);
