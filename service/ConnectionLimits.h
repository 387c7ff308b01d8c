// The service's own side of the bus's size limits.
#pragma once
#include <QDBusConnection>

namespace wrapperservice {

// The bus library stops reading a connection while the messages it received and that are not
// yet released pass 63 MiB, and starts again from the thread that releases the last of them;
// this Qt cannot start it again from any thread but the connection's, and the service goes deaf
// after one large call. The connection is allowed what a few calls of the largest size hold, so
// that reading never stops. False when the bus library does not offer the setting.
bool AllowLargeCalls(const QDBusConnection& bus);

}  // namespace wrapperservice
