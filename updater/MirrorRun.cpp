// The server-mode half of the update road: the mirror's list is rebuilt from the server's
// records, so that it carries the server's signature and service pack.
#include <sys/stat.h>

#include <cstdio>

#include "platform/AtomicFile.h"
#include "updater/ActivityList.h"
#include "updater/InstallJournal.h"
#include "updater/InstalledPack.h"
#include "updater/InstanceLock.h"
#include "updater/ListRules.h"
#include "updater/SignedList.h"
#include "updater/StatusLog.h"
#include "updater/TextFile.h"
#include "updater/UpdateRun.h"
#include "updater/UpdateWindow.h"
#include "updater/UpdaterSettings.h"

namespace updatra {

void UpdateRun::AnalyzeServer() {
  UpdaterSettings& settings = window_.Settings();
  UpdaterLog& log = window_.Log();
  ActivityList& list = *window_.Activity();
  // The mirror installs nothing: where the records go is its clients' to check.
  auto fault = FirstListFault(*updateList_);
  if (fault || settings.serverFolder.empty()) {
    list.SetStepStatus("KAN", "UPD file incompatibility", true);
    return AnalysisAbort(settings.serverFolder.empty() ? "no mirror folder" : fault->why);
  }
  if (!IsPlainName(updateList_->UPDFileName)) {
    list.SetStepStatus("KAN", "UPD file incompatibility", true);
    return AnalysisAbort("list name not usable: " + updateList_->UPDFileName);
  }
  // The setting is the user's: a list it names in another folder is another mirror's, of which
  // this one holds nothing, and stays named for that mirror.
  bool named = !settings.localLocation.empty() && platform::FileExists(settings.localLocation);
  bool own = RealPathOf(FolderOf(settings.localLocation)) == RealPathOf(settings.appPath);
  bool haveLocal = named && own;
  updMaincls oldLocal;
  if (haveLocal) oldLocal.ReadUPDFile(settings.localLocation);
  for (const updFilecls& server : updateList_->DefaultFiles()) {
    if (NamesProgramFile(server.Key, oldLocal)) {
      list.SetStepStatus("KAN", "UPD file incompatibility", true);
      return AnalysisAbort("the copy of " + server.Key + " would replace a file of the program: " + MirrorCopy(server.Key));
    }
  }
  list.SetStepStatus("KAN", "OK", false);

  if (updateList_->CurrentServicePack <= settings.servicePack) {
    if (!haveLocal) {
      // Without a local list the clients get the server's list as it is, signature included.
      std::string copy = settings.appPath + "/" + updateList_->UPDFileName;
      log.WriteLog("Copying " + listFile_ + " -> " + copy);
      std::string text, signature;
      bool copied = ReadStaged(listFile_, &text) &&
                    ReadStaged(listFile_ + SIGNATURE_SUFFIX, &signature) &&
                    platform::WriteFileAtomically(copy + SIGNATURE_SUFFIX, signature) &&
                    platform::WriteFileAtomically(copy, text);
      log.WriteLog(copied ? "File Copied" : "Error - the list could not be copied");
      if (!named || own) {
        settings.localLocation.clear();
        SaveSetting(SETTINGS_APPLICATION, SERVER_SECTION, "LocalLocation", "");
      }
    }
    list.AddActionRow("KCN", "Operation Complete without Updates", "KCN");
    return EndNow();
  }

  localList_ = std::make_unique<updMaincls>(*updateList_);
  localList_->UPDFilePath = settings.appPath;
  localList_->UPDLocation = settings.appPath;
  updFilesCol records;
  for (const updFilecls& server : updateList_->DefaultFiles()) {
    updFilecls* record = records.Add(server.Key, server.FileName);
    if (!record) continue;
    *record = server;
    record->PositionLocal = MirrorCopy(server.Key);
    const updFilecls* old = oldLocal.DefaultFiles().Item(server.Key);
    bool current = haveLocal && old && old->LastRelease >= server.LastRelease &&
                   platform::FileExists(record->PositionLocal);
    if (current) continue;
    ++queuedCount_;
    list.AddActionRow(server.Key, server.FileName, "F" + std::to_string(server.FileType));
    list.AddPendingRow(server.Key, server.PositionLocal, Staged(server.Key));
  }
  localList_->SetDefaultFiles(std::move(records));
  window_.Timer(TMR_IDLE)->start();
}

// With the mirror's folder set to the program's own, a copy could take the place of the program,
// its libraries or its records: only a name free there, or an earlier copy of the mirror, is used.
bool UpdateRun::NamesProgramFile(const std::string& key, const updMaincls& oldLocal) const {
  const UpdaterSettings& settings = window_.Settings();
  std::string folder = RealPathOf(settings.serverFolder);
  if (folder.empty() || folder != RealPathOf(settings.appPath)) return false;
  std::string copy = MirrorCopy(key);
  std::string name = copy.substr(copy.rfind('/') + 1);
  for (const std::string& own : {std::string(LOG_FILE), std::string(STATUS_FILE), std::string(LOCK_FILE),
                                 std::string(JOURNAL_FILE), std::string(INSTALLED_PACK_FILE), std::string(TRUST_FILE),
                                 updateList_->UPDFileName, updateList_->UPDFileName + SIGNATURE_SUFFIX})
    if (name == own) return true;
  struct stat info {};
  if (lstat(copy.c_str(), &info) != 0) return false;
  const updFilecls* earlier = oldLocal.DefaultFiles().Item(key);
  return !earlier || earlier->PositionLocal != copy || !S_ISREG(info.st_mode);
}

void UpdateRun::FinishServer() {
  UpdaterSettings& settings = window_.Settings();
  ActivityList& list = *window_.Activity();
  list.AddActionRow("KRW", "Rewriting Local Update List", "KRW");
  if (!localList_ || list.RunFailed()) {
    list.SetStepStatus("KRW", "Not written", true);
    list.ClearRunFailed();
    return EndNow();
  }
  std::string location = settings.appPath + "/" + localList_->UPDFileName;
  // The signature goes first: a list is never published without the signature that covers it.
  bool written = platform::WriteFileAtomically(location + SIGNATURE_SUFFIX, signature_) &&
                 platform::WriteFileAtomically(location, localList_->UPDText());
  list.SetStepStatus("KRW", written ? "OK" : "Not written", !written);
  if (written) {
    if (settings.localLocation != location) {
      settings.localLocation = location;
      SaveSetting(SETTINGS_APPLICATION, SERVER_SECTION, "LocalLocation", location);
    }
    settings.servicePack = localList_->CurrentServicePack;
    SaveSetting(SETTINGS_APPLICATION, SERVER_SECTION, settings.name, std::to_string(settings.servicePack));
    list.AddActionRow("KCU", "Operation Complete with Updates", "KCU");
    list.SetStepStatus("KCU", std::to_string(queuedCount_) + " files updated", false);
    list.SetBold("KCU");
  }
  list.ClearRunFailed();
  EndNow();
}

}  // namespace updatra
