// The descriptor, its common callbacks and the settings block of one engine module.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/common/NetworkWait.h"
#include "engines/frame/FrameState.h"

namespace engine_frame {
namespace {

// Bounds both title buffers and the size passed to GetStringRes, so a title keeps at most 255
// characters.
constexpr int TITLE_SIZE = 256;

// Filled once by BindEngine; the host calls into the module through the callbacks in this record.
EngineData record;
const EngineDefinition* definition = nullptr;
std::once_flag bound;
// One flag for each setting index. They are atomic so that LoadSettings can update them while
// SettingLocked reads them on another thread.
std::unique_ptr<std::atomic<bool>[]> locked;
std::atomic<bool> initialised{false};
std::atomic<HWND> owner{nullptr};
char section[300];
char headerTitle[TITLE_SIZE];
char pageTitle[TITLE_SIZE];
EnginePropertyPage page;
const EngineSetting* enabledSetting = nullptr;

// The text is passed through "%s", so percent signs in it are never read as format directives.
void ForwardToHost(int level, int code, const char* text) {
  auto log = record.Log;
  if (log) log(level, code, "%s", text);
}

// The host writes its services before its first call into the engine; from then on the shared
// routines log through it, and their network waits end with a call the host's caller gave up.
void AdoptHostServices() {
  // Each service is adopted only when the host has written it, so a missing one leaves the current
  // sink or probe in place.
  if (record.Log) SetModuleLogSink(&ForwardToHost);
  if (record.CallAbandoned) SetCallAbandonedProbe(record.CallAbandoned);
}

// Falls back to defaultText, or to an empty string, when the host gives no string resource.
void LoadTitle(const char* key, const char* defaultText, char* out) {
  const char* fallback = defaultText ? defaultText : "";
  if (record.GetStringRes)
    record.GetStringRes(0, definition->name, key, fallback, out, TITLE_SIZE);
  else
    snprintf(out, TITLE_SIZE, "%s", fallback);
}

// Bool values collapse to 0 or 1. The range is enforced only when maximum exceeds minimum; with
// minimum 1 and maximum 10, a value of 12 becomes defaultNumber, while 0/0 leaves any value as it
// is.
int Normalised(const EngineSetting& s, int value) {
  if (s.type == SettingType::Bool) return value ? 1 : 0;
  if (s.maximum > s.minimum && (value < s.minimum || value > s.maximum)) return s.defaultNumber;
  return value;
}

// Each value is worked out in full and then set once, so that an operation running meanwhile on
// another thread sees the old value or the new one, never a cleared block.
void LoadSettings() {
  LoadTitle("PROPHEADERPAGETITLE", definition->headerTitle, headerTitle);
  LoadTitle("PROPPAGETITLE", definition->pageTitle, pageTitle);
  for (int i = 0; i < definition->settingCount; ++i) {
    const EngineSetting& s = definition->settings[i];
    int isLocked = 0;
    if (s.type == SettingType::Text) {
      if (!s.text || s.textSize <= 0) continue;
      std::vector<char> value(static_cast<size_t>(s.textSize), 0);
      // A nonzero return from ReadConfig means the read failed, so the default is used and the
      // setting counts as unlocked.
      if (!record.ReadConfig ||
          record.ReadConfig(SettingsSection(), s.key, value.data(), s.textSize, nullptr, &isLocked) != 0) {
        snprintf(value.data(), value.size(), "%s", s.defaultText ? s.defaultText : "");
        isLocked = 0;
      }
      // Terminates the text even when the host filled the whole buffer.
      value.back() = 0;
      memcpy(s.text, value.data(), value.size());
      OPENSSL_cleanse(value.data(), value.size());  // a setting may be a password
    } else {
      if (!s.number) continue;
      int value = s.defaultNumber;
      int stored = 0;
      if (record.ReadConfig && record.ReadConfig(SettingsSection(), s.key, nullptr, 0, &stored, &isLocked) == 0)
        value = stored;
      else
        isLocked = 0;
      *s.number = Normalised(s, value);
    }
    locked[i] = isLocked != 0;
  }
  // AfterLoad runs only after every value and lock flag is in place.
  if (definition->AfterLoad) definition->AfterLoad();
}

int Init() {
  AdoptHostServices();
  initialised = true;
  return definition->Init ? definition->Init() : 0;
}

void Finalize() {
  // The module's own Finalize still runs with the host's log sink and probe set.
  if (definition->Finalize) definition->Finalize();
  initialised = false;
  // The host's services may go once Finalize has returned.
  SetModuleLogSink(nullptr);
  SetCallAbandonedProbe(nullptr);
}

void SetHWND(HWND window) {
  AdoptHostServices();
  // The owner is stored before the module's SetHWND runs, so EngineOwner already returns it during
  // that call.
  owner = window;
  if (definition->SetHWND) definition->SetHWND(window);
}

EnginePropertyPage* GetPropertyPage() { return &page; }

int IsEnabled() {
  // Unless enabledBeforeInit is set, the engine reports disabled before Init and after Finalize.
  if (!definition->enabledBeforeInit && !initialised) return 0;
  if (!enabledSetting) return 1;
  return *enabledSetting->number ? 1 : 0;
}

void LoadSaveSettings(int save) {
  AdoptHostServices();
  if (save)
    detail::StoreSettings();
  else
    LoadSettings();
}

}  // namespace

EngineData* BindEngine(const EngineDefinition& engine) {
  // Only the first definition ever binds; later calls return the same record unchanged.
  std::call_once(bound, [&] {
    definition = &engine;
    // At least one flag is allocated, even for an engine with no settings.
    locked = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(engine.settingCount > 0 ? engine.settingCount : 1));
    snprintf(section, sizeof section, "Plugins\\%s", engine.settingsName ? engine.settingsName : "");
    snprintf(headerTitle, sizeof headerTitle, "%s", engine.headerTitle ? engine.headerTitle : "");
    snprintf(pageTitle, sizeof pageTitle, "%s", engine.pageTitle ? engine.pageTitle : "");
    for (int i = 0; i < engine.settingCount; ++i) {
      const EngineSetting& s = engine.settings[i];
      // If more than one Bool setting has the key enabled, the last one found is used.
      if (s.type == SettingType::Bool && s.number && s.key && strcmp(s.key, "enabled") == 0) enabledSetting = &s;
    }
    // The page points at the pageTitle buffer, so later title loads show without rebuilding it.
    page = EnginePropertyPage{pageTitle, &detail::CreatePage, &detail::ApplyPage};
    record.name = engine.name;
    record.description = engine.description;
    record.number = engine.number;
    record.version = engine.version;
    record.category = engine.category;
    record.functions = engine.functions;
    record.Init = &Init;
    record.Finalize = &Finalize;
    record.SetHWND = &SetHWND;
    record.GetPropertyPage = &GetPropertyPage;
    record.IsEnabled = &IsEnabled;
    record.LoadSaveSettings = &LoadSaveSettings;
  });
  return &record;
}

// Returns null until BindEngine has run.
EngineData* Engine() { return definition ? &record : nullptr; }

HWND EngineOwner() { return owner; }

const char* SettingsSection() { return section; }

// The first setting whose key matches gives the answer; an unknown key, or a call before binding,
// gives false.
bool SettingLocked(const char* key) {
  if (!definition || !key) return false;
  for (int i = 0; i < definition->settingCount; ++i)
    if (definition->settings[i].key && strcmp(definition->settings[i].key, key) == 0) return locked[i];
  return false;
}

const char* HeaderTitle() { return headerTitle; }
const char* PageTitle() { return pageTitle; }

namespace detail {

// BindEngine must have run first, because definition is dereferenced without a check.
const EngineDefinition& Definition() { return *definition; }
EngineData& Record() { return record; }
bool LockedAt(int index) { return locked[index]; }

// Nothing is stored without WriteConfig. Numbers are normalised before they are written, so an
// out-of-range value is saved as its default.
void StoreSettings() {
  if (!record.WriteConfig) return;
  for (int i = 0; i < definition->settingCount; ++i) {
    const EngineSetting& s = definition->settings[i];
    if (s.type == SettingType::Text) {
      if (s.text) record.WriteConfig(SettingsSection(), s.key, s.text, 0);
    } else if (s.number) {
      record.WriteConfig(SettingsSection(), s.key, nullptr, Normalised(s, *s.number));
    }
  }
}

}  // namespace detail
}  // namespace engine_frame
