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

// Every operation taking a ConfigDb* uses the library's own database when it is null.
int ConfigDbClear(ConfigDb* db);
int ConfigDbSetName(ConfigDb* db, const char* name);
int ConfigDbSetLoadPath(ConfigDb* db, const char* path, int readFromRegistry);
int ConfigDbSetSavePath(ConfigDb* db, const char* path, int writeToRegistry);
int ConfigDbGetSavePath(ConfigDb* db, char* path, int* writeToRegistry);
int ConfigDbLoad(ConfigDb* db);
int ConfigDbSave(ConfigDb* db, const char* path, int plain, int keyVariant);
int ConfigDbFree(ConfigDb* db);

int ConfigDbRead(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked);
int ConfigDbWrite(const char* section, const char* key, const char* text, int value);
int ConfigDbSaveDefault();

ConfigDb* LibraryConfigDb();
