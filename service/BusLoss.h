// How a bus server ends with its session. Once its connection to the bus is lost (the bus ended,
// or dropped it), nobody can call it again, and the clients it counts can no longer be seen
// leaving: a server that waits for its last client to go would wait for ever.
#pragma once
#include <QDBusConnection>
#include <QString>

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

// Says that line, once in the program's life, whoever notices the loss first.
void SayBusLost(const char* program);

enum class NameClaim { Taken, HeldByAnother, BusLost };

// Asks bus for name, neither queued nor to be taken over, for a server whose object is
// registered there (so that the call that started it finds the object). The bus library delivers
// nothing to the main thread, the loss of its connection included, before that thread's first
// event loop, and a blocking wait made before it is never woken by a lost connection: when no
// event loop runs yet, the pending events are handled first. The wait itself blocks, so no call
// reaches the object before the program's event loop. BusLost (said as above) when the
// connection was lost meanwhile; HeldByAnother also when the bus refused the request.
NameClaim ClaimBusName(const QDBusConnection& bus, const QString& name, const char* program);

}  // namespace wrapperservice
