// VtrTssPlugin: RFC 3161 time stamps from an authority reached over HTTP(S) or the RFC 3161 TCP
// protocol.
#include <iterator>

#include "engines/frame/EngineFrame.h"
#include "engines/tss/TssPage.h"
#include "engines/tss/TssSettings.h"
#include "engines/tss/TssTimeStamp.h"

namespace {

using engine_frame::SettingType;
using namespace tss;

// Each entry ties a key under settingsName to a tssSettings field and a page control. Number
// entries carry a range: connectiontype maps to the two radios from CONNECTION_TCP to
// CONNECTION_HTTP, and algor's 0 to 2 matches the page's three hash items. Text sizes come from
// the buffers, and the page's edits limit input to one less. The keys server, url, username,
// password, certRDN and timeout are also what the page checks for locks.
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &tssSettings.enabled, .control = IDC_TSSPAGE_ENABLED},
    {.key = "connectiontype", .type = SettingType::Number, .number = &tssSettings.connectionType,
     .minimum = CONNECTION_TCP, .maximum = CONNECTION_HTTP, .radios = {IDC_TSSPAGE_TCP, IDC_TSSPAGE_HTTP}},
    {.key = "server", .type = SettingType::Text, .text = tssSettings.server, .textSize = sizeof tssSettings.server,
     .control = IDC_TSSPAGE_SERVER},
    {.key = "url", .type = SettingType::Text, .text = tssSettings.url, .textSize = sizeof tssSettings.url,
     .control = IDC_TSSPAGE_URL},
    {.key = "username", .type = SettingType::Text, .text = tssSettings.username,
     .textSize = sizeof tssSettings.username, .control = IDC_TSSPAGE_USERNAME},
    {.key = "password", .type = SettingType::Text, .text = tssSettings.password,
     .textSize = sizeof tssSettings.password, .control = IDC_TSSPAGE_PASSWORD},
    {.key = "certRDN", .type = SettingType::Text, .text = tssSettings.certRdn, .textSize = sizeof tssSettings.certRdn,
     .control = IDC_TSSPAGE_CLIENT_CERT},
    {.key = "timeout", .type = SettingType::Number, .number = &tssSettings.timeout,
     .defaultNumber = DEFAULT_TIMEOUT_SECONDS, .minimum = MIN_TIMEOUT_SECONDS, .maximum = MAX_TIMEOUT_SECONDS,
     .control = IDC_TSSPAGE_TIMEOUT},
    {.key = "algor", .type = SettingType::Number, .number = &tssSettings.algorithm, .minimum = 0, .maximum = 2,
     .control = IDC_TSSPAGE_ALGORITHM},
};

// The time stamp function table that the engine exposes.
const TssFunctions kTss = {TssGetStatus, TssTimeStamp, TssReserved};

// The frame stores settings under "TSSPlugin" and builds the page with BuildTssPage. FillTssPage
// then sets which controls are enabled.
const engine_frame::EngineDefinition kEngine = {
    .name = "TSSB_ENGINE",
    .description = "TimeStamp plugin di tipo generico sample",
    .number = "06",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_TSS,
    .functions = &kTss,
    .settingsName = "TSSPlugin",
    .headerTitle = "tssPlugin Configuration",
    .pageTitle = "tssPlugin Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .Finalize = TssFinalize,
    .BuildPage = BuildTssPage,
    .FillPage = FillTssPage,
};

}  // namespace

// Defines the engine's exported entry from kEngine.
LUMADEX_DEFINE_ENGINE(kEngine)
