// A key-file engine without a window, for tests: the PKCS#12 file engine's own operations, but a
// login that names no file or password takes those of KDL_TEST_KEYFILE and KDL_TEST_KEYPASSWORD
// (the service's environment) where the real engine would ask the person in front of it.
#include <cstdlib>
#include <iterator>

#include "engines/frame/EngineFrame.h"
#include "engines/p12/P12Entries.h"
#include "engines/p12/P12RsaMethod.h"

namespace {

struct Settings {
    int enabled;
} settings;

const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &settings.enabled, .defaultNumber = 1},
};

const char* OrEnvironment(const char* given, const char* name)
{
    return given && *given ? given : getenv(name);
}

int OpenSession(int* session, PseNotifyCallback callback, const char* password, const char* file, const char* subject)
{
    if (!file || !*file) {
        file = getenv("KDL_TEST_KEYFILE");
        password = OrEnvironment(password, "KDL_TEST_KEYPASSWORD");
    }
    return P12OpenSession(session, callback, password, file, subject);
}

int Login(int session, int type, const char* password)
{
    return P12Login(session, type, OrEnvironment(password, "KDL_TEST_KEYPASSWORD"));
}

const PseFunctions kPse = {
    OpenSession,  P12CloseSession,     P12GetCertList,    P12GetStorageInfo, Login,
    P12ChangePwd, P12SetNotify,        P12GetOperationName, P12LaunchFunction, P12RsaMethod(),
    nullptr,
};

const engine_frame::EngineDefinition kEngine = {
    .name = "KDLTEST_KEYFILE",
    .description = "File di chiavi di prova",
    .number = "95",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_PSE,
    .functions = &kPse,
    .settingsName = "KdlTestKeyFile",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .enabledBeforeInit = true,
    .Init = P12Init,
    .Finalize = P12Finalize,
};

}  // namespace

LUMADEX_DEFINE_ENGINE(kEngine)
