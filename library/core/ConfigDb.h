// The configuration database: ordered entries "section\key" = value with a lock mark, loaded
// from a text file (lines may be enciphered) or read from the registry mirror.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ConfigDb {
  int loaded = 0;
  int readFromRegistry = 0;
  int writeToRegistry = 0;
  char name[64] = {};
  char loadPath[1024] = {};
  char savePath[1024] = {};
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::vector<uint16_t> kinds;  // 0 normal, 1 locked
  std::recursive_mutex lock;
};

// Registry key below which every section is mirrored.
#define CONFIG_REGISTRY_ROOT "SOFTWARE\\Vantorel\\Lumadex\\"

// The most a configuration file may hold, read or downloaded. A configuration is a few hundred
// short settings (paths, addresses, numbers, flags): some tens of KiB, even enciphered, which
// doubles every line. A file past this is no configuration, and is not read at all.
constexpr int64_t CONFIG_FILE_MAX_BYTES = int64_t(4) << 20;

// Every operation taking a ConfigDb* uses the library's own database when it is null.
int ConfigDbClear(ConfigDb* db);
int ConfigDbSetName(ConfigDb* db, const char* name);
int ConfigDbSetLoadPath(ConfigDb* db, const char* path, int readFromRegistry);
int ConfigDbSetSavePath(ConfigDb* db, const char* path, int writeToRegistry);
int ConfigDbGetSavePath(ConfigDb* db, char* path, int* writeToRegistry);
// 0 when the load file was read whole; 1 in registry mode, without a load path, or when the file
// is missing, is not a regular file (a folder, a FIFO, a device), cannot be read or is larger than
// CONFIG_FILE_MAX_BYTES. The database is loaded and empty then.
int ConfigDbLoad(ConfigDb* db);
int ConfigDbSave(ConfigDb* db, const char* path, int plain, int keyVariant);
int ConfigDbFree(ConfigDb* db);

int ConfigDbRead(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked);
int ConfigDbWrite(const char* section, const char* key, const char* text, int value);
int ConfigDbSaveDefault();

ConfigDb* LibraryConfigDb();
