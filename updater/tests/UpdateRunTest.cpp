// The update road against a loopback HTTP server started here, a private session bus and the
// test PKI: signed lists, the wait for the caller, downloads, installation with its undo, and the
// mirror. The window's timers are shortened; nothing sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "platform/AtomicFile.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "testing/peers/HttpPeer.h"
#include "testing/peers/SessionBusPeer.h"
#include "testing/peers/SilentPort.h"
#include "updater/ActivityList.h"
#include "updater/CallerWatch.h"
#include "updater/FileDigest.h"
#include "updater/InstallFolder.h"
#include "updater/InstallJournal.h"
#include "updater/InstalledPack.h"
#include "updater/SignedList.h"
#include "updater/UpdateRun.h"
#include "updater/UpdateWindow.h"

extern char** environ;

using dialogdriver::OnGui;
using dialogdriver::WaitUntil;
using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::HttpPeerOptions;
using lumadex::testsupport::HttpPeerRequest;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::SessionBusPeer;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::SilentPort;
using lumadex::testsupport::WriteFile;
using namespace updatra;
namespace fs = std::filesystem;

namespace {

constexpr const char* REG_PATH = "Vantorel Software\\Lumadex";
constexpr int DOWNLOAD_TICK_MS = 50;

// The watchdog gives a transfer 5 s (scaled) without a byte. A sound one may go that long on a
// loaded machine: a peer starved of CPU, an fsync behind other tests' writes, the system's trust
// store read before a TLS handshake. A shorter window gives it up and the run installs nothing.
int WatchdogTicks() { return 5000 / DOWNLOAD_TICK_MS * lumadex::testsupport::TimeScale(); }

std::string Digest(const std::string& bytes) {
  TempDir scratch;
  WriteFile(scratch / "f", bytes);
  std::string hex;
  FileSha256(scratch / "f", &hex);
  return hex;
}

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

SessionBusPeer* bus = nullptr;
HttpPeer* web = nullptr;
HttpPeer* secureWeb = nullptr;
SilentPort* unanswering = nullptr;

// The peers live until the program ends, and go with it: the bus's folder under /tmp too.
struct PeersAtExit {
  ~PeersAtExit() {
    delete unanswering;
    delete secureWeb;
    delete web;
    delete bus;
  }
} peersAtExit;

class UpdateRunTest : public ::testing::Test {
 public:
  // One bus, GUI thread and server pair for the whole program: Qt keeps its first bus.
  static void SetUpTestSuite() {
    if (bus) return;
    bus = new SessionBusPeer();
    ASSERT_TRUE(dialogdriver::StartGui());
    web = new HttpPeer();
    const auto& pki = SharedTestPki();
    HttpPeerOptions tls;
    tls.certFile = pki.CertPem("server");
    tls.keyFile = pki.KeyPem("server");
    secureWeb = new HttpPeer(tls);
    unanswering = new SilentPort(SilentPort::Kind::NeverConnects);
  }

  void SetUp() override {
    lumadex::testsupport::UseOwnUserFolders(dir / "user");
    fs::create_directories(inst);
    fs::create_directories(server);
    web->SetRoot(server);
    settings.appPath = settings.path = inst;
    settings.location = web->Url("/files");
    settings.updName = "app";
    settings.name = "Lumadex";
    settings.caller = "Caller";
    settings.regPath = REG_PATH;
    settings.servicePack = 2;
    RecordInstalledServicePack(inst, 2);
    fs::copy_file(SharedTestPki().CertPem("ca"), inst + "/" + TRUST_FILE);
    // The caller, started again at the end of a run: it leaves a mark.
    WriteFile(inst + "/Caller", "#!/bin/sh\ntouch \"" + inst + "/restarted\"\n");
    fs::permissions(inst + "/Caller", fs::perms::owner_all);
    list.ApplicationName = "Lumadex";
    list.ApplicationTitle = "Lumadex";
    list.CurrentServicePack = 3;
    list.UPDFileName = "app.upd";
    list.ZipExtension = "zip";
    options.probeIntervalMs = 20;
    // The caller is waited for 5 s (scaled): a test that lets it go may be slow to do so.
    options.probeTries = 250 * lumadex::testsupport::TimeScale();
    options.watchdogTicks = WatchdogTicks();
  }
  void TearDown() override {
    OnGui([this] {
      delete window.data();
      road.reset();
    });
  }

  // A file the server offers, served from its folder unless source says otherwise.
  updFilecls& Offer(const std::string& key, const std::string& fileName, const std::string& content, int lastRelease,
                    const std::string& positionFinal = "@APP@", const std::string& source = "") {
    WriteFile(server + "/" + fileName, content);
    updFilecls* record = list.DefaultFiles().Add(key, fileName);
    record->FileType = 1;
    record->LastRelease = lastRelease;
    record->PositionFinal = positionFinal;
    record->PositionLocal = source.empty() ? web->Url("/files/" + fileName) : source;
    record->Sha256 = Digest(content);
    record->Size = content.size();
    return *record;
  }
  void Publish(const std::string& signer = "codesign") {
    platform::WriteFileAtomically(server + "/app.upd", list.UPDText());
    std::string error;
    ASSERT_TRUE(PublishList(server + "/app.upd", SharedTestPki().CertPem(signer), SharedTestPki().KeyPem(signer), &error))
        << error;
  }
  // A list the publisher's tool refuses to sign, signed as someone else's tool would sign it;
  // the signature carries the certificate of kind carried as well, when one is named.
  void PublishWithAnyTool(const std::string& signer, const std::string& carried = "") {
    platform::WriteFileAtomically(server + "/app.upd", list.UPDText());
    platform::WriteFileAtomically(dir / "canonical", CanonicalListText(list));
    std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER",
                                     "-nosmimecap", "-in", dir / "canonical", "-signer", SharedTestPki().CertPem(signer),
                                     "-inkey", SharedTestPki().KeyPem(signer), "-out", server + "/app.upd.p7s"};
    if (!carried.empty()) argv.insert(argv.end(), {"-certfile", SharedTestPki().CertPem(carried)});
    int status = -1;
    lumadex::testsupport::RunTool(argv, &status);
    ASSERT_EQ(status, 0);
  }
  // The installation trusts the certificate of kind alone.
  void Trust(const std::string& kind) {
    fs::copy_file(SharedTestPki().CertPem(kind), inst + "/" + TRUST_FILE, fs::copy_options::overwrite_existing);
  }

  // One run of the window with the road; true when it ended (or the window was closed) in time.
  bool Run() {
    OnGui([this] {
      WindowHooks hooks;
      hooks.errorBox = [](const std::string&) {};
      hooks.endProcess = [this](int code) { ended.push_back(code); };
      hooks.runFailed = [this](const std::string& text) { failure = text; };
      window = new UpdateWindow(settings, log, hooks);
      road = std::make_unique<UpdateRun>(*window, options);
      window->SetRoad(road.get());
      int fast[TIMER_COUNT] = {};
      fast[TMR_CLIENT] = 10, fast[TMR_WAIT] = 20, fast[TMR_END] = 20, fast[TMR_IDLE] = 5, fast[TMR_DOWNLOAD] = DOWNLOAD_TICK_MS;
      for (int t = 0; t < TIMER_COUNT; ++t)
        if (fast[t]) window->Timer(static_cast<WindowTimer>(t))->setInterval(fast[t]);
      window->show();
    });
    return WaitUntil([this] {
      bool done = false;
      OnGui([&] { done = settings.serverMode ? !window->RunInProgress() : !ended.empty() || window->isHidden(); });
      return done;
    }, std::chrono::seconds(60 * lumadex::testsupport::TimeScale()));
  }

  // Every text of the window's rows, a line each.
  std::string RowTexts() {
    std::string texts;
    OnGui([&] {
      ActivityList& rows = *window->Activity();
      for (int i = 0; i < rows.topLevelItemCount(); ++i)
        for (int column = 0; column < rows.columnCount(); ++column)
          texts += "\n" + rows.topLevelItem(i)->text(column).toStdString();
    });
    return texts;
  }

  std::string Status(const std::string& shortKey) {
    std::string s;
    OnGui([&] { s = window->Activity()->StatusOf(window->Activity()->FullKey(shortKey)); });
    return s;
  }
  bool Red(const std::string& shortKey) {
    bool red = false;
    OnGui([&] { red = window->Activity()->IsRed(window->Activity()->FullKey(shortKey)); });
    return red;
  }
  bool HasRow(const std::string& shortKey) {
    bool has = false;
    OnGui([&] { has = window->Activity()->Row(window->Activity()->FullKey(shortKey)) != nullptr; });
    return has;
  }
  // The window in server mode, its mirror in its own folder; no check runs yet.
  void OpenMirror(int16_t servicePack) {
    fs::create_directories(mirror);
    fs::copy_file(SharedTestPki().CertPem("ca"), mirror + "/" + TRUST_FILE);
    settings.serverMode = true;
    settings.checkType = CHECK_MANUALLY;
    settings.appPath = mirror;
    settings.serverFolder = mirror + "/files";
    settings.servicePack = servicePack;
    Run();
  }
  bool CheckMirror() {
    OnGui([this] { window->StartCheck(); });
    return WaitUntil([this] {
      bool done = false;
      OnGui([&] { done = !window->RunInProgress(); });
      return done;
    });
  }
  // The window closed, and the settings of the installation updated from the mirror's folder.
  void ClientOfTheMirror() {
    OnGui([this] { delete window.data(); road.reset(); });
    settings = UpdaterSettings();
    settings.appPath = settings.path = inst;
    settings.location = mirror;
    settings.updName = "app";
    settings.name = "Lumadex";
    settings.caller = "Caller";
    settings.regPath = REG_PATH;
  }
  std::optional<std::string> SavedServicePack() { return GetSetting(REG_PATH, CLIENT_SECTION, SERVICE_PACK_KEY); }
  std::string Log() { return ReadFile(inst + "/" + LOG_FILE); }

  TempDir dir;
  std::string inst = dir / "inst";
  std::string server = dir / "server";
  std::string mirror = dir / "mirror";
  UpdaterSettings settings;
  UpdaterLog log{dir / "inst"};
  updMaincls list;
  RoadOptions options;
  QPointer<UpdateWindow> window;
  std::unique_ptr<UpdateRun> road;
  std::vector<int> ended;
  std::string failure;  // the line for whoever started the program
};

// A second connection to the private bus that owns a name, as a running server would.
struct NameOwner {
  explicit NameOwner(const std::string& name)
      : connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "owner")), name(name) {
    owned = connection.registerService(QString::fromStdString(name));
  }
  ~NameOwner() {
    Release();
    QDBusConnection::disconnectFromBus("owner");
  }
  void Release() {
    if (owned) connection.unregisterService(QString::fromStdString(name));
    owned = false;
  }
  QDBusConnection connection;
  std::string name;
  bool owned = false;
};

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  return pid;
}

TEST_F(UpdateRunTest, ClientRoadWaitsForTheCallerInstallsInPlaceAndRestartsIt) {
  // A running program and a mapped library among the files replaced.
  fs::copy_file("/bin/sleep", inst + "/Helper");
  WriteFile(inst + "/libmapped.so", "old library");
  WriteFile(inst + "/libkeep.so", "another library of the suite");
  pid_t helper = Spawn({inst + "/Helper", "60"});
  ASSERT_GT(helper, 0);
  int mappedFd = open((inst + "/libmapped.so").c_str(), O_RDONLY);
  auto* mapped = static_cast<const char*>(mmap(nullptr, 11, PROT_READ, MAP_SHARED, mappedFd, 0));
  ASSERT_NE(mapped, MAP_FAILED);

  Offer("Helper", "Helper", "#!/bin/sh\necho new\n", 3);
  Offer("Lib", "libmapped.so", "new library", 3);
  Offer("Data", "data.bin", Text(HttpPeer::Pattern(3000)), 3, "@APP@\\data", web->Url("/nolength/3000"));
  // Files of no bytes, over HTTP and from a folder, are files like any other.
  WriteFile(inst + "/vuoto.txt", "not empty yet");
  Offer("Empty", "vuoto.txt", "", 3);
  Offer("EmptyLocal", "vuoto-locale.txt", "", 3, "@APP@", server + "/vuoto-locale.txt");
  // A person's file under the name that backups had in earlier programs.
  WriteFile(inst + "/libmapped.so.updold", "a person's copy");
  // Held as the list describes it, and not newer: left alone.
  WriteFile(inst + "/old.dat", "not newer");
  Offer("Old", "old.dat", "not newer", 2);
  // With "so" as the staging extension no library of the installation may go.
  list.ZipExtension = "so";
  Publish();
  auto owner = std::make_unique<NameOwner>(CallerBusName("Caller"));
  ASSERT_TRUE(owner->owned);
  std::thread release([&] {
    // The caller closes after it was asked twice.
    WaitUntil([&] { return Log().find("Attesa Spegnimento Applicazione\r\nAttesa") != std::string::npos; });
    owner->Release();
  });
  // A umask that keeps everything from the others is not given to the folder the run makes: the
  // installation is everyone's to read.
  const mode_t mask = umask(077);
  bool done = Run();
  umask(mask);
  release.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(fs::status(inst + "/data").permissions(), fs::perms(0755));

  EXPECT_EQ(ended, std::vector<int>{0});
  // The finished run's steps say how they ended, not what they were doing.
  EXPECT_EQ(Status("KCH"), "OK");
  EXPECT_EQ(Status("KAN"), "OK");
  for (const char* key : {"Helper", "Lib", "Data", "Empty", "EmptyLocal"}) {
    EXPECT_EQ(Status(key), "File Updated") << key;
    EXPECT_FALSE(Red(key)) << key;
  }
  EXPECT_FALSE(HasRow("Old"));
  EXPECT_EQ(Status("KCU"), "5 files updated");
  EXPECT_EQ(SavedServicePack(), "3");
  EXPECT_EQ(ReadFile(inst + "/Helper"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ReadFile(inst + "/libmapped.so"), "new library");
  EXPECT_EQ(ReadFile(inst + "/data/data.bin"), Text(HttpPeer::Pattern(3000)));
  EXPECT_EQ(ReadFile(inst + "/libkeep.so"), "another library of the suite");
  EXPECT_EQ(ReadFile(inst + "/vuoto.txt"), "");
  EXPECT_EQ(ReadFile(inst + "/vuoto-locale.txt"), "");
  EXPECT_EQ(ReadFile(inst + "/libmapped.so.updold"), "a person's copy");
  // The old program still runs and the old library is still mapped as it was.
  EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), 0);
  EXPECT_EQ(std::string(mapped, 11), "old library");
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  munmap(const_cast<char*>(mapped), 11);
  close(mappedFd);
  // Nothing of the run is left behind.
  for (const auto& entry : fs::directory_iterator(inst)) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name.find(".updstage") == std::string::npos && name.rfind(".updold", 0) != 0 &&
                name.rfind("UPD_", 0) != 0 && name.rfind(".download-", 0) != 0 && name != JOURNAL_FILE)
        << name;
  }
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(inst + "/restarted"); }));
  std::string logText = Log();
  EXPECT_NE(logText.find("Spegnimento Applicazione Eseguito"), std::string::npos);
  EXPECT_EQ(ReadFile(inst + "/" + STATUS_FILE).substr(0, 4), "END ");
  for (const std::string& line : {"Contacting Host: " + settings.location + "\tWorking..",
                                  std::string("Downloading Update List\tOK"),
                                  std::string("Analyzing Update List\tWaiting application shutdown"),
                                  std::string("Operation Complete with Updates\t5 files updated")})
    EXPECT_NE(logText.find(line), std::string::npos) << line;
}

// A user and password in an address are what the server asks for: the run logs in with them,
// and shows them nowhere, in its rows or in its log, nor the query of a file's address.
TEST_F(UpdateRunTest, CredentialsInAddressesAreUsedAndNeverShown) {
  auto withUser = [](const std::string& url) { return "http://utente:SEGRETO@" + url.substr(std::strlen("http://")); };
  Offer("A", "a.dat", "new a", 3, "@APP@", withUser(web->Url("/files/a.dat?chiave=SEGRETO")));
  Publish();
  settings.location = withUser(web->Url("/files"));
  web->Clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(ReadFile(inst + "/a.dat"), "new a");
  std::vector<HttpPeerRequest> requests = web->Requests();
  EXPECT_EQ(requests.size(), 3u);
  for (const HttpPeerRequest& request : requests)
    EXPECT_EQ(request.authorization, "Basic dXRlbnRlOlNFR1JFVE8=") << request.target;
  std::string shown = Log();
  EXPECT_NE(shown.find("Contacting Host: " + web->Url("/files") + "\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(web->Url("/files/a.dat") + " -> "), std::string::npos) << shown;
  shown += RowTexts();
  EXPECT_EQ(shown.find("SEGRETO"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("utente"), std::string::npos) << shown;

  // Mistyped (one slash), the address is no web address and is looked for as a file: it is
  // still shown as an address that does not parse, never with what follows its scheme.
  ended.clear();
  failure.clear();
  OnGui([this] { delete window.data(); road.reset(); });
  settings.location = "http:/utente:SEGRETO@" + web->Url("/files").substr(std::strlen("http://"));
  ASSERT_TRUE(Run());
  EXPECT_EQ(ended, std::vector<int>{1});
  shown = Log() + "\n" + failure + RowTexts();
  EXPECT_NE(shown.find("address not valid (http:...)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("SEGRETO"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("utente"), std::string::npos) << shown;
}

TEST_F(UpdateRunTest, NothingNewerEndsWithoutWaitingAndWithoutRestart) {
  WriteFile(inst + "/a.dat", "a");
  Offer("A", "a.dat", "a", 2);
  Publish();
  ASSERT_TRUE(Run());
  EXPECT_EQ(Status("KAN"), "OK");
  EXPECT_TRUE(HasRow("KCN"));
  EXPECT_EQ(Log().find("Attesa"), std::string::npos);
  EXPECT_EQ(SavedServicePack(), "3");
  EXPECT_FALSE(fs::exists(inst + "/restarted"));
}

// The caller stays: after the last probe the run ends with nothing changed and nobody started.
void ExpectCallerKept(UpdateRunTest& t) {
  WriteFile(t.inst + "/a.dat", "old");
  t.Offer("A", "a.dat", "new", 3);
  t.Publish();
  t.options.probeTries = 3;
  ASSERT_TRUE(t.Run());
  std::string logText = t.Log();
  size_t probes = 0;
  for (size_t at = logText.find("Attesa"); at != std::string::npos; at = logText.find("Attesa", at + 1)) ++probes;
  EXPECT_EQ(probes, 3u);
  EXPECT_EQ(t.Status("KAN"), "Update cancel by client");
  EXPECT_TRUE(t.Red("KAN"));
  EXPECT_TRUE(t.HasRow("KAB"));
  EXPECT_EQ(ReadFile(t.inst + "/a.dat"), "old");
  EXPECT_FALSE(t.SavedServicePack());
  EXPECT_FALSE(fs::exists(t.inst + "/restarted"));
}

TEST_F(UpdateRunTest, CallerOwningItsBusNameIsWaitedFor) {
  NameOwner owner(CallerBusName("Caller"));
  ExpectCallerKept(*this);
}

TEST_F(UpdateRunTest, CallerProcessRunningWithoutItsBusNameIsWaitedFor) {
  settings.caller = "Sleeper.exe";
  fs::copy_file("/bin/sleep", inst + "/Sleeper");
  pid_t sleeper = Spawn({inst + "/Sleeper", "60"});
  ExpectCallerKept(*this);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

TEST(CallerWatch, AnEmptyCallerIsNeverWaitedFor) {
  EXPECT_FALSE(CallerRunning("/nonexistent", ""));
}

// Every refusal leaves the installation as it was, the installed service pack unrecorded, and
// the reason on its row.
struct Refusal {
  const char* name;
  std::function<void(UpdateRunTest&)> prepare;
  const char* row;
  const char* status;
  const char* because;  // in the log
  // The line for whoever started the program names the log's reason as well as the row's.
  bool toldAsLogged = false;
};

// The published list with one text replaced, its signature left as it was.
void RewriteList(UpdateRunTest& t, const std::string& from, const std::string& to) {
  std::string text = ReadFile(t.server + "/app.upd");
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  WriteFile(t.server + "/app.upd", text.replace(at, from.size(), to));
}

void OfferFirst(UpdateRunTest& t) { t.Offer("First", "first.dat", "new first", 3); }
// A download's time is the watchdog's window, which is made twice as long and content with a byte.
void PastItsTime(UpdateRunTest& t) {
  t.options.downloadLimitTicks = WatchdogTicks();
  t.options.watchdogTicks = 2 * WatchdogTicks();
  t.options.watchdogMinBytes = 1;
}
void OfferBad(UpdateRunTest& t, const std::string& content = "exact") { t.Offer("Bad", "bad.dat", content, 3); }
// dup.txt of two contents into two spellings of one folder, as a tool other than UpdPublish signs it.
void OfferOneFileTwice(UpdateRunTest& t, const std::string& first, const std::string& second) {
  OfferFirst(t);
  t.Offer("Dup1", "dup.txt", "first content", 3, first);
  t.Offer("Dup2", "dup.txt", "second content", 3, second);
  t.PublishWithAnyTool("codesign");
}

const Refusal REFUSALS[] = {
    {"Unsigned", [](UpdateRunTest& t) { OfferFirst(t); t.Publish(); fs::remove(t.server + "/app.upd.p7s"); },
     "KAN", "UPD file not authentic", "no signature"},
    {"Tampered", [](UpdateRunTest& t) {
       OfferFirst(t);
       t.Publish();
       t.list.DefaultFiles().Item("First")->Changes = "changed after signing";
       WriteFile(t.server + "/app.upd", t.list.UPDText());
     }, "KAN", "UPD file not authentic", "content verify error"},
    {"SignerWithoutCodeSigning", [](UpdateRunTest& t) { OfferFirst(t); t.PublishWithAnyTool("signer"); },
     "KAN", "UPD file not authentic", "signer may not sign code"},
    {"ExpiredSigner", [](UpdateRunTest& t) { OfferFirst(t); t.PublishWithAnyTool("codesign-expired"); },
     "KAN", "UPD file not authentic", "Verify error: certificate has expired"},
    {"SignerNotValidYet", [](UpdateRunTest& t) { OfferFirst(t); t.PublishWithAnyTool("codesign-future"); },
     "KAN", "UPD file not authentic", "Verify error: certificate is not yet valid"},
    // The publisher's own certificate as the anchor: still checked for its validity and usage.
    {"TrustedExpiredSigner", [](UpdateRunTest& t) {
       OfferFirst(t); t.Trust("codesign-expired"); t.PublishWithAnyTool("codesign-expired");
     }, "KAN", "UPD file not authentic", "Verify error: certificate has expired"},
    {"SignerKeyUsageWithoutDigitalSignature", [](UpdateRunTest& t) { OfferFirst(t); t.PublishWithAnyTool("codesign-encipher"); },
     "KAN", "UPD file not authentic", "signer's key usage lacks digitalSignature"},
    {"TrustedSignerWithoutCodeSigning", [](UpdateRunTest& t) {
       OfferFirst(t); t.Trust("signer"); t.PublishWithAnyTool("signer");
     }, "KAN", "UPD file not authentic", "signer may not sign code"},
    // A CA that only the signature carries is no anchor, however the chain would end there.
    {"CaCarriedByTheSignatureOnly", [](UpdateRunTest& t) {
       OfferFirst(t); t.Trust("codesign"); t.PublishWithAnyTool("codesign-sub", "codesign-ca");
     }, "KAN", "UPD file not authentic", "Verify error: unable to get local issuer certificate"},
    {"SelfSigned", [](UpdateRunTest& t) { OfferFirst(t); t.Publish("codesign-self"); },
     "KAN", "UPD file not authentic", "certificate verify error"},
    // Each floor is named for what it is: the installation's record, or the user's setting, which
    // every installation of the user shares.
    {"BelowTheInstalledPack", [](UpdateRunTest& t) {
       OfferFirst(t); RecordInstalledServicePack(t.inst, 4); t.settings.servicePack = 0; t.Publish();
     }, "KAN", "Service pack older than installed", "service pack 3 below 4"},
    // The floor is the record of the installation that the run would change, not the program's
    // own folder's.
    {"BelowThePackOfTheInstallationItsPathNames", [](UpdateRunTest& t) {
       OfferFirst(t);
       t.settings.path = t.dir / "other";
       fs::create_directories(t.settings.path);
       RecordInstalledServicePack(t.settings.path, 4);
       t.settings.servicePack = 0;
       t.Publish();
     }, "KAN", "Service pack older than installed", "service pack 3 below 4"},
    {"BelowTheUsersSettingAboveTheInstalledPack", [](UpdateRunTest& t) { OfferFirst(t); t.settings.servicePack = 4; t.Publish(); },
     "KAN", "Service pack older than the user's setting", "service pack 3 below the user's setting 4"},
    {"BelowTheUsersSettingInAnInstallationHoldingNoPack", [](UpdateRunTest& t) {
       OfferFirst(t); fs::remove(t.inst + "/" + INSTALLED_PACK_FILE); t.settings.servicePack = 4; t.Publish();
     }, "KAN", "Service pack older than the user's setting", "service pack 3 below the user's setting 4"},
    {"AnotherApplication", [](UpdateRunTest& t) { OfferFirst(t); t.list.ApplicationTitle = "Other"; t.Publish(); },
     "KAN", "UPD file incompatibility", "another application's list"},
    {"DestinationClimbingOut", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", "x", 3, "@APP@/../outside"); t.PublishWithAnyTool("codesign");
     }, "KAN", "UPD file incompatibility", "destination outside the installation"},
    {"DestinationElsewhere", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", "x", 3, "/tmp"); t.PublishWithAnyTool("codesign");
     }, "KAN", "UPD file incompatibility", "destination outside the installation"},
    // As an earlier publisher's tool signed it: the installation's folder named twice.
    {"DestinationNamingTheInstallationTwice", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", "x", 3, "@APP@@APP@"); t.PublishWithAnyTool("codesign");
     }, "KAN", "UPD file incompatibility", "destination names @APP@ or @SYS32@ other than once at its start: @APP@@APP@"},
    // The install refuses a folder that is a link, and so does the look at what is installed: the
    // same files there are not held.
    {"FolderMovedElsewhereAndLinkedBack", [](UpdateRunTest& t) {
       fs::create_directories(t.dir / "moved");
       WriteFile(t.dir / "moved/nuova.dat", "release two");
       fs::create_directory_symlink(t.dir / "moved", t.inst + "/nuova");
       t.Offer("Nuova", "nuova.dat", "release two", 2, "@APP@/nuova");
       t.Publish();
     }, "Nuova", "Unable to copy file", "nuova is a link", true},
    {"TargetIsAFifo", [](UpdateRunTest& t) {
       OfferFirst(t); ASSERT_EQ(mkfifo((t.inst + "/Pkcs11Eng.ini").c_str(), 0600), 0);
       t.Offer("Ini", "Pkcs11Eng.ini", "x", 3); t.Publish();
     }, "Ini", "Unable to copy file", "Pkcs11Eng.ini is a FIFO, not a file", true},
    // The installation's record of its pack goes with its files: one that cannot be written undoes them.
    {"InstalledPackRecordIsAFifo", [](UpdateRunTest& t) {
       OfferFirst(t); fs::remove(t.inst + "/" + INSTALLED_PACK_FILE);
       ASSERT_EQ(mkfifo((t.inst + "/" + INSTALLED_PACK_FILE).c_str(), 0600), 0);
       t.Publish();
     }, "KAB", "Service pack not recorded", "updpack.txt is a FIFO, not a file", true},
    {"FileChangedByOneByte", [](UpdateRunTest& t) {
       OfferFirst(t); OfferBad(t); t.Publish(); WriteFile(t.server + "/bad.dat", "exacT");
     }, "Bad", "File not authentic", "Digest or size differ"},
    {"FileLongerThanItsSize", [](UpdateRunTest& t) {
       OfferFirst(t); OfferBad(t); t.Publish(); WriteFile(t.server + "/bad.dat", "exact and more");
     }, "Bad", "Unable to download file", "Download failed: larger than allowed"},
    {"FileMissing404", [](UpdateRunTest& t) {
       OfferFirst(t); OfferBad(t, "longer than the answer to a missing file"); t.Publish(); fs::remove(t.server + "/bad.dat");
     }, "Bad", "Unable to download file", "error: 404", true},
    {"ServerErrorOnTheList500", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = web->Url("/status/500");
     }, "KDF", "Unable to download file", "error: 500"},
    {"ConnectionRefused", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = "http://127.0.0.1:1/x";
     }, "KCH", "connection refused", "Couldn't connect"},
    // A numeric address: there was no name to look up, and the server does not answer in time.
    // curl's own words depend on the moment it sees the time run out ("Connection timeout after
    // 300 ms", "… Timeout was reached"): they share "imeout".
    {"ConnectionTimedOut", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = unanswering->Url("/x"); t.options.limits.connectTimeoutMs = 300;
     }, "KCH", "Host did not answer in time", "imeout"},
    // The server was found: what failed is named.
    {"UntrustedTls", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = secureWeb->Url("/files");
     }, "KCH", "Server certificate not trusted", "SSL certificate problem"},
    {"RedirectFromHttpsToHttp", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish();
       t.options.limits.caFile = SharedTestPki().CertPem("ca");
       t.settings.location = secureWeb->Url("/redirect/302?to=" + web->Url("/files/app.upd") + "&x=");
     }, "KCH", "Redirect not allowed", "Protocol \"http\" not supported"},
    {"RedirectToALocalFile", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = web->Url("/redirect/302?to=file://" + t.server + "/app.upd&x=");
     }, "KCH", "Redirect not allowed", "Protocol \"file\" not supported"},
    {"FileRedirectedToALocalFile", [](UpdateRunTest& t) {
       OfferFirst(t);
       t.Offer("Bad", "bad.dat", "x", 3, "@APP@", web->Url("/redirect/302?to=file://" + t.server + "/bad.dat"));
       t.Publish();
     }, "Bad", "Redirect not allowed", "Protocol \"file\" not supported"},
    // A file whose key holds "KDF" is no list: the host was found.
    {"FileKeyHoldingKdfUnreachable", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("KDFile", "kdf.dat", "x", 3, "@APP@", "http://127.0.0.1:1/x"); t.Publish();
     }, "KDFile", "Error copying file ", "Couldn't connect"},
    // A local source that is no regular file is refused at once, not left to the watchdog.
    {"FifoSource", [](UpdateRunTest& t) {
       OfferFirst(t);
       ASSERT_EQ(mkfifo((t.server + "/fifo").c_str(), 0600), 0);
       t.Offer("Bad", "bad.dat", "x", 3, "@APP@", t.server + "/fifo");
       t.Publish();
     }, "Bad", "Error copying file ", "as a file"},
    // However its folder is spelt, one file of the installation is installed by one record.
    {"OneFileInstalledByTwoRecords", [](UpdateRunTest& t) { OfferOneFileTwice(t, "@APP@", "@APP@/"); },
     "KAN", "UPD file incompatibility", "records Dup1 and Dup2 install one file: dup.txt in @APP@ and in @APP@/"},
    {"OneFileInstalledByTwoRecordsThroughDotSteps",
     [](UpdateRunTest& t) { OfferOneFileTwice(t, "@APP@//sub/", "@SYS32@\\.\\sub"); },
     "KAN", "UPD file incompatibility", "records Dup1 and Dup2 install one file"},
    {"ReleaseAboveTheServicePack", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", "x", 4); t.PublishWithAnyTool("codesign");
     },
     "KAN", "UPD file incompatibility", "release 4 of Bad above service pack 3"},
    {"NameInLatin1", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "caff\xe8.dat", "x", 3); t.PublishWithAnyTool("codesign");
     },
     "KAN", "UPD file incompatibility", "name not usable"},
    {"ListOf100MB", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); fs::resize_file(t.server + "/app.upd", 100 << 20);
       t.options.watchdogTicks = 1000;
     }, "KDF", "Unable to download file", "larger than allowed"},
    {"ListWithoutLineEnds", [](UpdateRunTest& t) {
       OfferFirst(t);
       t.Publish();
       std::string text = ReadFile(t.server + "/app.upd");
       std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
       WriteFile(t.server + "/app.upd", text);
     }, "KAN", "UPD file not authentic", "Analysis aborted"},
    // Lists the reader refuses are named for what they are, whatever their signature.
    {"ListWithNulBytes", [](UpdateRunTest& t) {
       OfferFirst(t);
       t.Publish();
       RewriteList(t, "Lumadex", std::string("L\0madex", 7));
     }, "KAN", "UPD file incompatibility", "list refused: line 2: control character"},
    {"FileNamedDotDot", [](UpdateRunTest& t) { OfferFirst(t); t.Publish(); RewriteList(t, "\r\nfirst.dat\r\n", "\r\n..\r\n"); },
     "KAN", "UPD file incompatibility", "list refused: line 18: file name not usable: .."},
    {"FileNamedSlash", [](UpdateRunTest& t) { OfferFirst(t); t.Publish(); RewriteList(t, "\r\nfirst.dat\r\n", "\r\n/\r\n"); },
     "KAN", "UPD file incompatibility", "list refused: line 18: file name not usable: /"},
    {"ExtensionClimbingOut", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); RewriteList(t, "\r\nzip\r\n", "\r\n../../bin/x\r\n");
     }, "KAN", "UPD file incompatibility", "list refused: line 11: extension not usable: ../../bin/x"},
    // The watchdog's window is longer than the pause between curl's calls while the transfer
    // waits: those calls bring no bytes and are no progress.
    {"StalledFile", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", std::string(2000, 'x'), 3, "@APP@", web->Url("/stall/1000")); t.Publish();
     }, "Bad", "Download too slow", "Download stalled"},
    // A byte now and then is not enough progress: a trickle ends as a silence does, the list's on
    // the row of the server it comes from.
    {"TricklingFile", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", std::string(2000, 'x'), 3, "@APP@", web->Url("/trickle/200/2000"));
       t.Publish();
     }, "Bad", "Download too slow", "Download stalled"},
    {"TricklingList", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = web->Url("/trickle/200/2000");
     }, "KCH", "Download too slow", "Download stalled"},
    // However steadily its bytes come, a download has its time: a list or a file still arriving
    // then is given up, the list's on the server's row. The watchdog's window is longer here.
    {"ListPastItsTime", [](UpdateRunTest& t) {
       OfferFirst(t); t.Publish(); t.settings.location = web->Url("/trickle/10/1000000");
       PastItsTime(t);
     }, "KCH", "Download took too long", "Download given up: not done after"},
    {"FilePastItsTime", [](UpdateRunTest& t) {
       OfferFirst(t); t.Offer("Bad", "bad.dat", std::string(100000, 'x'), 3, "@APP@", web->Url("/trickle/10/100000"));
       t.Publish();
       PastItsTime(t);
     }, "Bad", "Download took too long", "Download given up: not done after"},
};

class RefusalTest : public UpdateRunTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, InstallsNothing) {
  WriteFile(inst + "/first.dat", "old first");
  GetParam().prepare(*this);
  ASSERT_TRUE(Run());
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_EQ(Status(GetParam().row), GetParam().status);
  EXPECT_TRUE(Red(GetParam().row));
  EXPECT_NE(Log().find(GetParam().because), std::string::npos) << Log();
  EXPECT_EQ(failure.rfind("aggiornamento non eseguito: ", 0), 0u) << failure;
  if (GetParam().toldAsLogged) {
    EXPECT_NE(failure.find(std::string(": ") + GetParam().status + ": "), std::string::npos) << failure;
    EXPECT_NE(failure.find(GetParam().because), std::string::npos) << failure;
  }
  // The host answered unless the refusal is the host's own.
  if (std::string(GetParam().row) != "KCH") {
    EXPECT_EQ(Status("KCH"), "OK");
  }
  EXPECT_TRUE(HasRow("KAB"));
  EXPECT_EQ(ReadFile(inst + "/first.dat"), "old first");
  EXPECT_FALSE(fs::exists(inst + "/bad.dat"));
  EXPECT_FALSE(fs::exists(inst + "/dup.txt"));
  EXPECT_FALSE(fs::exists(dir / "outside"));
  EXPECT_FALSE(SavedServicePack());
  EXPECT_FALSE(fs::exists(inst + "/" + JOURNAL_FILE));
}

INSTANTIATE_TEST_SUITE_P(Update, RefusalTest, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Libreria.so beside the program: a server's old copy unregisters itself before the new one
// registers; a server that was not installed yet has nothing to unregister. Any other library is
// installed as a file and never run.
std::string RegisteringServer(const std::string& inst, const std::string& mark, int exitCode = 0) {
  return "#!/bin/sh\necho " + mark + " \"$@\" >> \"" + inst + "/registrations\"\nexit " + std::to_string(exitCode) + "\n";
}

TEST_F(UpdateRunTest, LibrariesRegisterThroughLibreria) {
  fs::copy_file(LUMADEX_STAGE_DIR "/Libreria.so", inst + "/Libreria.so");
  WriteFile(inst + "/Batchor", RegisteringServer(inst, "old"));
  fs::permissions(inst + "/Batchor", fs::perms::owner_all);
  Offer("Server", "Batchor", RegisteringServer(inst, "new"), 3).FileType = 7;
  Offer("Viewer", "Vedrix", RegisteringServer(inst, "viewer"), 3).FileType = 8;
  Offer("Other", "Other", RegisteringServer(inst, "other"), 3).FileType = 8;
  Offer("Toolkit", "QVKDLToolkit.so", "module", 3, "@APP@/python").FileType = 8;
  Publish();
  setenv("PYTHONUSERBASE", (dir / "pyuser").c_str(), 1);
  ASSERT_TRUE(Run());
  unsetenv("PYTHONUSERBASE");
  for (const char* key : {"Server", "Viewer", "Other", "Toolkit"}) {
    EXPECT_EQ(Status(key), "File Updated") << key;
    EXPECT_FALSE(Red(key)) << key;
  }
  EXPECT_EQ(ReadFile(inst + "/registrations"), "old /UnregServerPerUser\nnew /RegServerPerUser\nviewer /RegServer\n");
  EXPECT_EQ(ReadFile(inst + "/Other"), RegisteringServer(inst, "other"));
  std::vector<std::string> pth;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "pyuser"))
    if (entry.path().filename() == "lumadex.pth") pth.push_back(ReadFile(entry.path()));
  EXPECT_EQ(pth, std::vector<std::string>{inst + "/python\n"});
  EXPECT_EQ(SavedServicePack(), "3");
  EXPECT_TRUE(HasRow("KCU"));
}

// A server that fails to register undoes the whole run, and the window's last row says so.
TEST_F(UpdateRunTest, UndoneRunEndsWithTheAbortRowNotTheCompletion) {
  fs::copy_file(LUMADEX_STAGE_DIR "/Libreria.so", inst + "/Libreria.so");
  WriteFile(inst + "/first.dat", "old first");
  Offer("First", "first.dat", "new first", 3);
  Offer("Server", "Batchor", RegisteringServer(inst, "new", 1), 3).FileType = 7;
  Publish();
  ASSERT_TRUE(Run());
  EXPECT_EQ(Status("Server"), "File Updated");
  EXPECT_TRUE(Red("Server"));
  EXPECT_FALSE(HasRow("KCU"));
  EXPECT_FALSE(HasRow("KCN"));
  EXPECT_EQ(Status("KAB"), "Installed files restored");
  EXPECT_EQ(ReadFile(inst + "/first.dat"), "old first");
  EXPECT_FALSE(fs::exists(inst + "/Batchor"));
  EXPECT_FALSE(SavedServicePack());
  EXPECT_EQ(Log().find("Operation Complete with Updates"), std::string::npos);
}

// A link inside the installation on the way to a destination: nothing is made or written where
// it leads, and the run is undone.
TEST_F(UpdateRunTest, LinkOnTheWayToADestinationLeavesNothingOutside) {
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", inst + "/linked");
  WriteFile(inst + "/first.dat", "old first");
  Offer("First", "first.dat", "new first", 3);
  Offer("Bad", "bad.dat", "x", 3, "@APP@/linked/sub/deeper");
  Publish();
  ASSERT_TRUE(Run());
  EXPECT_EQ(Status("Bad"), "Unable to copy file");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(ReadFile(inst + "/first.dat"), "old first");
  EXPECT_NE(Log().find(inst + "/linked is a link"), std::string::npos);
  EXPECT_FALSE(SavedServicePack());
}

// The installed service pack is the installation's own record: a fresh settings key named by the
// server's answer does not let an older signed list in.
TEST_F(UpdateRunTest, ReplayUnderAFreshSettingsKeyIsRefused) {
  Offer("A", "a.dat", "release three", 3);
  Publish();
  ASSERT_TRUE(Run());
  ASSERT_EQ(ReadFile(inst + "/a.dat"), "release three");
  OnGui([this] { delete window.data(); road.reset(); });
  ended.clear();

  list = updMaincls();
  list.ApplicationName = list.ApplicationTitle = "Lumadex";
  list.CurrentServicePack = 2;
  list.UPDFileName = "app.upd";
  list.ZipExtension = "zip";
  Offer("A", "a.dat", "release two", 2);
  Publish();
  settings.regPath = "Vantorel Software\\Elsewhere";
  settings.servicePack = 0;
  ASSERT_TRUE(Run());
  EXPECT_EQ(Status("KAN"), "Service pack older than installed");
  EXPECT_NE(Log().find("service pack 2 below 3"), std::string::npos);
  EXPECT_EQ(ReadFile(inst + "/a.dat"), "release three");
  EXPECT_FALSE(GetSetting(settings.regPath, CLIENT_SECTION, SERVICE_PACK_KEY));
}

// Started for another installation than the one it lies in, the program installs there and keeps
// the record of the pack there: the record beside it, of another pack, is left as it is and
// decides nothing.
TEST_F(UpdateRunTest, TheRecordOfThePackIsKeptInTheInstallationTheRunChanged) {
  const std::string other = dir / "other";
  fs::create_directories(other);
  RecordInstalledServicePack(inst, 4);
  settings.path = other;
  settings.caller.clear();
  settings.servicePack = 0;
  Offer("First", "first.dat", "new first", 3);
  Publish();
  ASSERT_TRUE(Run());
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(ReadFile(other + "/first.dat"), "new first");
  EXPECT_EQ(ReadFile(other + "/" + INSTALLED_PACK_FILE), "3\r\nheld\r\n");
  EXPECT_EQ(ReadFile(inst + "/" + INSTALLED_PACK_FILE), "4\r\nheld\r\n");
  EXPECT_FALSE(fs::exists(inst + "/first.dat"));
}

// What an installation fetches is what it lacks, whatever the user's settings key says: another
// installation of the user, or this one before it was removed, may have raised it. Nor is any
// record taken for the files: "Without Updates" only where the installation holds every file of
// the list as the list describes it, and then its record names the list's pack.
// Earlier: the number alone, as the earlier program wrote it.
enum class Record { None, Own, Earlier };

struct Holding {
  const char* name;
  Record record;     // the installation's record before the run
  int16_t recorded;  // the pack it names
  int16_t setting;   // the pack the user's settings key names
  const char* three;  // three.dat before the run, changed in pack 3
  const char* two;    // two.dat, changed in pack 2; null: not there
  int updated;        // files the run installs
  mode_t threeMode = 0644;  // of three.dat before the run
  mode_t threeModeAfter = 0644;
};

const Holding HOLDINGS[] = {
    {"AnotherInstallationOfTheUserInstalledIt", Record::Own, 2, 3, "old", "release two", 1},
    {"RemovedAndInstalledAgain", Record::None, 0, 3, "old", "old", 2},
    {"EarlierProgramClaimedFilesItNeverFetched", Record::Earlier, 3, 3, "old", "release two", 1},
    {"EarlierProgramsRecordOfFilesItHolds", Record::Earlier, 3, 3, "release three", "release two", 0},
    {"FreshSettingsKeyOverTheOwnRecord", Record::Own, 3, 0, "release three", "release two", 0},
    // After the run that recorded the pack: a repair install puts the old file back and leaves
    // the record, a person edits a file (keeping its size) or deletes one.
    {"OwnRecordOverAFilePutBack", Record::Own, 3, 3, "old", "release two", 1},
    {"OwnRecordOverAFileEditedByHand", Record::Own, 3, 3, "release three", "Release two", 1},
    {"OwnRecordOverAFileDeleted", Record::Own, 3, 3, "release three", nullptr, 1},
    // Set to 000 (by hand, by a tool), the file is of no use to the installation's programs,
    // whoever runs the check: it is put back with at least a new file's mode, with its executable
    // bits.
    {"OwnRecordOverAFileItsOwnerCannotRead", Record::Own, 3, 3, "release three", "release two", 1, 0000, 0644},
    {"OwnRecordOverAnExecutableItsOwnerCannotRead", Record::Own, 3, 3, "release three", "release two", 1, 0111, 0755},
};

class HoldingTest : public UpdateRunTest, public ::testing::WithParamInterface<Holding> {};

TEST_P(HoldingTest, FetchesWhatTheInstallationLacks) {
  const Holding& row = GetParam();
  fs::remove(inst + "/" + INSTALLED_PACK_FILE);
  if (row.record == Record::Own) RecordInstalledServicePack(inst, row.recorded);
  if (row.record == Record::Earlier) WriteFile(inst + "/" + INSTALLED_PACK_FILE, std::to_string(row.recorded) + "\r\n");
  settings.servicePack = row.setting;
  WriteFile(inst + "/three.dat", row.three);
  ASSERT_EQ(chmod((inst + "/three.dat").c_str(), row.threeMode), 0);
  if (row.two) WriteFile(inst + "/two.dat", row.two);
  Offer("Three", "three.dat", "release three", 3);
  Offer("Two", "two.dat", "release two", 2);
  Publish();
  ASSERT_TRUE(Run());
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(ReadFile(inst + "/three.dat"), "release three");
  EXPECT_EQ(ReadFile(inst + "/two.dat"), "release two");
  if (row.updated > 0) {
    EXPECT_EQ(Status("KCU"), std::to_string(row.updated) + " files updated");
  } else {
    EXPECT_TRUE(HasRow("KCN"));
    EXPECT_EQ(Log().find("Attesa"), std::string::npos);
  }
  EXPECT_EQ(SavedServicePack(), "3");
  EXPECT_EQ(ReadFile(inst + "/" + INSTALLED_PACK_FILE), "3\r\nheld\r\n");
  struct stat three {};
  ASSERT_EQ(stat((inst + "/three.dat").c_str(), &three), 0);
  EXPECT_EQ(three.st_mode & 0777, row.threeModeAfter) << std::oct << three.st_mode;
}

INSTANTIATE_TEST_SUITE_P(Update, HoldingTest, ::testing::ValuesIn(HOLDINGS),
                         [](const ::testing::TestParamInfo<Holding>& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, ClosingTheWindowInTheMiddleUndoesTheRun) {
  WriteFile(inst + "/first.dat", "old first");
  Offer("First", "first.dat", "new first", 3);
  Offer("Bad", "bad.dat", std::string(2000, 'x'), 3, "@APP@", web->Url("/stall/1000"));
  Publish();
  options.watchdogTicks = 1000;
  std::thread closer([this] {
    WaitUntil([this] {
      bool backedUp = false;
      for (const auto& entry : fs::directory_iterator(inst))
        backedUp |= entry.path().filename().string().rfind(".updold-", 0) == 0;
      return backedUp && Status("Bad") == "...downloading...";
    });
    OnGui([this] { window->close(); });
  });
  EXPECT_TRUE(Run());
  closer.join();
  // A run stopped by its person installed nothing: the program ends as for any run that failed.
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_NE(Log().find("Update stopped: the window was closed\r\nOperation Aborted\r\nOperation Aborted\tWindow closed"),
            std::string::npos) << Log();
  EXPECT_EQ(ReadFile(inst + "/" + STATUS_FILE), "END \r\n");
  EXPECT_EQ(ReadFile(inst + "/first.dat"), "old first");
  EXPECT_FALSE(fs::exists(inst + "/" + JOURNAL_FILE));
  EXPECT_TRUE(road->StageFolder().empty());
  EXPECT_FALSE(fs::exists(inst + "/restarted"));
}

// "Cancel Update" while the list is on its way: the host's row ends as well.
TEST_F(UpdateRunTest, CancelWhileTheListArrivesEndsEveryStepRow) {
  settings.location = web->Url("/stall/1000?x=");
  options.watchdogTicks = 1000;
  std::thread canceller([this] {
    WaitUntil([this] {
      bool shown = false;
      OnGui([&] { shown = !window.isNull(); });
      return shown && Status("KDF") == "...downloading...";
    });
    OnGui([this] { window->CancelButton()->click(); });
  });
  bool done = Run();
  canceller.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(Status("KCH"), "Aborted");
  EXPECT_TRUE(Red("KCH"));
  EXPECT_EQ(Status("KDF"), "Aborted");
  EXPECT_TRUE(HasRow("KAB"));
}

// The whole process as the unprivileged user nobody while it lives, when the test runs as root:
// for root every folder is writable. Root's saved user id brings it back.
class AsNobody {
 public:
  static constexpr uid_t NOBODY = 65534;
  AsNobody() {
    if (geteuid() != 0) return;
    groups_.resize(static_cast<size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(groups_.size()), groups_.data());
    active_ = setgroups(0, nullptr) == 0 && setresgid(NOBODY, NOBODY, 0) == 0 && setresuid(NOBODY, NOBODY, 0) == 0;
  }
  ~AsNobody() {
    if (geteuid() != 0 && getuid() == NOBODY) {
      (void)setresuid(0, 0, 0);
      (void)setresgid(0, 0, 0);
      (void)setgroups(groups_.size(), groups_.data());
    }
  }
  bool Active() const { return active_ || geteuid() != 0; }

 private:
  std::vector<gid_t> groups_;
  bool active_ = false;
};

TEST_F(UpdateRunTest, InstallationNotWritableIsRefusedAtStart) {
  std::string program = dir / "program";
  fs::create_directories(program);
  WriteFile(program + "/a.dat", "old");
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The program's own folder stays the user's: its log and status file are written.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(inst.c_str(), AsNobody::NOBODY, AsNobody::NOBODY), 0);
  }
  settings.path = program;
  Offer("A", "a.dat", "new", 3);
  Publish();
  web->Clear();
  {
    AsNobody user;
    ASSERT_TRUE(user.Active());
    ASSERT_TRUE(Run());
  }
  ASSERT_EQ(geteuid(), getuid());
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(Status("KDF"), "Installation not writable");
  EXPECT_EQ(Status("KCH"), "Aborted");
  EXPECT_NE(Log().find("Installation not writable by this user: " + program), std::string::npos);
  EXPECT_TRUE(web->Requests().empty());
  EXPECT_EQ(ReadFile(program + "/a.dat"), "old");
}

TEST_F(UpdateRunTest, JournalLeftByAnInterruptedRunIsUndoneFirst) {
  // The interrupted run replaced a.dat and added b.dat and p.dat; a person's file took p.dat's
  // name since, and stays.
  WriteFile(inst + "/a.dat", "before");
  WriteFile(dir / "half-installed", "half-installed");
  {
    InstallJournal interrupted(inst + "/" + JOURNAL_FILE);
    std::string error;
    for (const char* name : {"a.dat", "b.dat", "p.dat"})
      ASSERT_TRUE(interrupted.Replace(dir / "half-installed", inst + "/" + name, &error)) << error;
  }
  WriteFile(dir / "person", "a person's file");
  fs::rename(dir / "person", inst + "/p.dat");
  // What the dead run had staged and downloaded goes as well; files of other names stay.
  fs::create_directories(inst + "/.updstage-Ab12Cd");
  WriteFile(inst + "/.updstage-Ab12Cd/B.zip", "staged");
  WriteFile(inst + "/.download-Xy34Zw", "half a download");
  WriteFile(inst + "/UPD_20260101120000.upd", "list");
  WriteFile(inst + "/UPD_20260101120000.upd.p7s", "signature");
  WriteFile(inst + "/UPD_notes.upd", "kept");
  WriteFile(inst + "/.download-appunti", "kept");
  Offer("C", "c.dat", "c", 2);
  Publish();
  ASSERT_TRUE(Run());
  EXPECT_EQ(ReadFile(inst + "/a.dat"), "before");
  EXPECT_FALSE(fs::exists(inst + "/b.dat"));
  EXPECT_EQ(ReadFile(inst + "/p.dat"), "a person's file");
  EXPECT_NE(Log().find("Restored the files of an interrupted update"), std::string::npos);
  EXPECT_NE(Log().find("Left " + inst + "/p.dat as it is: not the file the update installed"), std::string::npos);
  EXPECT_FALSE(fs::exists(inst + "/" + JOURNAL_FILE));
  for (const char* gone : {"/.updstage-Ab12Cd", "/.download-Xy34Zw", "/UPD_20260101120000.upd", "/UPD_20260101120000.upd.p7s"})
    EXPECT_FALSE(fs::exists(inst + gone)) << gone;
  EXPECT_EQ(ReadFile(inst + "/UPD_notes.upd"), "kept");
  EXPECT_EQ(ReadFile(inst + "/.download-appunti"), "kept");
}

TEST_F(UpdateRunTest, MirrorRebuildsItsListAndItsClientsVerifyIt) {
  Offer("Zero", "zero.dat", "release zero", 0);
  Offer("Three", "three.dat", "release three", 3);
  Offer("Five", "five.dat", "release five", 5, "@APP@/sub");
  list.CurrentServicePack = 5;
  Publish();
  OpenMirror(0);
  ASSERT_TRUE(CheckMirror());
  EXPECT_EQ(Status("KCU"), "3 files updated");
  EXPECT_EQ(ReadFile(mirror + "/files/Five.zip"), "release five");
  EXPECT_EQ(ReadFile(mirror + "/files/Zero.zip"), "release zero");
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "Lumadex"), "5");
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "LocalLocation"), mirror + "/app.upd");
  // Installed nowhere: the mirror keeps copies only.
  EXPECT_FALSE(fs::exists(mirror + "/five.dat"));
  // The next check starts with no staged file of the last one.
  std::string staged = road->StageFolder();
  ASSERT_FALSE(staged.empty());
  ASSERT_TRUE(CheckMirror());
  EXPECT_FALSE(fs::exists(staged));

  // A client of the mirror verifies the rebuilt list with the server's signature.
  ClientOfTheMirror();
  ASSERT_TRUE(Run());
  EXPECT_EQ(Status("KCU"), "2 files updated");
  EXPECT_EQ(ReadFile(inst + "/sub/five.dat"), "release five");
  EXPECT_EQ(SavedServicePack(), "5");
}

TEST_F(UpdateRunTest, MirrorWithTheServersServicePackFetchesNothing) {
  Offer("Five", "five.dat", "release five", 5);
  list.CurrentServicePack = 5;
  Publish();
  OpenMirror(5);
  // Without a local list: the server's list and signature are copied for the clients.
  ASSERT_TRUE(CheckMirror());
  EXPECT_TRUE(HasRow("KCN"));
  EXPECT_EQ(ReadFile(mirror + "/app.upd"), ReadFile(server + "/app.upd"));
  EXPECT_EQ(ReadFile(mirror + "/app.upd.p7s"), ReadFile(server + "/app.upd.p7s"));
  EXPECT_FALSE(fs::exists(mirror + "/files"));
  // With one: nothing copied, nothing written.
  WriteFile(mirror + "/local.upd", "kept");
  settings.localLocation = mirror + "/local.upd";
  fs::remove(mirror + "/app.upd");
  ASSERT_TRUE(CheckMirror());
  EXPECT_TRUE(HasRow("KCN"));
  EXPECT_FALSE(fs::exists(mirror + "/app.upd"));
  EXPECT_EQ(ReadFile(mirror + "/local.upd"), "kept");
}

// Two mirrors of one user share its settings: the second takes nothing of the list the first
// keeps for its own, leaves the first its setting, and serves its clients the server's list.
TEST_F(UpdateRunTest, SecondMirrorOfTheUserServesItsClients) {
  Offer("Five", "five.dat", "release five", 5);
  list.CurrentServicePack = 5;
  Publish();
  OpenMirror(0);
  ASSERT_TRUE(CheckMirror());
  std::string firstList = mirror + "/app.upd", firstText = ReadFile(firstList);
  ASSERT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "LocalLocation"), firstList);
  OnGui([this] { delete window.data(); road.reset(); });

  // What the second one's start reads: the pack and the list the first one saved.
  mirror = dir / "second";
  OpenMirror(5);
  ASSERT_EQ(settings.localLocation, firstList);
  ASSERT_TRUE(CheckMirror());
  EXPECT_TRUE(HasRow("KCN"));
  EXPECT_EQ(ReadFile(mirror + "/app.upd"), ReadFile(server + "/app.upd"));
  EXPECT_EQ(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "LocalLocation"), firstList);
  EXPECT_EQ(ReadFile(firstList), firstText);

  ClientOfTheMirror();
  ASSERT_TRUE(Run());
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(ReadFile(inst + "/five.dat"), "release five");
}

// A mirror whose folder is the program's own: a copy named like one of the program's files is
// refused, the file kept.
TEST_F(UpdateRunTest, MirrorCopyNamedLikeTheProgramsOwnLibraryIsRefused) {
  Offer("libVtrSecurityWrapper", "wrapper.dat", "not the library", 3);
  list.ZipExtension = "so";
  Publish();
  OpenMirror(0);
  WriteFile(mirror + "/libVtrSecurityWrapper.so", "the program's library");
  OnGui([this] { settings.serverFolder = mirror; });
  ASSERT_TRUE(CheckMirror());
  EXPECT_EQ(Status("KAN"), "UPD file incompatibility");
  EXPECT_NE(Log().find("would replace a file of the program"), std::string::npos);
  EXPECT_EQ(ReadFile(mirror + "/libVtrSecurityWrapper.so"), "the program's library");
  EXPECT_FALSE(GetSetting(SETTINGS_APPLICATION, SERVER_SECTION, "Lumadex"));
}

TEST(UpdateSignature, CanonicalFormIgnoresWhereTheListAndItsFilesLie) {
  updMaincls list;
  list.ApplicationTitle = "Lumadex";
  list.UPDFilePath = "/srv/a";
  list.UPDLocation = "https://a.example";
  updFilecls* record = list.DefaultFiles().Add("K", "k.dat");
  record->PositionLocal = "https://a.example/k";
  updMaincls moved = list;
  moved.UPDFilePath = "/mirror";
  moved.UPDLocation = "/mirror";
  moved.DefaultFiles().Item("K")->PositionLocal = "/mirror/files/K.zip";
  EXPECT_EQ(CanonicalListText(list), CanonicalListText(moved));
  moved.DefaultFiles().Item("K")->PositionFinal = "@APP@/elsewhere";
  EXPECT_NE(CanonicalListText(list), CanonicalListText(moved));
}

// Every file of the installation that the program reads is the name itself, opened without
// waiting: a FIFO put there (also between a look at the name and its opening) holds nothing up,
// and a link there is not followed to what it names, which here is a sound file of that name.
TEST(InstallationFiles, AreReadWithoutWaitingForAFifoOrFollowingALink) {
  const auto& pki = SharedTestPki();
  TempDir publisher;
  updMaincls signedList;
  signedList.ApplicationName = signedList.ApplicationTitle = "Lumadex";
  signedList.CurrentServicePack = 3;
  signedList.UPDFileName = "app.upd";
  signedList.ZipExtension = "zip";
  updFilecls* record = signedList.DefaultFiles().Add("A", "a.dat");
  record->FileType = 1;
  record->LastRelease = 2;
  record->PositionFinal = "@APP@";
  record->Sha256 = Digest("release two");
  record->Size = 11;
  platform::WriteFileAtomically(publisher / "app.upd", signedList.UPDText());
  std::string error;
  ASSERT_TRUE(PublishList(publisher / "app.upd", pki.CertPem("codesign"), pki.KeyPem("codesign"), &error)) << error;
  const std::string signature = ReadFile(publisher / "app.upd.p7s");

  struct Row {
    const char* name;                                   // in the installation's folder
    std::function<std::string()> sound;                 // what the file a link names holds
    std::function<std::string(const std::string&)> read;  // what the program makes of the folder
    std::string expected;
  };
  const Row rows[] = {
      {INSTALLED_PACK_FILE, [] { return std::string("5\r\nheld\r\n"); },
       [](const std::string& folder) { return std::to_string(InstalledServicePack(folder)); }, "0"},
      {TRUST_FILE, [&] { return ReadFile(pki.CertPem("ca")); },
       [&](const std::string& folder) {
         std::string why;
         return VerifyListSignature(signedList, signature, folder + "/" + TRUST_FILE, &why) ? "trusted" : why;
       },
       "no trust anchors in "},
      // An installed file the list describes: fetched, since the name does not hold it.
      {"a.dat", [] { return std::string("release two"); },
       [&](const std::string& folder) {
         std::string keys;
         for (const std::string& key : FilesToFetch(signedList, 3, folder)) keys += key;
         return keys;
       },
       "A"},
      // A journal whose entry would put back a.dat's backup.
      {JOURNAL_FILE, [] { return std::string(); },
       [](const std::string& folder) {
         InstallJournal(folder + "/" + JOURNAL_FILE).RecoverAtStart();
         const bool kept = fs::exists(fs::symlink_status(folder + "/" + JOURNAL_FILE));
         return ReadFile(folder + "/a.dat") + (kept ? " kept" : "");
       },
       "installed kept"},
      {"app.upd", [&] { return ReadFile(publisher / "app.upd"); },
       [](const std::string& folder) {
         updMaincls list;
         std::string why;
         return list.ReadUPDFile(folder + "/app.upd", &why) ? "read" : why;
       },
       "no readable file"},
  };
  for (const Row& row : rows) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (fifo ? " as a FIFO" : " as a link"));
      TempDir dir;
      const std::string folder = dir / "inst";
      fs::create_directories(folder);
      fs::create_directories(dir / "elsewhere");
      WriteFile(folder + "/a.dat", "installed");
      WriteFile(folder + "/a.dat.updold", "backup");
      std::string sound = row.sound();
      if (std::string(row.name) == JOURNAL_FILE) sound = folder + "/a.dat\t" + folder + "/a.dat.updold\n";
      const std::string path = folder + "/" + row.name;
      fs::remove(path);
      if (fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else {
        const std::string elsewhere = dir / "elsewhere" + "/" + row.name;
        WriteFile(elsewhere, sound);
        fs::create_symlink(elsewhere, path);
      }
      auto answer = std::async(std::launch::async, [&] { return row.read(folder); });
      const auto waited = answer.wait_for(lumadex::testsupport::Scaled(std::chrono::seconds(20)));
      const bool answered = waited == std::future_status::ready;
      if (!answered) {
        // A reader held in the FIFO's opening is let go, so that the test ends.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
      }
      EXPECT_TRUE(answered);
      EXPECT_EQ(answer.get().substr(0, row.expected.size()), row.expected);
    }
  }
}

TEST(InstallTarget, StaysInsideTheInstallation) {
  struct Row {
    const char* positionFinal;
    std::optional<std::string> folder;
  };
  for (const Row& row : std::vector<Row>{{"@APP@", "/opt/l"},
                                         {"@APP@\\sub\\x", "/opt/l/sub/x"},
                                         {"@SYS32@", "/opt/l"},
                                         // A placeholder names the installation once, at the start.
                                         {"@APP@@APP@", std::nullopt},
                                         {"@APP@/x/@SYS32@", std::nullopt},
                                         {"/opt/l/@APP@", std::nullopt},
                                         {"@APP@/../l2", std::nullopt},
                                         {"@APP@/a/../../etc", std::nullopt},
                                         {"/opt/l/x", "/opt/l/x"},
                                         {"/opt/lx", std::nullopt},
                                         {"relative", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(InstallFolder(row.positionFinal, "/opt/l"), row.folder) << row.positionFinal;
  }
}

}  // namespace
