// An address book for tests that has no window: every choice of recipients answers with the
// certificate whose DER file KDL_TEST_RECIPIENT names.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engines/addressbook/PabRecipients.h"
#include "engines/frame/EngineFrame.h"

namespace {

// The engine's only setting; kSettings points the frame at this field, so the value the frame
// stores is read from here.
struct Settings {
    int enabled;
} settings;

// Declares "enabled" with a default of 1; settingCount in kEngine is taken from this array's size,
// so adding a setting needs no other change.
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &settings.enabled, .defaultNumber = 1},
};

int GetStatus() { return 0; }
int ShowAddressBook(HWND) { return 0; }

// Clears both outputs before anything else, so every failure leaves an empty list. It reads the
// whole DER file that KDL_TEST_RECIPIENT names and hands over a list holding that one certificate.
// It returns 1 on null outputs, when no bytes were read or when the hand-over fails, and 0
// otherwise.
int HandOver(char** list, int* length)
{
    if (!list || !length) return 1;
    *list = nullptr;
    *length = 0;
    const char* file = getenv("KDL_TEST_RECIPIENT");
    std::ifstream in(file ? file : "", std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unset variable, a missing file and an empty file all end here, because the stream then
    // yields no bytes.
    if (der.empty()) return 1;
    return pab::HandOverRecipientList(pab::RecipientText({der}), list, length) ? 0 : 1;
}

// Both ways of choosing recipients give the same answer, whatever window or search text they get.
int SelectRecipients(HWND, char** list, int* length) { return HandOver(list, length); }
int FindRecipients(const char*, char** list, int* length) { return HandOver(list, length); }

const AddressBookFunctions kBook = {GetStatus, ShowAddressBook, SelectRecipients, FindRecipients};

const engine_frame::EngineDefinition kEngine = {
    .name = "KDLTEST_BOOK",
    .description = "Rubrica di prova",
    .number = "96",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_ADDRESSBOOK,
    .functions = &kBook,
    .settingsName = "KdlTestBook",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
