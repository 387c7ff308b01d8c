// What every engine plug-in shares around its descriptor: the Get_EngineData export, the
// engine's identity, its settings under "Plugins\<settings name>" with their locked flags, the
// "enabled" setting, the log through the host, and the configuration page.
//
// An engine describes itself once and defines its export in one of its sources:
//
//   TssSettings settings;   // the engine's own block, read by its operations
//   const engine_frame::EngineSetting kSettings[] = {
//       {.key = "enabled", .number = &settings.enabled, .control = 1002},
//       {.key = "url", .type = engine_frame::SettingType::Text, .text = settings.url,
//        .textSize = sizeof settings.url, .control = 1006},
//   };
//   const engine_frame::EngineDefinition kEngine = {.name = "TSSB_ENGINE", ..., .settings = kSettings,
//                                             .settingCount = std::size(kSettings)};
//   LUMADEX_DEFINE_ENGINE(kEngine)
//
// The engine logs with ModuleLog (engines/common/ModuleLog.h): from the host's first call on,
// the frame routes it to the host's log.
#pragma once
#include "library/core/EngineData.h"

class QWidget;

namespace engine_frame {

enum class SettingType { Bool, Number, Text };

// One key of the engine's settings block. The value lives in the engine's own block.
struct EngineSetting {
  const char* key = nullptr;
  SettingType type = SettingType::Bool;
  int* number = nullptr;  // Bool and Number
  char* text = nullptr;   // Text
  int textSize = 0;       // room of text, with its terminator
  int defaultNumber = 0;
  const char* defaultText = "";
  // Number: a stored value outside minimum..maximum becomes the default; no range when
  // maximum <= minimum. Bool is always 0 or 1.
  int minimum = 0;
  int maximum = 0;
  // The page control bound to the key: a check box or radio button (Bool); an edit, spin box or
  // combo box (Number; a combo box's entries stand for minimum, minimum + 1, ...); an edit or
  // editable combo box (Text). 0: the engine handles the key on its page itself.
  int control = 0;
  // Number shown as radio buttons: the button of each value from minimum on; 0 ends the list.
  int radios[4] = {};
};

struct EngineDefinition {
  // The descriptor's identity.
  const char* name = nullptr;
  const char* description = nullptr;
  const char* number = nullptr;
  const char* version = nullptr;
  int category = 0;
  const void* functions = nullptr;

  const char* settingsName = nullptr;  // the section is "Plugins\" followed by it
  const char* headerTitle = nullptr;   // default of PROPHEADERPAGETITLE: caption of the engine's own sheet
  const char* pageTitle = nullptr;     // default of PROPPAGETITLE
  const EngineSetting* settings = nullptr;
  int settingCount = 0;
  // True: IsEnabled answers from the settings from the first load on; false: 0 until Init.
  bool enabledBeforeInit = false;

  // The engine's own steps, each optional. Init's answer is the descriptor's (0 keeps the
  // engine); AfterLoad normalises what ranges cannot express.
  int (*Init)() = nullptr;
  void (*Finalize)() = nullptr;
  void (*SetHWND)(HWND owner) = nullptr;
  void (*AfterLoad)() = nullptr;
  // The page: BuildPage creates its controls (numbered with platform::SetControlId) and may
  // connect their signals; FillPage and ReadPage handle what the bound settings do not, after the
  // frame; CheckPage answering false refuses to store (it shows its own message) and keeps the page.
  void (*BuildPage)(QWidget* page) = nullptr;
  void (*FillPage)(QWidget* page) = nullptr;
  bool (*CheckPage)(QWidget* page) = nullptr;
  void (*ReadPage)(QWidget* page) = nullptr;
};

// The module's one descriptor, laid out from definition at the first call; every call returns the
// same record, so what the host writes into it stays.
EngineData* BindEngine(const EngineDefinition& definition);
// The bound descriptor; null before BindEngine.
EngineData* Engine();

// The owner window the host last gave.
HWND EngineOwner();
// "Plugins\<settings name>".
const char* SettingsSection();
// Whether the database holds the key locked (its control is disabled on the page).
bool SettingLocked(const char* key);
// The localised page texts, read at every load of the settings.
const char* HeaderTitle();
const char* PageTitle();

// For controls the engine binds itself: marks the page as edited (ignored while it is filled).
void MarkPageChanged(QWidget* page);
// Raises and activates the window that holds the widget.
void ForceForegroundWindow(QWidget* widget);
// The engine's page alone, in a modal sheet of its own owned by owner: one tab per title (the
// page title when titles is null), captioned with caption or the heading text. OK stores,
// Cancel drops. 1 after OK, 0 after Cancel, -1 when no GUI can be had.
int ShowEngineSheet(HWND owner, const char* caption = nullptr, const char* const* titles = nullptr, int count = 1);

}  // namespace engine_frame

// Defines the engine's one export. Hidden is the default visibility; this one leaves the module.
#define LUMADEX_DEFINE_ENGINE(definition)                                                \
  extern "C" __attribute__((visibility("default"))) EngineData* Get_EngineData(void) { \
    return engine_frame::BindEngine(definition);                                       \
  }
