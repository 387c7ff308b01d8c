// A secure-erase engine built on the frame, for loading through the real host.
#include <iterator>

#include "engines/common/ModuleLog.h"
#include "engines/frame/EngineFrame.h"

namespace {

// Values land in these fields through the pointers in kSettings; pattern holds at most 15
// characters plus its terminating zero, the textSize given below.
struct Settings {
  int enabled;
  int passes;
  char pattern[16];
} settings;

// passes is bounded to 1..35 with 3 as its default; pattern falls back to "zero".
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &settings.enabled, .defaultNumber = 1},
    {.key = "passes", .type = engine_frame::SettingType::Number, .number = &settings.passes, .defaultNumber = 3,
     .minimum = 1, .maximum = 35},
    {.key = "pattern", .type = engine_frame::SettingType::Text, .text = settings.pattern,
     .textSize = sizeof settings.pattern, .defaultText = "zero"},
};

// Fills the first slot of WipeFunctions and reports 0.
int Reserved() { return 0; }

// Only logs the path with the passes and pattern read at call time, writes nothing, ignores the
// two intptr_t arguments and returns 0.
int WipeFile(const char* path, intptr_t, intptr_t) {
  ModuleLog(3, 0, "Cancellazione di %s in %d passate (%s)", path, settings.passes, settings.pattern);
  return 0;
}

// Positional: Reserved first, WipeFile second.
const WipeFunctions kWipe = {Reserved, WipeFile};

int Init() {
  ModuleLog(3, 0, "Motore di cancellazione avviato");
  return 0;
}

void Finalize() { ModuleLog(3, 0, "Motore di cancellazione chiuso"); }

// settingCount follows std::size(kSettings), so an entry added to kSettings is counted without
// further edits.
const engine_frame::EngineDefinition kEngine = {
    .name = "FRAMETEST_ENGINE",
    .description = "Cancellazione sicura di prova",
    .number = "98",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_WIPE,
    .functions = &kWipe,
    .settingsName = "FrameTestPlugin",
    .headerTitle = "FrameTest Plugin Configuration",
    .pageTitle = "FrameTest Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .Init = Init,
    .Finalize = Finalize,
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
