// What a bus failure (service/BusFailure.h) means, in the words a person reads: the session bus
// lost, and with it every server; or the one server a call went to, gone, not started or closing.
// The text is the program's own: a server that failed on the bus is never asked for it.
#pragma once

#include <QString>

namespace clientkit {

// The failure as a clause, to go inside a sentence of the caller's ("...: %1."). server names
// the server the call went to, with its article ("il servizio di firma"); with a lost bus it is
// what went with the bus, and may be left empty. Empty for a code that is no bus failure.
QString BusFailureText(int failure, const QString& server);

// The same as a sentence of its own (capital letter, full stop).
QString BusFailureSentence(int failure, const QString& server);

}  // namespace clientkit
