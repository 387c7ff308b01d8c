// The desktop programs' resource library, libVtrResource.so: dialog templates, menus, the
// toolbar, icons, bitmaps, numbered texts and raw typed data (the waiting animation), each found
// by its number. The library holds only Qt resources; loading it registers them.
#pragma once
#include <QByteArray>
#include <QIcon>
#include <QPixmap>

#include <string>
#include <vector>

namespace platform {

inline constexpr const char* RESOURCE_LIBRARY_FILE = "libVtrResource.so";

// Loads the library from the program's own folder, else from the installation root (the
// program's folder less a trailing "/plugins/other" or "/plugins"); never through the search
// path or the current folder. Once loaded it stays loaded: icons and the animation read its
// memory. False, with the reason in reason and on standard error, when no copy loads; the
// caller then goes on with its own fallback. A second call after success answers true at once.
bool LoadResourceLibrary(std::string* reason = nullptr);
// The same over the given folders, in order (tests and tools that know the installation).
bool LoadResourceLibraryFrom(const std::vector<std::string>& folders, std::string* reason = nullptr);
bool ResourceLibraryLoaded();

// Text number id as UTF-8; empty when unknown or the library is not loaded.
std::string ResourceString(int id);
// Icon with every size the library holds for it (32 x 32, some also 16 x 16); null when unknown,
// and in a program without a GUI application (a headless service).
QIcon ResourceIcon(int id);
// The icon's main image at its own size; null when unknown. Like every pixmap, these two need a
// GUI application to exist.
QPixmap ResourceIconPixmap(int id);
QPixmap ResourceBitmap(int id);
// Raw data of a typed resource, as found by number and type name ("GIF"); empty when unknown.
QByteArray ResourceData(const char* type, int id);
// Raw text of a dialog ("dialogs"), menu ("menus") or toolbar ("toolbars") template.
QByteArray ResourceTemplate(const char* kind, int id);

}  // namespace platform
