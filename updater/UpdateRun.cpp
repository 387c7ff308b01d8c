#include "updater/UpdateRun.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/FolderEntries.h"
#include "platform/OutsideFile.h"
#include "platform/TreeRemoval.h"
#include "updater/ActivityList.h"
#include "updater/FileDigest.h"
#include "updater/FolderBelow.h"
#include "updater/InstallFolder.h"
#include "updater/InstalledPack.h"
#include "updater/ListRules.h"
#include "updater/SignedList.h"
#include "updater/StatusLog.h"
#include "updater/TextFile.h"
#include "updater/UpdateWindow.h"
#include "updater/UpdaterSettings.h"

namespace updatra {
namespace {

constexpr uint64_t SIGNATURE_LIMIT = 1 << 20;
constexpr uint64_t LIST_LIMIT = 16 << 20;
constexpr const char* LIBRERIA = "Libreria.so";
constexpr const char* NOT_AUTHENTIC = "UPD file not authentic";
constexpr const char* INCOMPATIBLE = "UPD file incompatibility";
constexpr const char* STALLED = "Download too slow";
constexpr const char* TOO_LONG = "Download took too long";

// What the window says of a source it could not fetch from; null when the source's server
// answered and what it sent is refused.
const char* HostStatus(CopyFailure kind) {
  switch (kind) {
    case CopyFailure::Unreachable: return "Host not found";
    case CopyFailure::TimedOut: return "Host did not answer in time";
    case CopyFailure::Refused: return "connection refused";
    case CopyFailure::Untrusted: return "Server certificate not trusted";
    case CopyFailure::Redirected: return "Redirect not allowed";
    case CopyFailure::Failed: return nullptr;
  }
  return nullptr;
}

// The program's name without the ".exe" of lists written for older installations.
std::string ProgramName(std::string caller) {
  if (caller.size() > 4 && caller.compare(caller.size() - 4, 4, ".exe") == 0) caller.resize(caller.size() - 4);
  return caller;
}

// The names of a run's staging folder and its downloads in progress, as mkdtemp and mkstemp make
// them, and of the update list that earlier programs downloaded beside themselves.
bool LeftoverOfARun(const std::string& name) {
  auto digits = [&](size_t from, size_t count) {
    return name.size() >= from + count &&
           std::all_of(name.begin() + from, name.begin() + from + count, [](unsigned char c) { return std::isdigit(c); });
  };
  for (const std::string prefix : {".updstage-", ".download-"})
    if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) return true;
  std::string rest = name.size() > 18 ? name.substr(18) : "";
  return name.rfind("UPD_", 0) == 0 && digits(4, 14) && (rest == ".upd" || rest == std::string(".upd") + SIGNATURE_SUFFIX);
}

// False when nothing, or no folder, stands at the installation's path (a link to one counts as
// one). A folder that cannot be looked at is left to the check of what the user may write.
bool InstallationFolderThere(const std::string& root) {
  struct stat info {};
  if (stat(root.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

// Undoes the run's installation; the log names each file left as it is.
void RestoreInstalled(InstallJournal& journal, UpdaterLog& log) {
  std::vector<std::string> left;
  journal.Rollback(&left);
  log.WriteLog("Installed files restored");
  for (const std::string& line : left) log.WriteLog(line);
}

// Through the folder's descriptor, never into a link or another mount (platform/TreeRemoval.h).
void RemoveLeftovers(const std::string& folder) {
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  std::vector<std::string> names;
  platform::FolderEntryNames(folderFd, names);
  for (const std::string& name : names)
    if (LeftoverOfARun(name)) platform::RemoveEntryAt(folderFd, name.c_str());
  close(folderFd);
}

}  // namespace

UpdateRun::UpdateRun(UpdateWindow& window, RoadOptions options)
    : window_(window),
      options_(std::move(options)),
      copier_(options_.limits),
      journal_(window.Settings().appPath + "/" + JOURNAL_FILE) {
  UpdaterSettings& settings = window_.Settings();
  if (!options_.callerRunning)
    options_.callerRunning = [&settings] { return CallerRunning(settings.path, ProgramName(settings.caller)); };
  if (!options_.restartCaller)
    options_.restartCaller = [&settings] { RestartCaller(settings.path, ProgramName(settings.caller)); };
  copier_.onProgress = [this](uint64_t total, uint64_t copied) { OnProgress(total, copied); };
  copier_.onComplete = [this](uint64_t bytes) { OnComplete(bytes); };
  copier_.onFailure = [this](CopyFailure kind, const std::string& reason) { OnFailure(kind, reason); };
  probeTimer_.setInterval(options_.probeIntervalMs);
  connect(&probeTimer_, &QTimer::timeout, this, [this] { ProbeTick(); });
}

UpdateRun::~UpdateRun() {
  copier_.CancelCopy();
  RemoveStage();
}

std::string UpdateRun::Root() const { return window_.Settings().path; }

// The start of a run (the window asks for the list) or the queue's next file.
void UpdateRun::StartDownload(const std::string& source, const std::string& destination, const std::string& fullKey) {
  UpdaterSettings& settings = window_.Settings();
  UpdaterLog& log = window_.Log();
  ActivityList& list = *window_.Activity();
  if (fullKey != list.FullKey("KDF")) return Begin(Phase::File, source, destination, fullKey, std::nullopt);

  std::vector<std::string> left;
  if (!journal_.RecoverAtStart(&left)) log.WriteLog("Restored the files of an interrupted update");
  for (const std::string& line : left) log.WriteLog(line);
  // A run that died left its staging folder and downloads; with one program per folder, every
  // one found at a start is a dead run's.
  RemoveStage();
  RemoveLeftovers(settings.appPath);
  if (!settings.serverMode && !InstallationFolderThere(Root())) {
    // A folder named by hand that is not there: the run says which, and touches nothing.
    log.WriteLog("Installation folder not found: " + Root());
    currentKey_ = fullKey;
    list.SetStepStatus("KCH", "Aborted", true);
    list.SetRowStatus(fullKey, "Installation folder not found", true, Root());
    window_.AbortRun();
    return;
  }
  if (!settings.serverMode && (access(Root().c_str(), W_OK) != 0 || access(settings.appPath.c_str(), W_OK) != 0)) {
    // Installed by the system's package manager: updates come from there, and nothing is touched.
    log.WriteLog("Installation not writable by this user: " + Root());
    currentKey_ = fullKey;
    list.SetStepStatus("KCH", "Aborted", true);
    list.SetRowStatus(fullKey, "Installation not writable", true);
    window_.AbortRun();
    return;
  }
  listSource_ = source;
  signature_.clear();
  // The list and its signature go into the run's own folder, under the name the window gives the
  // list: nothing of the installation's is ever replaced by them, and the run's end takes them.
  listFile_ = MakeStage() ? stage_ + "/" + destination.substr(destination.rfind('/') + 1) : "";
  Begin(Phase::List, source, listFile_, fullKey, LIST_LIMIT);
}

void UpdateRun::Begin(Phase phase, const std::string& source, const std::string& destination,
                      const std::string& fullKey, std::optional<uint64_t> maxBytes) {
  phase_ = phase;
  window_.downloadIdle = false;
  currentKey_ = fullKey;
  // Each transfer gets its own full watchdog window, and its own time.
  downloadTicks_ = transferTicks_ = 0;
  copiedBytes_ = windowStartBytes_ = 0;
  window_.Timer(TMR_DOWNLOAD)->start();
  window_.Activity()->SetRowStatus(currentKey_, "...downloading...", false);
  window_.CancelButton()->setEnabled(true);
  if (destination.empty()) return OnFailure(CopyFailure::Failed, "no staging folder in " + window_.Settings().appPath);
  copier_.CopyFile(source, destination, maxBytes);
}

void UpdateRun::CancelCopy() {
  if (!copier_.CopyInProgress()) return;
  copier_.CancelCopy();
  window_.Timer(TMR_DOWNLOAD)->stop();
  if (phase_ == Phase::List) window_.Activity()->SetStepStatus("KCH", "Aborted", true);
  DownloadAbort("Aborted", true);
}

void UpdateRun::OnProgress(uint64_t total, uint64_t copied) {
  copiedBytes_ = copied;
  QLabel* label = window_.ProgressText();
  QProgressBar* bar = window_.Progress();
  if (total != 0) {
    label->setText(QStringLiteral("%1 of %2 bytes copied").arg(copied).arg(total));
    // The bar counts in int: large files are shown in coarser steps.
    uint64_t scale = total / INT_MAX + 1;
    if (bar->isHidden()) bar->setRange(0, static_cast<int>(total / scale));
    bar->setValue(static_cast<int>(std::min(copied, total) / scale));
    bar->show();
  } else {
    label->setText(QStringLiteral("%1 bytes copied").arg(copied));
    bar->hide();
  }
  label->show();
}

void UpdateRun::OnComplete(uint64_t bytes) {
  window_.CopyButton()->setEnabled(true);
  window_.CancelButton()->setEnabled(false);
  window_.ProgressText()->setText(QStringLiteral("%1 of %1 bytes copied").arg(bytes));
  window_.Progress()->hide();
  window_.downloadIdle = true;
  window_.Timer(TMR_DOWNLOAD)->stop();
  switch (phase_) {
    case Phase::List:
      window_.Activity()->SetStepStatus("KCH", "OK", false);
      // The list counts only with its signature beside it.
      Begin(Phase::Signature, listSource_ + SIGNATURE_SUFFIX, listFile_ + SIGNATURE_SUFFIX, currentKey_,
            SIGNATURE_LIMIT);
      return;
    case Phase::Signature:
      window_.Activity()->SetStepStatus("KDF", "OK", false);
      AnalyzeUpdateList();
      return;
    case Phase::File: {
      std::string shortKey = ActivityList::ShortKeyOf(currentKey_);
      std::string staged = Staged(shortKey);
      if (!FileAuthentic(shortKey, staged)) {
        std::remove(staged.c_str());
        return DownloadAbort("File not authentic", true);
      }
      window_.Activity()->SetRowStatus(currentKey_, "File Updated", false);
      if (window_.Settings().serverMode) KeepMirrorCopy(currentKey_);
      else ApplyFile(currentKey_);
      return;
    }
  }
}

void UpdateRun::OnFailure(CopyFailure kind, const std::string& reason) {
  window_.Log().WriteLog("Download failed: " + reason);
  window_.CopyButton()->setEnabled(true);
  window_.CancelButton()->setEnabled(false);
  window_.Progress()->hide();
  window_.downloadIdle = true;
  window_.Timer(TMR_DOWNLOAD)->stop();
  ActivityList& list = *window_.Activity();
  if (phase_ == Phase::Signature) {
    // A list without its signature is never looked at.
    list.SetStepStatus("KDF", "OK", false);
    list.AddActionRow("KAN", "Analyzing Update List", "KAN");
    list.SetStepStatus("KAN", NOT_AUTHENTIC, true);
    return AnalysisAbort("no signature: " + reason);
  }
  bool wasList = phase_ == Phase::List;
  if (const char* why = HostStatus(kind)) {
    // A file's own row names a certificate or a redirection refused, its server reached, or a
    // server that does not answer in time.
    const bool named = kind == CopyFailure::Untrusted || kind == CopyFailure::Redirected || kind == CopyFailure::TimedOut;
    DownloadAbort(named && !wasList ? why : "Error copying file ", true, reason);
    list.SetStepStatus("KCH", wasList ? why : "OK", wasList);
  } else {
    DownloadAbort("Unable to download file", true, reason);
    // The host answered: what it sent is refused on the list's own row.
    if (wasList) list.SetStepStatus("KCH", "OK", false);
  }
}

void UpdateRun::DownloadAbort(const std::string& status, bool writeEnd, const std::string& reason) {
  window_.Timer(TMR_DOWNLOAD)->stop();
  window_.Timer(TMR_IDLE)->stop();
  copier_.CancelCopy();
  window_.downloadIdle = true;
  RemoveListFiles();
  updateList_.reset();
  localList_.reset();
  window_.Activity()->SetRowStatus(currentKey_, status, true, reason);
  if (!journal_.Empty()) {
    RestoreInstalled(journal_, window_.Log());
  }
  window_.AbortRun();
  AbortPendingRows();
  if (writeEnd) window_.Log().WriteStatus("END ");
}

void UpdateRun::WatchdogTick() {
  if (++transferTicks_ >= options_.downloadLimitTicks) {
    window_.Log().WriteLog("Download given up: not done after " + std::to_string(transferTicks_) + " ticks, " +
                           std::to_string(copiedBytes_) + " bytes");
    // The list's on the row of the server it comes from, a file's on its own.
    if (phase_ == Phase::List) window_.Activity()->SetStepStatus("KCH", TOO_LONG, true);
    return DownloadAbort(phase_ == Phase::List ? "Unable to download file" : TOO_LONG, false);
  }
  if (++downloadTicks_ < options_.watchdogTicks) return;
  downloadTicks_ = 0;
  const uint64_t brought = copiedBytes_ - windowStartBytes_;
  windowStartBytes_ = copiedBytes_;
  if (brought >= options_.watchdogMinBytes) return;
  window_.Log().WriteLog("Download stalled: given up, " + std::to_string(brought) + " bytes in the last " +
                         std::to_string(options_.watchdogTicks) + " ticks");
  // The list comes from the server the window names: it is that server that stalls. A file's
  // stall is on the file's own row.
  if (phase_ == Phase::List) window_.Activity()->SetStepStatus("KCH", STALLED, true);
  DownloadAbort(phase_ == Phase::List ? "Unable to download file" : STALLED, false);
}

void UpdateRun::AnalyzeUpdateList() {
  UpdaterSettings& settings = window_.Settings();
  ActivityList& list = *window_.Activity();
  queuedCount_ = 0;
  std::string text;
  ReadStaged(listFile_, &text);
  ReadStaged(listFile_ + SIGNATURE_SUFFIX, &signature_);
  updateList_ = std::make_unique<updMaincls>();
  std::string why;
  bool readable = updateList_->ReadUPDText(text, &why);
  list.AddActionRow("KAN", "Analyzing Update List", "KAN");
  // What the reader refuses is said as such: no signature is ever checked over a list cut short.
  if (!readable) {
    list.SetStepStatus("KAN", INCOMPATIBLE, true);
    return AnalysisAbort("list refused: " + why);
  }
  if (!VerifyListSignature(*updateList_, signature_, settings.appPath + "/" + TRUST_FILE, &why)) {
    list.SetStepStatus("KAN", NOT_AUTHENTIC, true);
    return AnalysisAbort(why);
  }
  settings.zipExtension = updateList_->ZipExtension;
  if (updateList_->ApplicationTitle != settings.name) {
    list.SetStepStatus("KAN", INCOMPATIBLE, true);
    return AnalysisAbort("another application's list");
  }
  if (settings.serverMode) return AnalyzeServer();
  auto folderOf = [this](const std::string& positionFinal) { return InstallFolder(positionFinal, Root()); };
  if (auto fault = FirstListFault(*updateList_, folderOf)) {
    list.SetStepStatus("KAN", INCOMPATIBLE, true);
    return AnalysisAbort(fault->why);
  }
  // An older signed list replayed by whoever controls the network lowers nothing. The settings
  // key comes with the server's answer, so the installation's own record is the floor as well.
  // Each floor is named for what it is: below the user's setting, a list may be above all that
  // this installation holds.
  int16_t installed = InstalledServicePack(Root());
  std::string pack = "service pack " + std::to_string(updateList_->CurrentServicePack);
  if (updateList_->CurrentServicePack < installed) {
    list.SetStepStatus("KAN", "Service pack older than installed", true);
    return AnalysisAbort(pack + " below " + std::to_string(installed));
  }
  if (updateList_->CurrentServicePack < settings.servicePack) {
    list.SetStepStatus("KAN", "Service pack older than the user's setting", true);
    return AnalysisAbort(pack + " below the user's setting " + std::to_string(settings.servicePack));
  }
  list.SetStepStatus("KAN", "OK", false);
  // The settings key is the user's: another installation of the user, or this one before it was
  // removed, raised it. What this installation fetches is what it lacks itself.
  toFetch_ = FilesToFetch(*updateList_, installed, Root());
  if (!toFetch_.empty()) {
    list.SetStepStatus("KAN", "Waiting application shutdown", false);
    window_.Log().WriteStatus("SHUT");
    window_.Timer(TMR_CLIENT)->start();
    return;
  }
  window_.Timer(TMR_IDLE)->start();
}

void UpdateRun::AnalysisAbort(const std::string& status) {
  window_.Log().WriteLog("Analysis aborted: " + status);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(status));
  RemoveListFiles();
  updateList_.reset();
  localList_.reset();
  window_.AbortRun();
  AbortPendingRows();
}

// Every pending row is marked, also one left by an earlier run: none may stay in the queue.
void UpdateRun::AbortPendingRows() {
  ActivityList& list = *window_.Activity();
  while (auto pending = list.FirstPending()) list.SetRowStatus(*pending, "Aborted", true);
}

void UpdateRun::CallerTick() {
  window_.Timer(TMR_CLIENT)->stop();
  if (waiting_) return;
  waiting_ = true;
  probes_ = 0;
  probeTimer_.start();
}

void UpdateRun::ProbeTick() {
  UpdaterLog& log = window_.Log();
  ++probes_;
  log.WriteLog("Attesa Spegnimento Applicazione");
  if (!options_.callerRunning()) {
    probeTimer_.stop();
    waiting_ = false;
    log.WriteLog("Spegnimento Applicazione Eseguito");
    window_.Activity()->SetStepStatus("KAN", "OK", false);
    UpdaterSettings& settings = window_.Settings();
    if (IsPlainName(ProgramName(settings.caller)))
      busName_ = std::make_unique<BusNameHold>(CallerBusName(ProgramName(settings.caller)));
    settings.restartCaller = true;
    return QueueNewerFiles();
  }
  if (probes_ < options_.probeTries) return;
  probeTimer_.stop();
  waiting_ = false;
  window_.Activity()->SetStepStatus("KAN", "Update cancel by client", true);
  window_.Timer(TMR_DOWNLOAD)->stop();
  window_.Timer(TMR_IDLE)->stop();
  RemoveListFiles();
  updateList_.reset();
  window_.AbortRun();
  AbortPendingRows();
  log.WriteStatus("END ");
}

void UpdateRun::QueueNewerFiles() {
  ActivityList& list = *window_.Activity();
  if (!updateList_) return;
  for (const updFilecls& record : updateList_->DefaultFiles()) {
    if (!toFetch_.contains(record.Key)) continue;
    ++queuedCount_;
    list.AddActionRow(record.Key, record.FileName, "F" + std::to_string(record.FileType));
    list.AddPendingRow(record.Key, record.PositionLocal, Staged(record.Key));
  }
  window_.Timer(TMR_IDLE)->start();
}

void UpdateRun::DownloadNextPending() {
  ActivityList& list = *window_.Activity();
  auto pending = list.FirstPending();
  if (!pending) {
    window_.Timer(TMR_IDLE)->stop();
    window_.Timer(TMR_WAIT)->start();
    return;
  }
  std::string shortKey = ActivityList::ShortKeyOf(*pending);
  const updFilecls* record = updateList_ ? updateList_->DefaultFiles().Item(shortKey) : nullptr;
  if (!record) {
    // A row left pending by an earlier run names nothing of this list.
    list.SetRowStatus(*pending, "Aborted", true);
    return;
  }
  // The list bounds every file by its size: one of 0 bytes is expected empty.
  Begin(Phase::File, record->PositionLocal, Staged(shortKey), *pending, record->Size.value_or(0));
}

void UpdateRun::CheckQueueDone() {
  if (window_.Activity()->FirstPending()) return;
  window_.Timer(TMR_WAIT)->stop();
  FinishUpdate();
}

bool UpdateRun::FileAuthentic(const std::string& shortKey, const std::string& staged) {
  const updFilecls* record = updateList_ ? updateList_->DefaultFiles().Item(shortKey) : nullptr;
  std::string digest;
  uint64_t size = 0;
  if (!record || !FileSha256(staged, &digest, &size, platform::OutsideLinks::REFUSE)) return false;
  if (digest == record->Sha256 && record->Size && *record->Size == size) return true;
  window_.Log().WriteLog("Digest or size differ: " + record->FileName);
  return false;
}

// The run's own folder, made where nothing was: the end of the run deletes it and nothing else.
bool UpdateRun::MakeStage() {
  if (stage_.empty()) {
    std::string pattern = window_.Settings().appPath + "/.updstage-XXXXXX";
    if (mkdtemp(pattern.data())) stage_ = pattern;
  }
  return !stage_.empty();
}

// Empty when the run has no folder of its own.
std::string UpdateRun::Staged(const std::string& shortKey) {
  if (!MakeStage()) return {};
  std::string extension = updateList_ ? updateList_->ZipExtension : window_.Settings().zipExtension;
  return stage_ + "/" + shortKey + "." + extension;
}

// What the run downloaded into its folder (no larger than a list), read as it was left there:
// never through a link, never waited for.
bool UpdateRun::ReadStaged(const std::string& file, std::string* content) {
  return platform::ReadOutsideFile(file.c_str(), static_cast<int64_t>(LIST_LIMIT), *content,
                                   platform::OutsideLinks::REFUSE) == platform::ReadOutcome::DONE;
}

std::string UpdateRun::MirrorCopy(const std::string& shortKey) const {
  return window_.Settings().serverFolder + "/" + shortKey + "." + (updateList_ ? updateList_->ZipExtension : "");
}

bool UpdateRun::CallLibreria(const char* function, const std::string& libraryPath) {
  std::string library = window_.Settings().appPath + "/" + LIBRERIA;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  using Entry = short (*)(const char*);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, function));
  bool ok = entry && entry(libraryPath.c_str()) == 0;
  dlclose(handle);
  return ok;
}

void UpdateRun::ApplyFile(const std::string& fullKey) {
  UpdaterLog& log = window_.Log();
  ActivityList& list = *window_.Activity();
  installing_ = true;
  window_.Timer(TMR_IDLE)->stop();
  std::string shortKey = ActivityList::ShortKeyOf(fullKey);
  list.SetRowStatus(fullKey, "...opening...", false);
  const updFilecls* record = updateList_ ? updateList_->DefaultFiles().Item(shortKey) : nullptr;
  std::string staged = Staged(shortKey);
  if (record) {
    QString upper = QString::fromStdString(record->FileName).toUpper();
    log.WriteLog(upper.toStdString());
    std::string folder = InstallFolder(record->PositionFinal, Root()).value_or("");
    std::string root = CleanRoot(Root());
    std::string target = folder + "/" + record->FileName;
    bool library = record->FileType == 7 || record->FileType == 8;
    // The whole way to the destination is looked at before anything is unregistered or created.
    std::string error = "destination outside the installation";
    bool usable = !folder.empty() && FolderPathSafe(root, folder, &error);
    // A library that is not installed yet has nothing to unregister.
    if (usable && library && access(target.c_str(), F_OK) == 0) {
      log.WriteLog("Unregistering library " + target);
      if (!CallLibreria("SelfUnRegisterServer", target)) list.SetStepStatus(shortKey, "Unable to deregister file", true);
    }
    if (usable && !platform::IsDirectory(folder)) {
      log.WriteLog("Creating Folder " + folder);
      if (!MakeFolderBelow(root, folder, &error)) log.WriteLog("Error - " + error);
    }
    log.WriteLog("Copying File " + staged + " -> " + target);
    // The file goes into the folder as it is opened here, through real folders from the
    // installation's own: a link put on the way meanwhile is refused, or leads nowhere.
    const int folderFd = usable ? OpenFolderBelow(root, folder, &error) : -1;
    const bool replaced = folderFd >= 0 && journal_.Replace(staged, folderFd, target, &error);
    if (folderFd >= 0) close(folderFd);
    if (!replaced) {
      list.SetStepStatus(shortKey, "Unable to copy file", true, error);
      log.WriteLog("Error - " + error);
    } else {
      if (library && !CallLibreria("SelfRegisterServer", target)) list.SetStepStatus(shortKey, "Unable to register file", true);
      list.SetStepStatus(shortKey, "File Updated", false);
    }
  }
  std::remove(staged.c_str());
  window_.Timer(TMR_IDLE)->start();
  installing_ = false;
  window_.InstallationFinished();
}

// The mirror keeps the checked copy for its clients and installs nothing.
void UpdateRun::KeepMirrorCopy(const std::string& fullKey) {
  std::string shortKey = ActivityList::ShortKeyOf(fullKey);
  std::string copy = MirrorCopy(shortKey);
  if (!platform::MakeDirectories(window_.Settings().serverFolder) ||
      std::rename(Staged(shortKey).c_str(), copy.c_str()) != 0) {
    window_.Activity()->SetStepStatus(shortKey, "Unable to copy file", true);
    std::remove(Staged(shortKey).c_str());
  }
  window_.Timer(TMR_IDLE)->start();
}

// The record is staged in the run's folder under a name no staged copy has (each has an
// extension), then installed as the run's files are, in the installation they went into: the
// program may serve another installation than the one it lies in.
bool UpdateRun::RecordServicePack(int16_t servicePack, std::string* error) {
  const std::string staged = MakeStage() ? stage_ + "/installed-pack" : "";
  if (staged.empty() || !platform::WriteFileAtomically(staged, InstalledPackRecord(servicePack))) {
    *error = "cannot write the record in the run's folder in " + window_.Settings().appPath;
    return false;
  }
  const bool installed = journal_.Replace(staged, CleanRoot(Root()) + "/" + INSTALLED_PACK_FILE, error);
  std::remove(staged.c_str());
  return installed;
}

void UpdateRun::FinishUpdate() {
  if (window_.Settings().serverMode) return FinishServer();
  UpdaterSettings& settings = window_.Settings();
  ActivityList& list = *window_.Activity();
  bool failed = list.RunFailed() || !updateList_;
  // The installation's record of its pack goes in with its files, and is undone with them: a run
  // that cannot record what it installed is undone, and says why.
  std::string error;
  const bool recorded = failed || RecordServicePack(updateList_->CurrentServicePack, &error);
  if (!recorded) {
    window_.Log().WriteLog("Error - the installed service pack could not be recorded: " + error);
    failed = true;
  }
  // Until its journal says so, the run is not installed: a run that cannot say it is undone.
  if (!failed && !journal_.Commit()) {
    window_.Log().WriteLog("Error - the installation could not be committed");
    failed = true;
  }
  if (!failed) {
    if (queuedCount_ < 1) {
      list.AddActionRow("KCN", "Operation Complete without Updates", "KCN");
    } else {
      list.AddActionRow("KCU", "Operation Complete with Updates", "KCU");
      list.SetStepStatus("KCU", std::to_string(queuedCount_) + " files updated", false);
      list.SetBold("KCU");
    }
    settings.servicePack = updateList_->CurrentServicePack;
    SaveSetting(settings.regPath, CLIENT_SECTION, SERVICE_PACK_KEY, std::to_string(settings.servicePack));
  } else {
    // A partly installed update would mix two releases: the run is undone as a whole, and its
    // last row says so.
    window_.AbortRun();
    const bool restored = !journal_.Empty();
    if (restored) RestoreInstalled(journal_, window_.Log());
    if (!recorded) list.SetStepStatus("KAB", "Service pack not recorded", true, error);
    else if (restored) list.SetStepStatus("KAB", "Installed files restored", true);
  }
  list.ClearRunFailed();
  EndNow();
}

void UpdateRun::EndNow() {
  updateList_.reset();
  localList_.reset();
  window_.CopyButton()->setEnabled(true);
  window_.Timer(TMR_END)->start();
  window_.Log().CloseLog();
  RemoveListFiles();
}

void UpdateRun::RemoveListFiles() {
  if (listFile_.empty()) return;
  std::remove(listFile_.c_str());
  std::remove((listFile_ + SIGNATURE_SUFFIX).c_str());
  listFile_.clear();
}

void UpdateRun::RemoveStage() {
  if (stage_.empty()) return;
  platform::RemovePath(stage_);
  stage_.clear();
}

void UpdateRun::AbortForClose() {
  probeTimer_.stop();
  copier_.CancelCopy();
  if (!journal_.Empty()) journal_.Rollback();
  RemoveListFiles();
  RemoveStage();
  busName_.reset();
}

void UpdateRun::EndOfRun(bool restartCaller) {
  RemoveStage();
  // The name is let go first, so that a bus server can take it when it starts.
  busName_.reset();
  if (restartCaller) options_.restartCaller();
}

}  // namespace updatra
