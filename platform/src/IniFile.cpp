/*
 * Reads and rewrites INI-style files by parsing the whole file into lines on every call. Each line
 * is tagged with its section and, for key lines, its trimmed key and value. Lookups match section
 * and key names without regard to case and return the first match. Writing edits the parsed lines
 * and replaces the file atomically. One process-wide mutex serialises every call, so no thread of
 * this process reads a half-done write from another.
 */
#include "platform/IniFile.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/AtomicFile.h"

namespace platform {
namespace {

std::mutex& IniMutex() {
  static std::mutex m;
  return m;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

struct Line {
  std::string text;
  std::string section;  // the section this line belongs to
  std::string key;      // empty for non-key lines
  std::string value;
  bool isHeader = false;
};

// A missing or unreadable file parses as no lines. Lines before any header belong to the empty
// section. A header lacking ']' takes the rest of the line as its name, and lines starting with
// ';' or lacking '=' get an empty key.
std::vector<Line> Parse(const std::string& file) {
  std::vector<Line> lines;
  std::string content;
  if (!ReadWholeFile(file, &content)) return lines;
  std::istringstream in(content);
  std::string raw, section;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line l;
    l.text = raw;
    std::string t = Trim(raw);
    if (!t.empty() && t[0] == '[') {
      size_t close = t.find(']');
      section = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      l.isHeader = true;
      l.section = section;
    } else {
      l.section = section;
      if (!t.empty() && t[0] != ';') {
        size_t eq = t.find('=');
        if (eq != std::string::npos) {
          l.key = Trim(t.substr(0, eq));
          l.value = Trim(t.substr(eq + 1));
          // A value wholly in quotes loses them, as the system's reader does.
          if (l.value.size() >= 2 && ((l.value.front() == '"' && l.value.back() == '"') ||
                                      (l.value.front() == '\'' && l.value.back() == '\'')))
            l.value = l.value.substr(1, l.value.size() - 2);
        }
      }
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// Copies at most size-1 bytes plus a terminator and returns the bytes copied; e.g. "abcdef" into
// size 4 gives "abc" and 3.
int CopyOut(const std::string& text, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(buf, text.data(), n);
  buf[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

int IniGetString(const std::string& file, const std::string& section, const std::string& key,
                 const char* defaultText, char* buf, int size) {
  std::lock_guard<std::mutex> lock(IniMutex());
  for (const auto& l : Parse(file))
    if (!l.isHeader && !l.key.empty() && SameName(l.section, section) && SameName(l.key, key))
      return CopyOut(l.value, buf, size);
  return CopyOut(defaultText ? defaultText : "", buf, size);
}

int IniGetInt(const std::string& file, const std::string& section, const std::string& key, int defaultValue) {
  char buf[64];
  // Only a missing key yields that one-byte default, which then maps to defaultValue. An empty or
  // non-numeric stored value gives 0, and "42" gives 42.
  if (IniGetString(file, section, key, "\x01", buf, sizeof buf) == 1 && buf[0] == 1) return defaultValue;
  return static_cast<int>(strtol(buf, nullptr, 10));
}

std::vector<std::string> IniKeys(const std::string& file, const std::string& section) {
  std::lock_guard<std::mutex> lock(IniMutex());
  std::vector<std::string> keys;
  for (const auto& l : Parse(file))
    if (!l.isHeader && !l.key.empty() && SameName(l.section, section)) keys.push_back(l.key);
  return keys;
}

std::vector<std::string> IniSections(const std::string& file) {
  std::lock_guard<std::mutex> lock(IniMutex());
  std::vector<std::string> sections;
  for (const auto& l : Parse(file))
    if (l.isHeader) sections.push_back(l.section);
  return sections;
}

bool IniWriteString(const std::string& file, const std::string& section, const std::string& key,
                    const char* value) {
  std::lock_guard<std::mutex> lock(IniMutex());
  auto lines = Parse(file);
  std::string out;
  bool done = false;
  // Index of the section's last line, header included, so a new key lands after any trailing
  // comments or blanks; e.g. with lines [a], x=1, [b], writing y to a puts it after x=1.
  int lastOfSection = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (SameName(lines[i].section, section)) lastOfSection = static_cast<int>(i);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (!done && !l.isHeader && !l.key.empty() && SameName(l.section, section) && SameName(l.key, key)) {
      done = true;
      // Only the first matching key is replaced; a null value drops that line, deleting the key.
      if (value) out += key + "=" + value + "\r\n";
      continue;
    }
    out += l.text + "\r\n";
    if (!done && value && static_cast<int>(i) == lastOfSection) {
      out += key + "=" + value + "\r\n";
      done = true;
    }
  }
  // When the section is absent, its header and the key are appended at the end. Every line is
  // rewritten with CRLF endings.
  if (!done && value) out += "[" + section + "]\r\n" + key + "=" + value + "\r\n";
  return WriteFileAtomically(file, out);
}

}  // namespace platform
