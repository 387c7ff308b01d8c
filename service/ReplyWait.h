// How a program waits for the answer of a bus server: in a local event loop, never by blocking. A
// blocking wait (QDBus::Block, QDBusPendingCall::waitForFinished) made before the thread has run
// an event loop (the bus library delivers nothing to the main thread before its first one, the
// loss of the connection included) is not woken when the connection to the session bus is lost
// while it waits, whatever its time-out, and waits for ever; a wait in an event loop ends at once
// with the bus's error. (A server asking for its name must not serve calls before its event loop:
// it blocks, once the bus library may deliver, through ClaimBusName in BusLoss.h.)
#pragma once

class QDBusPendingCall;

namespace wrapperbus {

// Waits for call in a local event loop that takes no user input (painting, timers and incoming
// bus calls go on). 0 when the reply came; otherwise the bus failure (BusFailure.h): the
// server left the bus or the connection was lost; BUS_DISCONNECTED also for a wait that ended
// before any answer because the program ended its event loops (as it does when its bus is lost).
int WaitForReply(QDBusPendingCall& call);

}  // namespace wrapperbus
