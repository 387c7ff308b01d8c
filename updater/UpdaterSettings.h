// The program's one module-wide state, and the per-user settings it is read from and saved to.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace updatra {

inline constexpr const char* SETTINGS_APPLICATION = "Vantorel Software\\Updatra";
inline constexpr const char* SERVER_SECTION = "Server";
inline constexpr const char* CLIENT_SECTION = "Updatra";
inline constexpr const char* SERVICE_PACK_KEY = "ServicePack";
// The mirror's folder when its settings name none: one of its own, so that no copy can take the
// name of a file of the program.
inline constexpr const char* MIRROR_FOLDER = "mirror";

enum CheckType : int16_t { CHECK_EVERY = 0, CHECK_DAILY = 1, CHECK_WEEKLY = 2, CHECK_MANUALLY = 3 };

struct UpdaterSettings {
  bool restartCaller = false;
  bool serverMode = false;
  int32_t checkInterval = 0;
  int16_t hourCheck = 0;
  int16_t minuteCheck = 0;
  std::string caller;
  int16_t servicePack = 0;
  int16_t dayCheck = 0;
  int16_t checkType = CHECK_MANUALLY;
  std::string location;
  std::string name;
  std::string path;
  int16_t language = 0;
  std::string localLocation;
  std::string regPath;
  std::string updName;
  std::string zipExtension;
  std::string appPath;
  std::string serverFolder;
};

// Fills the settings fields for the mode. A stored number that is no number stops the reading
// there (later fields keep their initial values); a schedule value out of its range reads as its
// default.
void ReadSettings(UpdaterSettings& settings);

// The schedule rules every saved or read value must meet.
bool ValidHour(int value);
bool ValidMinute(int value);
bool ValidWeekday(int value);
bool ValidInterval(int value);

// One value of the settings store: application, section, key, as decimal text or text.
std::optional<std::string> GetSetting(const std::string& application, const std::string& section, const std::string& key);
bool SaveSetting(const std::string& application, const std::string& section, const std::string& key,
                 const std::string& value);

// The whole text as a number within [min, max]: blanks around it allowed, a fraction rounded to
// the even neighbour; none otherwise.
std::optional<long> SettingNumber(const std::string& text, long min, long max);

}  // namespace updatra
