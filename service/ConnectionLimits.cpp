#include "service/ConnectionLimits.h"

#include <dlfcn.h>

#include "service/BusLimits.h"

namespace wrapperservice {

bool AllowLargeCalls(const QDBusConnection& bus) {
  // Qt links the bus library but offers no call for this; it is looked up where Qt loaded it.
  using SetMaxReceivedSize = void (*)(void* connection, long size);
  const auto set = reinterpret_cast<SetMaxReceivedSize>(dlsym(RTLD_DEFAULT, "dbus_connection_set_max_received_size"));
  void* connection = bus.internalPointer();
  if (!set || !connection) return false;
  set(connection, long(8 * wrapperbus::MAX_MESSAGE_BYTES));
  return true;
}

}  // namespace wrapperservice
