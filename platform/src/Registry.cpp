/*
 * Keeps a typed key-value store in folders on disk: a key's backslash-separated parts become
 * nested folder names below RegistryRoot and a hive folder, and each key folder holds one "values"
 * file. Every read or change of values goes through ReadValues and, for changes, WriteValues under
 * one process-wide mutex, so within this process no rewrite interleaves with another read or
 * change. Names compare without regard to case but are stored as first given.
 */
#include "platform/Registry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"

namespace platform {
namespace {

// One process-wide lock: a value file is read, changed and rewritten as one step.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

std::string Lower(const std::string& s) {
  std::string r = s;
  for (auto& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

// A key part becomes one folder name: lower case (keys compare without regard to case) and
// anything that could leave the tree ('/', "..", control bytes) percent-encoded.
std::string EncodePart(const std::string& part) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::string low = Lower(part);
  for (size_t i = 0; i < low.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(low[i]);
    // A dot stays plain only after the first byte, so no part can be "." or ".." or start with a
    // dot: ".." becomes "%2E." while "a.b" stays; '%' itself is encoded, so an encoded name never
    // reads as another part's.
    bool plain = isalnum(c) || c == ' ' || c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Empty parts are skipped, so a key with doubled, leading or trailing backslashes names the same
// folder as one without.
std::string KeyFolder(Hive hive, const std::string& key) {
  std::string path = RegistryRoot() + (hive == Hive::LocalMachine ? "/HKLM" : "/HKCU");
  std::string part;
  std::istringstream in(key);
  while (std::getline(in, part, '\\')) {
    if (part.empty()) continue;
    path += "/" + EncodePart(part);
  }
  return path;
}

std::string ToHex(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// Odd length or any byte outside 0-9, A-F, a-f fails; an empty string succeeds with no bytes.
bool FromHex(const std::string& s, std::vector<unsigned char>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// A value between read and rewrite; name keeps the case it was first stored with.
struct StoredValue {
  std::string name;
  RegValue value;
};

// The value file: one line per value, "<type> <name in hex> <data in hex>".
std::vector<StoredValue> ReadValues(const std::string& folder) {
  std::vector<StoredValue> values;
  std::string text;
  if (!ReadWholeFile(folder + "/values", &text)) return values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned type = 0;
    std::string nameHex, dataHex;
    if (!(fields >> type >> nameHex)) continue;
    // A line needs a type and a name; without a data field dataHex stays empty and decodes to no
    // bytes.
    fields >> dataHex;
    std::vector<unsigned char> name, data;
    if (!FromHex(nameHex, &name) || !FromHex(dataHex, &data)) continue;
    // Lines that fail to decode or carry a type other than 1, 3 or 4 are dropped without error,
    // and vanish from the file at the next rewrite.
    if (type != 1 && type != 3 && type != 4) continue;
    values.push_back({std::string(name.begin(), name.end()), {static_cast<RegType>(type), data}});
  }
  return values;
}

bool WriteValues(const std::string& folder, const std::vector<StoredValue>& values) {
  std::string text;
  for (const auto& v : values) {
    text += std::to_string(static_cast<unsigned>(v.value.type)) + " " +
            ToHex(reinterpret_cast<const unsigned char*>(v.name.data()), v.name.size()) + " " +
            ToHex(v.value.data.data(), v.value.data.size()) + "\n";
  }
  // The whole file is rebuilt from values each time, so entry order is read order plus appended
  // names.
  return WriteFileAtomically(folder + "/values", text, FileAccess::PRIVATE);
}

bool SetValue(Hive hive, const std::string& key, const std::string& name, RegValue value) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::string folder = KeyFolder(hive, key);
  // The key's folders are made before anything is read, so setting a value also makes RegKeyExists
  // true for that key.
  if (!MakeDirectories(folder)) return false;
  auto values = ReadValues(folder);
  std::string low = Lower(name);
  bool replaced = false;
  for (auto& v : values) {
    // Matching on lowered names: setting "Size" after "size" replaces the data but keeps the
    // stored name "size".
    if (Lower(v.name) == low) {
      // Every start stores its settings again; an unchanged value costs no write and no fsync.
      if (v.value.type == value.type && v.value.data == value.data) return true;
      v.value = std::move(value);
      replaced = true;
      break;
    }
  }
  if (!replaced) values.push_back({name, std::move(value)});
  return WriteValues(folder, values);
}

}  // namespace

std::string RegistryRoot() {
  // A non-empty environment variable moves the whole store; an empty one is ignored.
  if (const char* env = getenv("LUMADEX_REGISTRY_ROOT"); env && *env) return env;
  return UserConfigFolder() + "/lumadex/registry";
}

bool RegSetText(Hive hive, const std::string& key, const std::string& name, const std::string& text) {
  return SetValue(hive, key, name, {RegType::Text, {text.begin(), text.end()}});
}

bool RegSetDword(Hive hive, const std::string& key, const std::string& name, uint32_t value) {
  // Stored low byte first: 0x12345678 is kept as bytes 78 56 34 12.
  std::vector<unsigned char> d = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return SetValue(hive, key, name, {RegType::Dword, d});
}

bool RegSetBinary(Hive hive, const std::string& key, const std::string& name,
                  const std::vector<unsigned char>& data) {
  return SetValue(hive, key, name, {RegType::Binary, data});
}

bool RegDeleteValue(Hive hive, const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::string folder = KeyFolder(hive, key);
  // No folders are made here: a missing key reads as no values, so the call returns false without
  // writing.
  auto values = ReadValues(folder);
  std::string low = Lower(name);
  size_t before = values.size();
  std::erase_if(values, [&](const StoredValue& v) { return Lower(v.name) == low; });
  if (values.size() == before) return false;
  return WriteValues(folder, values);
}

// Only checks that the key's folder exists; it takes no lock and reads no values file.
bool RegKeyExists(Hive hive, const std::string& key) { return IsDirectory(KeyFolder(hive, key)); }

std::optional<RegValue> RegGetValue(Hive hive, const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::string low = Lower(name);
  for (auto& v : ReadValues(KeyFolder(hive, key)))
    if (Lower(v.name) == low) return v.value;
  return std::nullopt;
}

std::vector<std::string> RegListValues(Hive hive, const std::string& key) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::vector<std::string> names;
  for (auto& v : ReadValues(KeyFolder(hive, key))) names.push_back(v.name);
  return names;
}

// buf is emptied first so it holds an empty string on any failure; with no buffer the call only
// tells whether a text value exists.
bool RegGetText(Hive hive, const std::string& key, const std::string& name, char* buf, int size) {
  if (buf && size > 0) buf[0] = 0;
  auto v = RegGetValue(hive, key, name);
  if (!v || v->type != RegType::Text) return false;
  if (buf && size > 0) {
    // Text longer than size - 1 bytes is cut to fit the terminator: size 4 with "hello" gives
    // "hel".
    size_t n = std::min(v->data.size(), static_cast<size_t>(size - 1));
    memcpy(buf, v->data.data(), n);
    buf[n] = 0;
  }
  return true;
}

}  // namespace platform
