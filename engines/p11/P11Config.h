// The module configuration "Pkcs11Eng.ini" in the user's cache folder: its section [ATRList]
// maps a card's ATR (upper-case hexadecimal) to the PKCS#11 modules to try, in order, or to
// "nolib", and its keys HSM0 to HSM9 each name a module whose slots with a token are offered as
// HSM slots. A module is named by its file without ".so": a bare name is looked for in the
// library folders, anything with a '/' is a path.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* P11_INI_FILE = "Pkcs11Eng.ini";
inline constexpr const char* P11_ATR_SECTION = "ATRList";
inline constexpr const char* P11_NOLIB = "nolib";
inline constexpr int P11_HSM_KEYS = 10;

// Full path of the file through the host (copied from the installation's "plugins" folder when
// missing); empty before the host gave its services.
std::string P11IniPath();

// [ATRList] value of key, cut to 4095 characters; empty when missing.
std::string ReadAtrList(const std::string& key);
bool WriteAtrList(const std::string& key, const std::string& value);

// "HSM0" to "HSM9".
std::string HsmKey(int n);
// The ATR as the key of [ATRList]: two upper-case digits per byte, no separators.
std::string AtrKey(const unsigned char* atr, unsigned long length);

// The names of a module list in order: split at ',', blanks around each name dropped, empty
// names skipped.
std::vector<std::string> ModuleNames(const std::string& list);
bool IsNoLib(const std::string& name);

// The folders where a bare module name is looked for: those of LD_LIBRARY_PATH, then the
// system's library folders, the first of which (the multiarch one) opens the file chooser.
std::vector<std::string> ModuleSearchFolders();
std::string SystemLibraryFolder();

// The file of a module name (".so" appended), when it exists; checked without opening it.
// Empty when there is no such file.
std::string ModuleFileOf(const std::string& name);
// The name under which a chosen file is remembered: without ".so", and only the file name when
// the file lies directly in one of the search folders.
std::string RememberedModuleName(const std::string& path);
