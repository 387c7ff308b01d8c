// VtrP11Engine: keys on smart cards in PC/SC readers and on HSM slots, through the vendors'
// PKCS#11 modules.
#include <iterator>

#include "engines/frame/EngineFrame.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Entries.h"
#include "engines/p11/P11Page.h"
#include "engines/p11/P11RsaMethod.h"

namespace {

// Each entry binds a setting key to a field of p11Settings and a control on the settings page.
// "loginTimeout" is read as a number of seconds: a ready slot unused for at least that long must
// have its PIN entered again, and 0 or less turns the lapse off. "enabledNR" starts at 1, so
// signatures with non-repudiation keys are confirmed.
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &p11Settings.enabled, .control = IDC_P11PAGE_ENABLED},
    {.key = "enabledNR", .number = &p11Settings.enabledNR, .defaultNumber = 1, .control = IDC_P11PAGE_CONFIRM_NR},
    {.key = "loginTimeout",
     .type = engine_frame::SettingType::Number,
     .number = &p11Settings.loginTimeout,
     .defaultNumber = 300,
     .control = IDC_P11PAGE_TIMEOUT},
};

// The entries are positional and must follow the member order of PseFunctions. P11RsaMethod() is
// called once, during static initialisation.
const PseFunctions kPse = {
    P11OpenSession, P11CloseSession, P11GetCertList,      P11GetStorageInfo, P11Login,
    P11ChangePwd,   P11SetNotify,    P11GetOperationName, P11LaunchFunction, P11RsaMethod(),
    P11SessionStands,
};

// settingCount comes from std::size, so an entry added to kSettings is counted without further
// changes.
const engine_frame::EngineDefinition kEngine = {
    .name = P11_ENGINE_NAME,
    .description = "Storage su SmartCard chiavi e certificati di PKCS#11",
    .number = "01",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_PSE,
    .functions = &kPse,
    .settingsName = "Pkcs11Plugin",
    .headerTitle = "PKCS11 Plugin Configuration",
    .pageTitle = "PKCS11 Plugin Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .enabledBeforeInit = true,
    .Init = P11Init,
    .Finalize = P11Finalize,
    .BuildPage = BuildP11Page,
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
