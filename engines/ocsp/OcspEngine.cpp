// VtrOCSPPlugin: the revocation engine, asking OCSP responders for a certificate's status.
#include <iterator>

#include "engines/frame/EngineFrame.h"
#include "engines/ocsp/OcspCheck.h"
#include "engines/ocsp/OcspPage.h"
#include "engines/ocsp/OcspSettings.h"

namespace {

using engine_frame::SettingType;

// Each key is tied to a field of ocspSettings and, where given, to a page control; "trusted
// responders" has no control and is never shown on the page. The radios are in policy order
// (certificate 0, setting 1, both 2), the same order as the page's POLICY_BUTTONS.
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &ocspSettings.enabled, .control = IDC_OCSP_ENABLED},
    {.key = "host name", .type = SettingType::Text, .text = ocspSettings.hostName,
     .textSize = sizeof ocspSettings.hostName, .control = IDC_OCSP_HOSTS},
    // No range: a value without a button is kept, and takes responders from nowhere.
    {.key = "policy flag", .type = SettingType::Number, .number = &ocspSettings.policyFlag,
     .radios = {IDC_OCSP_POLICY_CERTIFICATE, IDC_OCSP_POLICY_SETTING, IDC_OCSP_POLICY_BOTH}},
    {.key = "timeout", .type = SettingType::Number, .number = &ocspSettings.timeout,
     .defaultNumber = OCSP_DEFAULT_TIMEOUT, .minimum = OCSP_MIN_TIMEOUT, .maximum = OCSP_MAX_TIMEOUT,
     .control = IDC_OCSP_TIMEOUT},
    {.key = "trusted responders", .type = SettingType::Text, .text = ocspSettings.trustedResponders,
     .textSize = sizeof ocspSettings.trustedResponders},
};

// Positional: OcspGetStatus in the first slot, OcspCheck as the check.
const CrlFunctions kCrl = {OcspGetStatus, OcspCheck};

// No Init is given. OcspFinalize clears only the calling thread's last answer, since that answer
// is thread_local. AfterLoad normalises the loaded settings, and the four page hooks build, fill,
// check and read the configuration page.
const engine_frame::EngineDefinition kEngine = {
    .name = OCSP_ENGINE_NAME,
    .description = "Verifica crl di tipo generico sample",
    .number = "07",
    .version = "1.0.0.0",
    .category = ENGINE_CAT_CRL,
    .functions = &kCrl,
    .settingsName = "OcspPlugin",
    .headerTitle = "OCSP_Plugin Configuration",
    .pageTitle = "OCSP_Plugin Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .Finalize = OcspFinalize,
    .AfterLoad = NormaliseOcspSettings,
    .BuildPage = BuildOcspPage,
    .FillPage = FillOcspPage,
    .CheckPage = CheckOcspPage,
    .ReadPage = ReadOcspPage,
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
