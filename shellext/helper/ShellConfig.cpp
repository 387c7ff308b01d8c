/*
 * Gathers the extension's settings from two places: values under one local-machine registry key,
 * read through the platform layer, and the [ShellConfig] section of an INI file that FindShellIni
 * locates. Registry values are read as a chain, so a missing or wrongly typed value stops the
 * reads after it, and those fields keep the struct's defaults. The INI file is optional; when it
 * is found, its values are read after the registry ones.
 */
#include "shellext/helper/ShellConfig.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

#include "platform/IniFile.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"

namespace shellext {

namespace {

constexpr const char* KDL_KEY = "Software\\Vantorel\\Lumadex\\KDL";
constexpr const char* INI_NAME = "VtrKDLWrapperShell.ini";
constexpr const char* SECTION = "ShellConfig";

// A value read only as a 32-bit number; anything else counts as missing.
bool ReadDword(const char* name, bool& on)
{
    // Accepts only a DWORD of exactly four bytes. In any other case on is left as it was, so the
    // caller's default stands. The bytes are copied rather than cast, and any nonzero number
    // counts as true; for example, 2 gives true.
    const auto value = platform::RegGetValue(platform::Hive::LocalMachine, KDL_KEY, name);
    if (!value || value->type != platform::RegType::Dword || value->data.size() != 4) return false;
    uint32_t number = 0;
    std::memcpy(&number, value->data.data(), 4);
    on = number != 0;
    return true;
}

}  // namespace

// The user folder is checked first, so its file wins over any system one; a directory with that
// name is passed over.
QString FindShellIni()
{
    QStringList folders;
    folders << QString::fromStdString(platform::UserConfigFolder());
    for (const std::string& folder : platform::SystemConfigFolders()) folders << QString::fromStdString(folder);
    for (const QString& folder : folders) {
        const QString path = folder + QStringLiteral("/lumadex/") + QLatin1String(INI_NAME);
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

ShellConfig ReadShellConfig()
{
    ShellConfig config;
    // Each value only when the one before it was read, as the suite has always read them.
    if (platform::RegKeyExists(platform::Hive::LocalMachine, KDL_KEY) && ReadDword("smimeState", config.smimeState)) {
        char buffer[261] = {};
        if (platform::RegGetText(platform::Hive::LocalMachine, KDL_KEY, "workingFolder", buffer, 256)) {
            config.workingFolder = QString::fromUtf8(buffer);
            // Only the last level of the path is made; an empty value makes nothing.
            if (!config.workingFolder.isEmpty()) QDir().mkdir(config.workingFolder);
            if (platform::RegGetText(platform::Hive::LocalMachine, KDL_KEY, "extensions", buffer, sizeof buffer)) {
                config.extensions = QString::fromUtf8(buffer);
                ReadDword("sureDel", config.sureDel);
            }
        }
    }
    const QString ini = FindShellIni();
    if (ini.isEmpty()) return config;
    const std::string file = ini.toStdString();
    char functions[256] = {};
    platform::IniGetString(file, SECTION, "EnabledFunctions", "1111111111", functions, sizeof functions);
    config.enabledFunctions = QString::fromUtf8(functions);
    config.denyAddSign = platform::IniGetInt(file, SECTION, "DenyAddSign", 1);
    config.enabledVisualSign = platform::IniGetInt(file, SECTION, "EnabledVisualSign", 1);
    config.denyTSOnSign = platform::IniGetInt(file, SECTION, "DenyTSOnSign", 0);
    config.denyChangePathOnSignEnc = platform::IniGetInt(file, SECTION, "DenyChangePathOnSignEnc", 0);
    return config;
}

}  // namespace shellext
