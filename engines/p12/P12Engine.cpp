// VtrP12Engine: keys kept in PKCS#12 files, opened as token sessions.
#include <iterator>

#include "engines/frame/EngineFrame.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12Entries.h"
#include "engines/p12/P12Page.h"
#include "engines/p12/P12RsaMethod.h"

namespace {

// Each entry ties a stored setting key to a field of p12Settings and to the page control with that
// identifier. The text entry also gives its buffer and the buffer's full size.
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &p12Settings.enabled, .control = IDC_P12PAGE_ENABLED},
    {.key = "AutoPropagazione", .number = &p12Settings.autoPropagation, .control = IDC_P12PAGE_AUTO},
    {.key = "ProtezioneAvanzata", .number = &p12Settings.strongProtection, .control = IDC_P12PAGE_STRONG},
    {.key = "defaultprofiledir", .type = engine_frame::SettingType::Text, .text = p12Settings.defaultProfileDir,
     .textSize = sizeof p12Settings.defaultProfileDir, .control = IDC_P12PAGE_PROFILE_DIR},
};

// The initialisation is positional, so the functions must stay in the order of PseFunctions'
// members, or a slot would call the wrong operation.
const PseFunctions kPse = {
    P12OpenSession, P12CloseSession, P12GetCertList, P12GetStorageInfo, P12Login,
    P12ChangePwd,   P12SetNotify,    P12GetOperationName, P12LaunchFunction, P12RsaMethod(),
    P12SessionStands,
};

// settingCount is taken from the table itself, so an added setting cannot leave the count behind.
const engine_frame::EngineDefinition kEngine = {
    .name = P12_ENGINE_NAME,
    .description = "Storage su file chiavi e certificati di tipo p12 o pfx",
    .number = "02",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_PSE,
    .functions = &kPse,
    .settingsName = "Pkcs12Plugin",
    .headerTitle = "PKCS12 Plugin Configuration",
    .pageTitle = "PKCS12 Plugin Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .enabledBeforeInit = true,
    .Init = P12Init,
    .Finalize = P12Finalize,
    .BuildPage = BuildP12Page,
    .FillPage = FillP12Page,
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
