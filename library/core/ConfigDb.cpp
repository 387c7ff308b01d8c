#include "library/core/ConfigDb.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/core/ConfigCipher.h"
#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/OutsideFile.h"
#include "platform/Registry.h"

namespace {

ConfigDb libraryDb;

// Null selects the library's database; every public function taking a ConfigDb* goes through this.
ConfigDb* Db(ConfigDb* db) { return db ? db : &libraryDb; }

// Null copies as empty; snprintf cuts text longer than size-1 and always terminates.
void CopyText(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", src ? src : "");
}

// Entries are keyed "section\key": section BaseConfig and key ProxyPassword give
// "BaseConfig\ProxyPassword".
std::string EntryName(const char* section, const char* key) {
  return std::string(section ? section : "") + "\\" + (key ? key : "");
}

// Linear search ignoring case; with duplicate names the first wins, and -1 means none matches.
int FindEntry(const ConfigDb* db, const std::string& name) {
  for (size_t i = 0; i < db->names.size(); ++i)
    if (strcasecmp(db->names[i].c_str(), name.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

// Secrets kept in the configuration: in the registry mirror they are stored protected.
bool IsPasswordKey(const char* section, const char* key) {
  return (strcasecmp(section, "BaseConfig") == 0 && strcasecmp(key, "ProxyPassword") == 0) ||
         (strcasecmp(section, "Plugins\\TSSPlugin") == 0 && strcasecmp(key, "password") == 0);
}

std::string RegistryKey(const char* section) { return std::string(CONFIG_REGISTRY_ROOT) + section; }

// Null text means a number, stored as a DWORD; other text is stored as a string value unless the
// key is one of the two password keys.
void MirrorWrite(const char* section, const char* key, const char* text, int value) {
  using namespace platform;
  std::string regKey = RegistryKey(section);
  if (!text) {
    RegSetDword(Hive::LocalMachine, regKey, key, static_cast<uint32_t>(value));
  } else if (IsPasswordKey(section, key)) {
    std::vector<unsigned char> plain(text, text + strlen(text));
    // Every protection of the same password differs: the one stored is kept when it holds it.
    const auto stored = RegGetValue(Hive::LocalMachine, regKey, key);
    // A stored value that is not binary, or cannot be unprotected, counts as different, so a fresh
    // protection is written.
    auto same = stored && stored->type == RegType::Binary ? UnprotectData(stored->data) : std::nullopt;
    const bool unchanged = same && *same == plain;
    // Each plaintext copy of the password is wiped as soon as it is no longer needed.
    if (same) std::fill(same->begin(), same->end(), 0);
    if (unchanged) {
      std::fill(plain.begin(), plain.end(), 0);
      return;
    }
    auto blob = ProtectData(plain);
    std::fill(plain.begin(), plain.end(), 0);
    // When protection yields nothing, the registry is left as it was.
    if (!blob.empty()) RegSetBinary(Hive::LocalMachine, regKey, key, blob);
  } else {
    RegSetText(Hive::LocalMachine, regKey, key, text);
  }
}

// Splits a plain line into an entry: at the first '=', else at the first '#' (locked).
bool AppendLine(ConfigDb* db, const std::string& line) {
  // A line holding both separators splits at '=' even when '#' comes first: "a#b=c" becomes name
  // "a#b" and value "c", not locked.
  size_t sep = line.find('=');
  uint16_t kind = 0;
  if (sep == std::string::npos) {
    sep = line.find('#');
    kind = 1;
  }
  // A line with neither separator is dropped.
  if (sep == std::string::npos) return false;
  db->names.push_back(line.substr(0, sep));
  db->values.push_back(line.substr(sep + 1));
  db->kinds.push_back(kind);
  return true;
}

std::string Decipher(const std::string& hex, int variant) {
  std::vector<char> out(hex.size() / 2 + 1, 0);
  ConfigCipher(1, hex.data(), static_cast<int>(hex.size()), out.data(), static_cast<int>(out.size()) - 1, variant);
  std::string plain(out.data(), strnlen(out.data(), out.size()));
  std::fill(out.begin(), out.end(), 0);
  return plain;
}

}  // namespace

ConfigDb* LibraryConfigDb() { return &libraryDb; }

int ConfigDbClear(ConfigDb* db) {
  // Resets to an unloaded, file-only state with no name or paths; Read answers 1 until the next
  // Load.
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  db->loaded = db->readFromRegistry = db->writeToRegistry = 0;
  db->name[0] = db->loadPath[0] = db->savePath[0] = 0;
  db->names.clear();
  db->values.clear();
  db->kinds.clear();
  return 0;
}

int ConfigDbSetName(ConfigDb* db, const char* name) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  CopyText(db->name, sizeof db->name, name);
  return 0;
}

int ConfigDbSetLoadPath(ConfigDb* db, const char* path, int readFromRegistry) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  CopyText(db->loadPath, sizeof db->loadPath, path);
  db->readFromRegistry = readFromRegistry;
  return 0;
}

int ConfigDbSetSavePath(ConfigDb* db, const char* path, int writeToRegistry) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  CopyText(db->savePath, sizeof db->savePath, path);
  db->writeToRegistry = writeToRegistry;
  return 0;
}

int ConfigDbGetSavePath(ConfigDb* db, char* path, int* writeToRegistry) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  // path must have room for the whole save path, up to 1024 bytes with its terminator.
  if (path) strcpy(path, db->savePath);
  if (writeToRegistry) *writeToRegistry = db->writeToRegistry;
  return 0;
}

int ConfigDbLoad(ConfigDb* db) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  db->names.clear();
  db->values.clear();
  db->kinds.clear();
  // The database counts as loaded even when nothing is read, so Write still records entries and
  // Save writes them.
  db->loaded = 1;
  // In registry mode no file is read; values come from the registry on each Read.
  if (db->readFromRegistry || !db->loadPath[0]) return 1;
  // Whole lines, however long: an enciphered line is about twice as long as its plain text. A
  // file that fails part way (an I/O error) loads nothing: a part of it is not the file. The name
  // may be anything a caller gave: a FIFO would hold the start until a writer came and a device
  // might never end, so only a regular file of a configuration's size is read.
  std::string content;
  if (platform::ReadOutsideFile(db->loadPath, CONFIG_FILE_MAX_BYTES, content) != platform::ReadOutcome::DONE) return 1;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    std::string line = content.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? content.size() : end + 1;
    // Text ends at a zero byte, as it does in an enciphered line: an entry never holds more than
    // its readers see, and saving it enciphered keeps it whole.
    line.resize(strnlen(line.c_str(), line.size()));
    // Empty lines and lines starting with ';' are skipped before trailing spaces are trimmed.
    if (line.empty() || line[0] == ';') continue;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.compare(0, 2, "??") == 0) {
      std::string hex = line.substr(2);
      std::string plain = Decipher(hex, 0);
      if (plain.compare(0, 2, "??") != 0) plain = Decipher(hex, 1);
      if (plain.compare(0, 2, "??") != 0 || plain.size() < 6) continue;
      line = plain.substr(6);
      std::fill(plain.begin(), plain.end(), 0);
    }
    // The plaintext after the six-character head is split like any plain line.
    AppendLine(db, line);
  }
  return 0;
}

int ConfigDbSave(ConfigDb* db, const char* path, int plain, int keyVariant) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  // A non-empty path argument wins over the stored save path; with neither there is nowhere to
  // write, and the answer is 0.
  std::string target = (path && *path) ? path : db->savePath;
  if (target.empty()) return 0;
  // An unloaded database writes nothing and answers 1.
  if (!db->loaded) return 1;
  std::string out;
  for (size_t i = 0; i < db->names.size(); ++i) {
    // Locked entries keep '#' as their separator so that they load locked again.
    const char* sep = db->kinds[i] == 1 ? "#" : "=";
    if (plain) {
      out += db->names[i] + sep + db->values[i];
    } else {
      // The position has four digits; a database past 10000 entries wraps it, which loading
      // ignores (it only skips the six characters).
      char head[8];
      snprintf(head, sizeof head, "??%4.4d", static_cast<int>(i % 10000));
      std::string line = head + db->names[i] + sep + db->values[i];
      // Two hex digits per byte, plus room for the zero padding and the terminator.
      std::vector<char> hex(line.size() * 2 + 32);
      ConfigCipher(0, line.data(), static_cast<int>(line.size()), hex.data(), static_cast<int>(hex.size()),
                   keyVariant);
      std::fill(line.begin(), line.end(), 0);
      out += std::string("??") + hex.data();
    }
    out += "\r\n";
  }
  // A failed save never leaves a half-written configuration.
  const bool ok = platform::WriteFileAtomically(target, out, platform::FileAccess::PRIVATE);
  // The file text is wiped since it holds every value, passwords included, in plain.
  std::fill(out.begin(), out.end(), 0);
  return ok ? 0 : 1;
}

int ConfigDbFree(ConfigDb* db) {
  db = Db(db);
  std::lock_guard<std::recursive_mutex> g(db->lock);
  // Only the entries are dropped; paths and registry modes stay for the next Load.
  if (db->loaded) {
    db->names.clear();
    db->values.clear();
    db->kinds.clear();
    db->loaded = 0;
  }
  return 0;
}

// Always reads the library's database. When buf is given, value is not filled. The answer is 0
// when the entry is found and 1 otherwise.
int ConfigDbRead(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked) {
  ConfigDb* db = &libraryDb;
  std::lock_guard<std::recursive_mutex> g(db->lock);
  if (!db->loaded || !section || !key) return 1;
  if (db->readFromRegistry) {
    using namespace platform;
    std::string regKey = RegistryKey(section);
    // A missing section key answers 1 without touching buf or value.
    if (!RegKeyExists(Hive::LocalMachine, regKey)) return 1;
    auto v = RegGetValue(Hive::LocalMachine, regKey, key);
    if (buf) {
      if (bufSize > 0) buf[0] = 0;
      std::string text;
      if (v) {
        if (v->type == RegType::Text) {
          text.assign(v->data.begin(), v->data.end());
        } else if (v->type == RegType::Dword && v->data.size() == 4) {
          // A DWORD comes back as decimal text; binary data is unprotected only for the two
          // password keys and gives empty text otherwise.
          text = std::to_string(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | v->data[3] << 24);
        } else if (v->type == RegType::Binary && IsPasswordKey(section, key)) {
          auto plain = UnprotectData(v->data);
          if (plain) text.assign(plain->begin(), plain->end());
        }
      }
      if (bufSize > 0) {
        size_t n = std::min(text.size(), static_cast<size_t>(bufSize - 1));
        memcpy(buf, text.data(), n);
        buf[n] = 0;
      }
      // What was read is recorded in memory through ConfigDbWrite, which also mirrors it back when
      // writeToRegistry is set; an absent value is recorded as empty text.
      ConfigDbWrite(section, key, bufSize > 0 ? buf : "", 0);
      std::fill(text.begin(), text.end(), 0);
      // 0 whenever the value exists, even when its type gave no text.
      return v ? 0 : 1;
    }
    if (value) {
      *value = 0;
      if (v && v->type == RegType::Dword && v->data.size() == 4) {
        *value = static_cast<int>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 |
                                  static_cast<uint32_t>(v->data[3]) << 24);
        ConfigDbWrite(section, key, nullptr, *value);
        return 0;
      }
    }
    return 1;
  }
  // From memory, a number is parsed with atoi, so non-numeric text gives 0; locked reports the
  // entry's mark.
  int i = FindEntry(db, EntryName(section, key));
  if (i < 0) return 1;
  if (buf) {
    if (bufSize > 0) CopyText(buf, static_cast<size_t>(bufSize), db->values[i].c_str());
  } else if (value) {
    *value = atoi(db->values[i].c_str());
  }
  if (locked) *locked = db->kinds[i];
  return 0;
}

int ConfigDbWrite(const char* section, const char* key, const char* text, int value) {
  ConfigDb* db = &libraryDb;
  // A null section or key is ignored; the answer is always 0.
  if (!section || !key) return 0;
  std::lock_guard<std::recursive_mutex> g(db->lock);
  std::string newValue = text ? std::string(text) : std::to_string(value);
  // Before Load nothing is kept in memory, but the registry mirror below is still written.
  if (db->loaded) {
    int i = FindEntry(db, EntryName(section, key));
    if (i < 0) {
      db->names.push_back(EntryName(section, key));
      db->values.push_back(newValue);
      db->kinds.push_back(0);
    } else if (db->kinds[i] != 1) {
      db->values[i] = newValue;
    }
  }
  if (db->writeToRegistry) MirrorWrite(section, key, text, value);
  return 0;
}

// Saves the library's database, enciphered with the machine-bound key, to its stored save path.
int ConfigDbSaveDefault() { return ConfigDbSave(&libraryDb, nullptr, 0, 0); }
