// How a bus server ends with its session. Once its connection to the bus is lost (the bus ended,
// or dropped it), nobody can call it again, and the clients it counts can no longer be seen
// leaving: a server that waits for its last client to go would wait for ever.
#pragma once
#include <QDBusConnection>

#include <functional>

class QObject;

namespace wrapperservice {

// Ends every event loop of the calling thread at once and returns the program from exec(). A
// window that a running call shows, and a wait for an answer of the bus, end as cancelled, and
// the call unwinds; the bus's library has failed every call still waiting for an answer before
// it reports the loss. (QCoreApplication::quit would first ask the windows to close, and a window
// may refuse.) The end of a server whose work all runs on the GUI thread.
void LeaveEventLoops();

// When bus is lost: a line "<program>: connessione al bus di sessione perduta" on the error
// output, then end, once, on context's thread, while context lives.
void EndWithBus(const QDBusConnection& bus, const char* program, QObject* context,
                std::function<void()> end = LeaveEventLoops);

}  // namespace wrapperservice
