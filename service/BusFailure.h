#pragma once
// Results a client of the signing service gives when the bus call itself failed, as
// opposed to a result code the service answered. They are negative and never -1, which
// the clients keep for a caught exception.
//
// Null versus empty on this bus: an empty string or byte array sent to the service
// stands for null; an empty output means "not written" and the client keeps what it
// had. Text is cut by the client at its first NUL.

#include <QDBusError>
#include <QString>

namespace wrapperbus {

enum BusFailure : int {
    BUS_SERVICE_UNKNOWN = -1001,    // no owner and no activation file for the name
    BUS_ACTIVATION_FAILED = -1002,  // the bus could not start the service
    BUS_NO_REPLY = -1003,           // the service died or did not answer in time
    BUS_DISCONNECTED = -1004,       // no session bus, or the connection was lost
    BUS_CLOSING = -1005,            // the service is shutting down and takes no more calls
    BUS_UNKNOWN_METHOD = -1006,     // member, interface or object not there (older service)
    BUS_OTHER = -1007,              // wrong arguments, access denied, anything else
    BUS_TOO_LARGE = -1008,          // the buffer, or its output, cannot travel on the bus: not sent
};

// Whether code is one of the above: the call failed on the bus, the server answered nothing.
inline constexpr bool IsBusFailure(int code)
{
    return code <= BUS_SERVICE_UNKNOWN && code >= BUS_TOO_LARGE;
}

// The error the service answers with while it closes.
inline constexpr const char *CLOSING_ERROR_NAME = "com.vantorel.Lumadex.Error.Closing";

inline int BusFailureCode(const QDBusError &error)
{
    const QString name = error.name();
    if (name == QLatin1String(CLOSING_ERROR_NAME))
        return BUS_CLOSING;
    if (name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
        return BUS_ACTIVATION_FAILED;
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return BUS_SERVICE_UNKNOWN;
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return BUS_NO_REPLY;
    case QDBusError::Disconnected:
        return BUS_DISCONNECTED;
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownProperty:
        return BUS_UNKNOWN_METHOD;
    default:
        return BUS_OTHER;
    }
}

} // namespace wrapperbus
