/*
 * Reads and writes the per-user settings store under Software\<application>\<section>, where only
 * text values count. In server mode the schedule, location, names and folders are read in a fixed
 * order, and a stored value that is no number ends the reading at that point. In client mode only
 * the service pack is read, from the caller's own path.
 */
#include "updater/UpdaterSettings.h"

#include <limits>

#include "platform/Registry.h"
#include "updater/Numbers.h"

namespace updatra {
namespace {

std::string SettingsKey(const std::string& application, const std::string& section) {
  // For example, application "A" and section "Server" give Software\A\Server.
  return "Software\\" + application + "\\" + section;
}

// Reads the next number into field; false (field untouched) when the stored value is no number.
template <typename T>
bool ReadNumber(const std::string& key, T defaultValue, T& field, bool (*valid)(int) = nullptr) {
  auto text = GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, key);
  // An absent value is not an error: the field takes its default and the reading continues.
  if (!text) {
    field = defaultValue;
    return true;
  }
  auto value = SettingNumber(*text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  // Text that is no whole number, or a number outside T's range such as 70000 for an int16_t,
  // stops the reading.
  if (!value) return false;
  // A number in T's range that fails the rule reads as the default: a stored HourCheck of "30"
  // becomes 0.
  field = (valid && !valid(static_cast<int>(*value))) ? defaultValue : static_cast<T>(*value);
  return true;
}

std::string ReadText(const std::string& key, const std::string& defaultValue) {
  return GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, key).value_or(defaultValue);
}

bool ValidCheckType(int value) { return value >= CHECK_EVERY && value <= CHECK_MANUALLY; }
bool ValidDay(int value) { return value == 0 || ValidWeekday(value); }
bool NotNegative(int value) { return value >= 0; }

void ReadServerSettings(UpdaterSettings& s) {
  // The order matters: a bad number stops here and leaves every later field, the texts included,
  // unchanged.
  if (!ReadNumber<int16_t>("CheckType", CHECK_MANUALLY, s.checkType, ValidCheckType)) return;
  if (!ReadNumber<int32_t>("CheckInterval", 0, s.checkInterval, NotNegative)) return;
  if (!ReadNumber<int16_t>("HourCheck", 0, s.hourCheck, ValidHour)) return;
  if (!ReadNumber<int16_t>("MinuteCheck", 0, s.minuteCheck, ValidMinute)) return;
  if (!ReadNumber<int16_t>("DayCheck", 0, s.dayCheck, ValidDay)) return;
  s.location = ReadText("UPDLocation", "");
  if (!ReadNumber<int16_t>("Language", 0, s.language)) return;
  s.name = ReadText("ApplicationName", "");
  s.localLocation = ReadText("LocalLocation", "");
  s.serverFolder = ReadText("ServerFolder", s.appPath + "/" + MIRROR_FOLDER);
  s.updName = ReadText("UPDName", "");
  s.servicePack = 0;
  // The service pack is stored under a key named after the application; a failure here has no
  // later field to stop.
  if (!s.name.empty()) ReadNumber<int16_t>(s.name, 0, s.servicePack);
}

}  // namespace

bool ValidHour(int value) { return value >= 0 && value <= 23; }
bool ValidMinute(int value) { return value >= 0 && value <= 59; }
bool ValidWeekday(int value) { return value >= 1 && value <= 7; }
bool ValidInterval(int value) { return value >= 1; }

std::optional<std::string> GetSetting(const std::string& application, const std::string& section, const std::string& key) {
  auto value = platform::RegGetValue(platform::Hive::CurrentUser, SettingsKey(application, section), key);
  // A value of another type reads as absent.
  if (!value || value->type != platform::RegType::Text) return std::nullopt;
  return std::string(value->data.begin(), value->data.end());
}

bool SaveSetting(const std::string& application, const std::string& section, const std::string& key,
                 const std::string& value) {
  return platform::RegSetText(platform::Hive::CurrentUser, SettingsKey(application, section), key, value);
}

std::optional<long> SettingNumber(const std::string& text, long min, long max) {
  auto number = WholeNumber(text);
  auto value = number ? Rounded(*number, min, max) : std::nullopt;
  return value ? std::optional<long>(static_cast<long>(*value)) : std::nullopt;
}

void ReadSettings(UpdaterSettings& settings) {
  if (settings.serverMode) {
    ReadServerSettings(settings);
    return;
  }
  // Reset first, so a missing path, missing value or out-of-range number leaves 0.
  settings.servicePack = 0;
  if (settings.regPath.empty()) return;
  if (auto text = GetSetting(settings.regPath, CLIENT_SECTION, SERVICE_PACK_KEY))
    if (auto value = SettingNumber(*text, INT16_MIN, INT16_MAX)) settings.servicePack = static_cast<int16_t>(*value);
}

}  // namespace updatra
