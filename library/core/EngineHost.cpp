// Loading, keeping and finding the engine plug-ins.
#include "library/core/EngineHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/LocalisedText.h"
#include "library/core/Log.h"
#include "library/signature/CallGate.h"
#include "platform/MessageBox.h"
#include "platform/Module.h"

namespace {

// Written only while the library starts and unloads; lookups read it from any thread.
struct EngineList {
  std::shared_mutex lock;
  bool exists = false;  // no list until the first engine is added
  std::vector<EngineData*> engines;
};

EngineList& Engines() {
  static EngineList list;
  return list;
}

// Lookups walk a copy, so that an engine's IsEnabled never runs under the list's lock.
std::vector<EngineData*> Snapshot() {
  EngineList& list = Engines();
  std::shared_lock<std::shared_mutex> g(list.lock);
  return list.engines;
}

bool IsEnabled(EngineData* engine) { return engine->IsEnabled && engine->IsEnabled() != 0; }

EngineData* FindByName(const char* name) {
  if (!name) return nullptr;
  for (EngineData* e : Snapshot())
    if (e->name && strcmp(e->name, name) == 0) return e;
  return nullptr;
}

void Release(EngineData* engine) {
  void* module = engine->module;
  if (engine->Finalize) engine->Finalize();
  FreeEngineModule(module);
}

// Code that another local user could have replaced must not run in the caller's process: the
// file and its folder belong to the caller or to root, and nobody else may write them. Empty
// when path passes, else why not.
std::string WhyNotTrusted(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  for (const std::string& item : {folder.empty() ? std::string(".") : folder, path}) {
    struct stat st {};
    if (stat(item.c_str(), &st) != 0) return item + " non leggibile";
    if (std::string why = platform::WhyNotTrusted(item, st); !why.empty()) return why;
  }
  return {};
}

bool KnownCategory(int category) { return category >= ENGINE_CAT_PSE && category <= ENGINE_CAT_PDFSIGN; }

bool EndsWithSo(const std::string& name) { return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0; }

}  // namespace

int& RememberedKeyChoice() {
  static int choice = -1;
  return choice;
}

void* HostMalloc(void** out, int size) {
  // Engines hand back what they allocate here for the library to free(); a zero size still
  // gives a valid pointer.
  void* p = size >= 0 ? malloc(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
  if (out) *out = p;
  return p;
}

void FreeEngineModule(void* module) { platform::UnloadModule(module); }

EngineData* LoadEngineModule(const char* path, char* nameOut, HWND owner) {
  if (!path) return nullptr;
  // The loader finds an engine's own dependencies beside it through the RUNPATH $ORIGIN that
  // every engine is linked with, so one attempt by full path is all there is.
  if (std::string why = WhyNotTrusted(path); !why.empty()) {
    WriteLog(LOG_LEVEL_ERROR, 0, "Plugin %s rifiutato: %s", path, why.c_str());
    return nullptr;
  }
  // The file is checked again as it was opened: what runs is what was checked, whatever took its
  // name meanwhile.
  std::string error, refused;
  void* module = platform::LoadModule(path, &error, [&](int fd) {
    struct stat st {};
    refused = fstat(fd, &st) != 0 ? std::string(path) + " non leggibile" : platform::WhyNotTrusted(path, st);
    return refused;
  });
  if (!module && !refused.empty()) {
    WriteLog(LOG_LEVEL_ERROR, 0, "Plugin %s rifiutato: %s", path, refused.c_str());
    return nullptr;
  }
  if (!module) {
    WriteLog(LOG_LEVEL_ERROR, 0, "Plugin %s non caricato: %s", path, error.c_str());
    platform::ShowMessageBox(nullptr, error, path, platform::MB_ICONINFORMATION);
    return nullptr;
  }
  auto getData = reinterpret_cast<GetEngineDataFn>(platform::FindSymbol(module, GET_ENGINE_DATA_EXPORT));
  EngineData* data = getData ? getData() : nullptr;
  if (!data) {
    FreeEngineModule(module);
    return nullptr;
  }
  // Lookups go by name and category: an engine without either could never be found, and one of
  // an unknown category would be handed a table of the wrong shape.
  if (!data->name || !KnownCategory(data->category)) {
    WriteLog(LOG_LEVEL_ERROR, 0, "Plugin %s ignorato: %s", path,
             data->name ? "categoria sconosciuta" : "descrittore senza nome");
    FreeEngineModule(module);
    return nullptr;
  }
  data->module = module;
  data->Log = &WriteLog;
  data->CallAbandoned = &CallGateAbandoned;
  data->Malloc = &HostMalloc;
  data->ReadConfig = &ConfigDbRead;
  data->WriteConfig = &ConfigDbWrite;
  data->SaveConfig = &ConfigDbSaveDefault;
  data->GetDataFilePath = &GetDataFilePath;
  data->GetStringRes = &GetLocalisedString;
  // Reading and then writing back puts every key of every engine, with its default, into the
  // database and its registry mirror.
  if (data->LoadSaveSettings) {
    data->LoadSaveSettings(0);
    data->LoadSaveSettings(1);
  }
  if (owner && data->SetHWND) data->SetHWND(owner);
  if (nameOut) snprintf(nameOut, ENGINE_NAME_SIZE, "%s", data->name ? data->name : "");
  return data;
}

int AddEngine(const char* name, const char* path, char* nameOut, HWND owner) {
  if (name && FindByName(name)) return -1;
  EngineData* data = path ? LoadEngineModule(path, nameOut, owner) : nullptr;
  if (data && nameOut && FindByName(nameOut)) {
    // Refused before Init: nothing of it runs yet, so its file can go.
    FreeEngineModule(data->module);
    data = nullptr;
  }
  if (!data) return 1;
  if (!data->Init || data->Init() != 0) {
    // It may have started things that live in its file: the file stays loaded, and without a
    // successful Init it is owed no Finalize.
    WriteLog(LOG_LEVEL_ERROR, 1, "Plugin %s: inizializzazione fallita", data->name ? data->name : path);
    return 1;
  }
  EngineList& list = Engines();
  std::unique_lock<std::shared_mutex> g(list.lock);
  list.exists = true;
  list.engines.push_back(data);
  WriteLog(LOG_LEVEL_DEBUG, 0, "Plugin %s caricato da %s", data->name ? data->name : "", path);
  return 0;
}

int LoadAllEngines(const char* libraryFolder, HWND owner) {
  std::string folder = std::string(libraryFolder ? libraryFolder : "") + "/plugins";
  std::vector<std::string> files;
  bool matched = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!EndsWithSo(file)) continue;
    matched = true;
    std::error_code dirEc;
    if (std::filesystem::is_directory(it->path(), dirEc)) continue;
    files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) AddEngine(nullptr, (folder + "/" + file).c_str(), nullptr, owner);
  return matched ? 1 : 0;
}

int UnloadAllEngines() {
  std::vector<EngineData*> engines;
  {
    EngineList& list = Engines();
    std::unique_lock<std::shared_mutex> g(list.lock);
    if (!list.exists) return 1;
    engines.swap(list.engines);
    list.exists = false;
  }
  for (auto it = engines.rbegin(); it != engines.rend(); ++it) Release(*it);
  return 0;
}

int RemoveEngine(const char* name) {
  EngineData* engine = nullptr;
  {
    EngineList& list = Engines();
    std::unique_lock<std::shared_mutex> g(list.lock);
    auto it = std::find_if(list.engines.begin(), list.engines.end(),
                           [&](EngineData* e) { return name && e->name && strcmp(e->name, name) == 0; });
    if (it == list.engines.end()) return 1;
    engine = *it;
    list.engines.erase(it);
  }
  Release(engine);
  return 0;
}

EngineData* FindEngine(const char* name, int category, int n) {
  int index = 0;
  for (EngineData* e : Snapshot()) {
    if (category >= 0 && (e->category != category || !IsEnabled(e))) continue;
    if (name) {
      if (e->name && strcmp(e->name, name) == 0) return e;
    } else if (index++ == n) {
      return e;
    }
  }
  return nullptr;
}

int EngineCount() { return static_cast<int>(Snapshot().size()); }

int IsEngineCategoryEnabled(int category) {
  EngineData* e = FindEngine(nullptr, category, 0);
  return e && e->IsEnabled ? e->IsEnabled() : 0;
}

int ListEnabledEngines(int category, char** names, char* descriptions) {
  if (descriptions) descriptions[0] = 0;
  int count = 0;
  size_t used = 0;
  for (EngineData* e : Snapshot()) {
    if (!IsEnabled(e) || e->category != category) continue;
    if (count == ENGINE_LIST_MAX_NAMES) break;
    const char* description = e->description ? e->description : "";
    size_t length = strlen(description) + 1;  // with its ";"
    // Names and descriptions are matched by position: an engine goes in whole or not at all.
    if (descriptions) {
      if (used + length >= ENGINE_LIST_DESCRIPTIONS_SIZE) break;
      memcpy(descriptions + used, description, length - 1);
      descriptions[used + length - 1] = ';';
      used += length;
      descriptions[used] = 0;
    }
    if (names) names[count] = strdup(e->name ? e->name : "");
    ++count;
  }
  return count;
}

void BroadcastEngineHWND(HWND owner) {
  for (EngineData* e : Snapshot())
    if (e->SetHWND) e->SetHWND(owner);
}

int SetEngineHWND(const char* name, HWND owner) {
  EngineData* e = FindByName(name);
  if (!e) return 1;
  if (e->SetHWND) e->SetHWND(owner);
  return 0;
}

void ReloadEngineSettings() {
  for (EngineData* e : Snapshot())
    if (IsEnabled(e) && e->LoadSaveSettings) e->LoadSaveSettings(0);
}
