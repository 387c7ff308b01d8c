// The Exec= lines with which the session bus, desktops and file managers start the suite's
// programs: a program's absolute path written as the line's first word so that its reader gets
// every byte of it back, and that word read back from a line. (The installation writes the same
// lines with install/ExecQuoting.cmake.)
#pragma once

#include <optional>
#include <string>

namespace wrapperservice {

enum class ExecReader {
    BUS,      // dbus-daemon: an activation file
    DESKTOP,  // a desktop entry (KDL's, Dolphin's service menus): '%' starts a field code
    NEMO,     // a Nemo action: its first '%' is the place of the files
};

// The value of an Exec= key, as written in its file (the key file's escapes applied), whose first
// word is path and whose rest is rest (as the reader takes it: " -Embedding", " %f"). Empty when
// reader cannot take path: a Nemo action has no way to write a '%'.
std::string ExecValue(const std::string& path, ExecReader reader, const std::string& rest = {});

// The value of an Exec= key as written in its file, its first word a path: that path, and the
// rest of the value as its reader takes it (escapes undone, from the space after the word).
struct ExecWord {
    std::string path;
    std::string rest;
};
// nullopt when value is no text its reader reads (an escape it refuses, an open quote).
std::optional<ExecWord> ReadExecWord(const std::string& value, ExecReader reader);

}  // namespace wrapperservice
