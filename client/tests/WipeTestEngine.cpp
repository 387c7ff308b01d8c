// A secure-erase engine for tests: it deletes the file and answers 0, or the error number.
#include <cerrno>
#include <iterator>
#include <unistd.h>

#include "engines/frame/EngineFrame.h"

namespace {

// The frame fills enabled through kSettings, defaulting to 1. WipeFile never reads it.
struct Settings {
    int enabled;
} settings;

const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &settings.enabled, .defaultNumber = 1},
};

int Reserved() { return 0; }

// Deletes the path with unlink and returns errno when that fails. The two integer arguments are
// ignored.
int WipeFile(const char* path, intptr_t, intptr_t) { return unlink(path) == 0 ? 0 : errno; }

// The order matters: the frame's table takes Reserved first, then WipeFile.
const WipeFunctions kWipe = {Reserved, WipeFile};

const engine_frame::EngineDefinition kEngine = {
    .name = "KDLTEST_WIPE",
    .description = "Cancellazione di prova",
    .number = "97",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_WIPE,
    .functions = &kWipe,
    .settingsName = "KdlTestWipe",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
