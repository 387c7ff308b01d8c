// VtrPABPlugin: the user's address book of correspondents and their encryption certificates, from
// which the recipients of envelopes are chosen or found by name.
#include <iterator>

#include "engines/addressbook/PabControls.h"
#include "engines/addressbook/PabFunctions.h"
#include "engines/addressbook/PabPage.h"
#include "engines/addressbook/PabSettings.h"
#include "engines/frame/EngineFrame.h"

namespace {

using engine_frame::SettingType;
using namespace pab;

// Each entry ties a stored key to a field of pabSettings and to the page control with that number.
// Text settings also carry their buffer's size. Only SearchBase and Filter have defaults here,
// "c=IT" and "cn=*".
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &pabSettings.enabled, .control = IDC_PABPAGE_ENABLED},
    {.key = "UseDefaultAddrBook", .number = &pabSettings.useDefaultBook, .control = IDC_PABPAGE_DEFAULT_BOOK},
    {.key = "Server",
     .type = SettingType::Text,
     .text = pabSettings.server,
     .textSize = sizeof pabSettings.server,
     .control = IDC_PABPAGE_SERVER},
    {.key = "SearchBase",
     .type = SettingType::Text,
     .text = pabSettings.searchBase,
     .textSize = sizeof pabSettings.searchBase,
     .defaultText = "c=IT",
     .control = IDC_PABPAGE_BASE},
    {.key = "Filter",
     .type = SettingType::Text,
     .text = pabSettings.filter,
     .textSize = sizeof pabSettings.filter,
     .defaultText = "cn=*",
     .control = IDC_PABPAGE_FILTER},
};

// The four entry points the engine exposes, all implemented in PabFunctions.
const AddressBookFunctions kAddressBook = {PabGetStatus, PabShowAddressBook, PabSelectRecipients, PabFindRecipients};

// settingCount comes from the array itself, so adding a setting to kSettings needs no other change
// here. Finalize runs PabFinalize, which closes any windows the engine still has open.
const engine_frame::EngineDefinition kEngine = {
    .name = PAB_ENGINE_NAME,
    .description = "plugin base rubrica",
    .number = "10",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_ADDRESSBOOK,
    .functions = &kAddressBook,
    .settingsName = "PABBasePlugin",
    .headerTitle = "PAB Plugin Configuration",
    .pageTitle = "PAB Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .Finalize = PabFinalize,
    .BuildPage = BuildPabPage,
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
