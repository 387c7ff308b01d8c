// Where the signing service is found on the session bus.
#pragma once

namespace wrapperservice {

// The name used by the activation files and by the unit's BusName= line.
inline constexpr const char* BUS_NAME = "com.vantorel.Lumadex.QVWrapperService";
inline constexpr const char* OBJECT_PATH = "/com/vantorel/Lumadex/QVWrapperCom";
inline constexpr const char* METHOD_INTERFACE = "com.vantorel.Lumadex.IQVWrapperCom";
inline constexpr const char* EVENT_INTERFACE = "com.vantorel.Lumadex.DQVWrapperEvents";
inline constexpr const char* DESKTOP_INTERFACE = "com.vantorel.Lumadex.Desktop";
inline constexpr const char* CLOSE_MESSAGE = "KDL_CLOSE_MESSAGE";
// The file name of the user unit that the Service switch writes and names in its activation file.
inline constexpr const char* SYSTEMD_UNIT = "lumadex-wrapper-service.service";

}  // namespace wrapperservice
