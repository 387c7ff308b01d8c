// The signing service out of process: started by a private session bus, called as the desktop
// programs call it, with a PKCS#12 key and no display.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>

#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"
#include "platform/KnownFolders.h"
#include "service/BusFailure.h"
#include "service/ProgramEnvironment.h"
#include "service/ServiceNames.h"
#include "service/tests/EventRecorder.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/HeldWriter.h"
#include "testing/NamedFilesFolder.h"
#include "testing/ReadPause.h"
#include "testing/SanitizedBuild.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/p11/SoftHsmTokens.h"
#include "testing/p11/VirtualReaders.h"
#include "testing/peers/BusRelay.h"
#include "testing/peers/PeerProcess.h"
#include "testing/peers/TsaPeer.h"

namespace servicetest {
namespace {

namespace fs = std::filesystem;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::SoftHsmTokens;
using lumadex::testsupport::TestPki;
using lumadex::testsupport::VirtualReaders;
using lumadex::testsupport::WaitForExit;
using lumadex::testsupport::WriteFile;
using Proxy = ComVantorelLumadexIQVWrapperComInterface;

const char* const CONTENT = "Contenuto firmato dal servizio.\n";
const char* const TOKEN_PIN = "Pin-Servizio-1357";

// Opened and verified; without a certificate-verification engine the library adds its warning.
bool Opened(int code) { return code == 0 || code == 20127; }

template <typename Reply>
Reply Wait(Reply reply) {
  reply.waitForFinished();
  EXPECT_FALSE(reply.isError()) << reply.error().name().toStdString() << " " << reply.error().message().toStdString();
  return reply;
}

class ServiceBusTest : public ::testing::Test {
 protected:
  static inline ServiceBus* bus = nullptr;
  static inline TempDir* tokenFolder = nullptr;
  static inline SoftHsmTokens* tokens = nullptr;
  static void SetUpTestSuite() {
    // Before the bus: the service it starts finds the tests' SoftHSM2 tokens, and no readers.
    tokenFolder = new TempDir();
    tokens = new SoftHsmTokens(tokenFolder->path);
    VirtualReaders::UsePrivateSocket();
    bus = new ServiceBus();
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
    delete tokens;
    tokens = nullptr;
    delete tokenFolder;
    tokenFolder = nullptr;
  }

  TempDir work;
  QDBusConnection conn{QString()};
  std::unique_ptr<Proxy> service;

  void SetUp() override {
    ASSERT_TRUE(bus->StopService());
    bus->WriteConfig("");
    Reconnect();
  }

  void Reconnect() {
    conn = bus->Connect();
    service = std::make_unique<Proxy>(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, conn);
    service->setTimeout(60000);
  }

  // A SoftHSM2 token of its own with the signer's key, as HSM0 of a service that has both token
  // engines on and the login time-out given.
  void UseToken(const std::string& label, int loginTimeout) {
    tokens->InitToken(label, TOKEN_PIN);
    tokens->ImportIdentity(label, TOKEN_PIN, SharedTestPki(), "signer", "01");
    bus->WriteConfig("Plugins\\Pkcs11Plugin\\enabled=1\r\nBaseConfig\\LoginTimeout=" +
                     std::to_string(loginTimeout) + "\r\n");
    fs::create_directories(bus->DataFolder() + "/KDL/cache");
    WriteFile(bus->DataFolder() + "/KDL/cache/Pkcs11Eng.ini",
              "[ATRList]\r\nHSM0=" + std::string(SoftHsmTokens::MODULE).substr(0, strlen(SoftHsmTokens::MODULE) - 3) +
                  "\r\n");
  }
  int LogonToToken(const std::string& label, const char* pin) {
    return Wait(service->Logon("P11_ENGINE", QString::fromStdString("HSM0 " + label), pin, {})).value();
  }
  // A signature of CONTENT in a buffer: its code, once the envelope verified when it is 0.
  int SignBuffer() {
    auto created = Wait(service->P7CreateBuffer(CONTENT, 0, {}, 0, 0, 0, 1));
    const int code = created.argumentAt<2>();
    if (code == 0) {
      WriteFile(work / "signed.p7m", created.argumentAt<0>().toStdString());
      EXPECT_EQ(VerifiedContent(work / "signed.p7m"), CONTENT);
    }
    return code;
  }

  int LogonWithKey(const std::string& kind = "signer") {
    const TestPki& pki = SharedTestPki();
    return Wait(service->Logon("P12_ENGINE", QString::fromStdString(pki.P12(kind)), TestPki::PASSWORD, {})).value();
  }

  // The code of a file creation with silent dialogs, and of a file opening.
  int CreateFile(const QString& in, const QString& out, int op, const QString& options, int addsign) {
    return Wait(service->P7CreateFile(in, out, op, options, 0, addsign, 0, 1)).argumentAt<1>();
  }
  int OpenFile(const QString& in, const QString& out) {
    return Wait(service->P7OpenFile(in, out, 0, 0)).argumentAt<1>();
  }

  // openssl cms -verify of a DER envelope against the test CA; the content it holds.
  std::string VerifiedContent(const std::string& envelope) {
    const std::string content = work / "verified.txt";
    int status = -1;
    RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile", SharedTestPki().CertPem("ca"),
             "-out", content},
            &status);
    EXPECT_EQ(status, 0) << "openssl cms -verify refused " << envelope;
    return status == 0 ? ReadFile(content) : std::string();
  }
};

TEST_F(ServiceBusTest, TheBusStartsTheServiceOnTheFirstCallAndASecondInstanceEndsAtOnce) {
  EXPECT_EQ(bus->ServicePid(), 0);
  EXPECT_EQ(Wait(service->Error2String(20101)).value().toStdString(), "Errore in apertura file output");
  const pid_t first = bus->ServicePid();
  ASSERT_GT(first, 0);

  const ProcessResult second = bus->Run({});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(bus->ServicePid(), first);
  EXPECT_EQ(Wait(service->MeaningOfLife()).value(), 0);
  EXPECT_EQ(Wait(service->MeaningOfLife()).value(), 1) << "every read counts";
}

TEST_F(ServiceBusTest, ReconfigDeletesTheCachedConfigurationsOfTheFolderAndStartsNothing) {
  const std::string folder = bus->DataFolder() + "/AllUsers";
  for (const char* name : {"aConfigDb.cfg", "bConfigDbDefault.cfg", "keep.cfg", "sub/cConfigDb.cfg"}) {
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    WriteFile(folder + "/" + name, "x");
  }
  for (const char* word : {"-Reconfig", "/RECONFIG"}) {
    EXPECT_EQ(bus->Run({word}).status, 0) << word;
    EXPECT_FALSE(fs::exists(folder + "/aConfigDb.cfg"));
    EXPECT_FALSE(fs::exists(folder + "/bConfigDbDefault.cfg"));
    EXPECT_TRUE(fs::exists(folder + "/keep.cfg"));
    EXPECT_TRUE(fs::exists(folder + "/sub/cConfigDb.cfg"));
    EXPECT_EQ(bus->ServicePid(), 0) << "nothing was started";
    WriteFile(folder + "/aConfigDb.cfg", "x");
  }
}

TEST_F(ServiceBusTest, RegistrationSwitchesWriteTheActivationFilesAndTheUnitAndRemoveThem) {
  const std::string file = std::string(wrapperservice::BUS_NAME) + ".service";
  const std::string perUser = bus->DataFolder() + "/dbus-1/services/" + file;
  const std::string prefix = bus->Install() + "/share/dbus-1/services/" + file;
  const std::string unit = bus->ConfigFolder() + "/systemd/user/" + wrapperservice::SYSTEMD_UNIT;
  const std::string exec = "Exec=\"" + bus->Program() + "\"";
  // The user's settings in the all-users folder: the user's own file, a copy kept beside it, the
  // defaults, and a link of such a name. No switch but -Reconfig deletes any of them.
  const std::string settings = bus->DataFolder() + "/AllUsers";
  const std::string kept[] = {platform::UserName() + "ConfigDb.cfg", "copiaConfigDb.cfg", "ConfigDbDefault.cfg",
                              "collegamentoConfigDb.cfg"};
  fs::create_directories(settings);
  for (int i = 0; i < 3; ++i) WriteFile(settings + "/" + kept[i], kept[i]);
  fs::create_symlink(kept[0], settings + "/" + kept[3]);
  auto registration = [&](const char* word) {
    SCOPED_TRACE(word);
    const int status = bus->Run({word}).status;
    for (const std::string& name : kept)
      EXPECT_EQ(ReadFile(settings + "/" + name), name == kept[3] ? kept[0] : name) << word << " deleted " << name;
    EXPECT_TRUE(fs::is_symlink(settings + "/" + kept[3]));
    return status;
  };

  ASSERT_EQ(registration("-RegServerPerUser"), 0);
  EXPECT_NE(ReadFile(perUser).find(exec), std::string::npos) << ReadFile(perUser);
  // The bus starts the service through the file written, with the test's own one out of the way.
  const std::string own = bus->Folder() + "/bus/services/" + file;
  fs::rename(own, own + ".off");
  // The bus notices changed service folders on its own time; make it read them now.
  ASSERT_FALSE(conn.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "ReloadConfig"))
                   .type() == QDBusMessage::ErrorMessage);
  EXPECT_EQ(Wait(service->Error2String(20101)).value().toStdString(), "Errore in apertura file output");
  EXPECT_TRUE(bus->StopService());
  fs::rename(own + ".off", own);
  conn.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "ReloadConfig"));
  ASSERT_EQ(registration("/unregserverperuser"), 0);
  EXPECT_FALSE(fs::exists(perUser));

  ASSERT_EQ(registration("-RegServer"), 0);
  EXPECT_NE(ReadFile(prefix).find(exec), std::string::npos);
  ASSERT_EQ(registration("-UnregServer"), 0);
  EXPECT_FALSE(fs::exists(prefix));

  ASSERT_EQ(registration("-Service"), 0);
  const std::string unitText = ReadFile(unit);
  EXPECT_NE(unitText.find("Type=dbus"), std::string::npos) << unitText;
  EXPECT_NE(unitText.find(std::string("BusName=") + wrapperservice::BUS_NAME), std::string::npos);
  EXPECT_NE(unitText.find("ExecStart=\"" + bus->Program() + "\""), std::string::npos);
  EXPECT_NE(ReadFile(perUser).find(std::string("SystemdService=") + wrapperservice::SYSTEMD_UNIT), std::string::npos);
  ASSERT_EQ(registration("-UnregServerPerUser"), 0);
  EXPECT_FALSE(fs::exists(perUser));
  EXPECT_FALSE(fs::exists(unit));
}

// Whoever registers, whatever the umask: every user's bus reads the activation files and the folders
// made for them, also a file written again over one that others could not read.
TEST_F(ServiceBusTest, RegistrationSwitchesWriteWhatEveryUserReadsWhateverTheUmask) {
  const std::string file = std::string(wrapperservice::BUS_NAME) + ".service";
  struct UmaskGuard {
    mode_t saved = umask(077);
    ~UmaskGuard() { umask(saved); }
  } guard;
  auto mode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const auto& [word, share] : {std::pair<const char*, std::string>{"-RegServer", bus->Install() + "/share"},
                                    {"-RegServerPerUser", bus->DataFolder()}, {"-Service", bus->DataFolder()}}) {
    SCOPED_TRACE(word);
    fs::remove_all(share + "/dbus-1");
    const std::string written = share + "/dbus-1/services/" + file;
    for (int run = 0; run < 2; ++run) {
      const ProcessResult registered = bus->Run({word});
      ASSERT_EQ(registered.status, 0) << registered.err;
      EXPECT_EQ(mode(share + "/dbus-1"), 0755u);
      EXPECT_EQ(mode(share + "/dbus-1/services"), 0755u);
      EXPECT_EQ(mode(written), 0644u) << (run == 0 ? "new" : "written over a file of mode 0600");
      fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ASSERT_EQ(bus->Run({"-UnregServerPerUser"}).status, 0);
  ASSERT_EQ(bus->Run({"-UnregServer"}).status, 0);
}

// Whatever folder a program lies in, the bus starts that very program from the file the switches
// write (here a link to /bin/false, whose failure the bus then reports).
TEST_F(ServiceBusTest, ActivationFilesNameTheirProgramInAnyFolder) {
  const std::string folders[] = {"l'uno", "a\\b", "50% \"x\" $HOME `y` ;#=[z]", "riga\nnuova\r\tfine"};
  const std::string services = bus->DataFolder() + "/dbus-1/services/";
  auto control = [&](const char* method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", method);
    call.setArguments(arguments);
    return conn.call(call);
  };
  QStringList names;
  for (size_t i = 0; i < std::size(folders); ++i) {
    const fs::path program = fs::path(work.path) / folders[i] / "programma";
    fs::create_directories(program.parent_path());
    fs::create_symlink("/bin/false", program);
    names << QString("com.vantorel.Lumadex.Prova%1").arg(i);
    ASSERT_TRUE(wrapperservice::WriteActivationFile(services + names.back().toStdString() + ".service", "prova",
                                                    names.back().toStdString(), program, "-Embedding"));
  }
  ASSERT_NE(control("ReloadConfig").type(), QDBusMessage::ErrorMessage);
  const QStringList listed = control("ListActivatableNames").arguments().value(0).toStringList();
  for (int i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(listed.contains(names[i])) << folders[i];
    const QDBusMessage started = control("StartServiceByName", {names[i], 0u});
    EXPECT_EQ(started.errorName().toStdString(), "org.freedesktop.DBus.Error.Spawn.ChildExited")
        << folders[i] << ": " << started.errorMessage().toStdString();
    fs::remove(services + names[i].toStdString() + ".service");
  }
  control("ReloadConfig");
}

TEST_F(ServiceBusTest, TestSwitchReachesTheServiceAndShowsTheLastResult) {
  for (const char* word : {"-Test", "/tEST", "--Test"}) {
    const ProcessResult run = bus->Run({word});
    EXPECT_EQ(run.status, 0) << word << run.out << run.err;
    // Without a display the boxes are logged with their caption.
    EXPECT_NE(run.err.find("cli: The meaning of life is"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cli: fine"), std::string::npos) << run.err;
  }
  EXPECT_GT(bus->ServicePid(), 0) << "the test client started the service";
}

TEST_F(ServiceBusTest, WithoutASessionBusTheServiceSaysSoAndFails) {
  const std::string saved = bus->Address();
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (work / "no-bus")).c_str(), 1);
  const ProcessResult run = bus->Run({});
  // The test client reaches no service: it says so, and its test fails.
  const ProcessResult test = bus->Run({"-Test"});
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("bus di sessione non disponibile"), std::string::npos) << run.err;
  EXPECT_EQ(test.status, 1) << test.out << test.err;
  EXPECT_NE(test.out.find("Failed to find the meaning of life"), std::string::npos) << test.out;
}

TEST_F(ServiceBusTest, SignsAndOpensWithAPkcs12KeyAndKeepsTheLastResults) {
  ASSERT_EQ(LogonWithKey(), 0);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 1);
  EXPECT_NE(Wait(service->UserDN()).value().indexOf("CN="), -1);

  // Buffer form: the envelope verifies with openssl and is kept, up to its first zero byte.
  auto created = Wait(service->P7CreateBuffer(CONTENT, 0, {}, 0, 0, 0, 1));
  const QByteArray envelope = created.argumentAt<0>();
  const int code = created.argumentAt<2>();
  EXPECT_EQ(code, 0) << Wait(service->Error2String(code)).value().toStdString();
  WriteFile(work / "buffer.p7m", envelope.toStdString());
  EXPECT_EQ(VerifiedContent(work / "buffer.p7m"), CONTENT);
  ASSERT_NE(envelope.indexOf('\0'), -1) << "a DER envelope holds zero bytes";
  EXPECT_EQ(service->lastOutString(), envelope.left(envelope.indexOf('\0')));
  EXPECT_EQ(service->lastErrorCode(), 0);
  EXPECT_TRUE(service->lastErrorString().isEmpty());

  // File form: written where asked, and the buffer output is still the last one.
  WriteFile(work / "document.txt", CONTENT);
  auto file = Wait(service->P7CreateFile(QString::fromStdString(work / "document.txt"),
                                         QString::fromStdString(work / "document.txt.p7m"), 0, {}, 0, 0, 0, 1));
  EXPECT_EQ(file.argumentAt<1>(), 0);
  EXPECT_EQ(VerifiedContent(work / "document.txt.p7m"), CONTENT);
  const std::string printed = RunTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", work / "document.txt.p7m"});
  EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos) << "the signer digests with SHA-256";
  EXPECT_EQ(printed.find("algorithm: sha1 "), std::string::npos);
  EXPECT_EQ(service->lastOutString(), envelope.left(envelope.indexOf('\0')));

  // Opening both forms gives the content back.
  auto opened = Wait(service->P7OpenBuffer(envelope, {}, 0, 0));
  EXPECT_TRUE(Opened(opened.argumentAt<2>())) << opened.argumentAt<2>();
  EXPECT_EQ(opened.argumentAt<0>().toStdString(), CONTENT);
  EXPECT_FALSE(opened.argumentAt<1>().isEmpty()) << "the verification report";
  EXPECT_EQ(service->lastXMLString(), opened.argumentAt<1>());
  auto openedFile = Wait(service->P7OpenFile(QString::fromStdString(work / "document.txt.p7m"),
                                             QString::fromStdString(work / "opened.txt"), 0, 0));
  EXPECT_TRUE(Opened(openedFile.argumentAt<1>())) << openedFile.argumentAt<1>();
  EXPECT_EQ(ReadFile(work / "opened.txt"), CONTENT);

  // File type: detached x 1000 + encoding x 100 + kind in the last code.
  int status = -1;
  RunTool({"openssl", "cms", "-sign", "-binary", "-in", work / "document.txt", "-signer", SharedTestPki().CertPem("signer"),
           "-inkey", SharedTestPki().KeyPem("signer"), "-outform", "DER", "-out", work / "detached.p7s"},
          &status);
  ASSERT_EQ(status, 0);
  struct TypeCase {
    std::string path;
    int format, type, detached, lastCode;
  };
  for (const TypeCase& c : {TypeCase{work / "document.txt.p7m", 1, 1, 0, 101},
                            TypeCase{work / "detached.p7s", 1, 1, 1, 1101}}) {
    auto type = Wait(service->GetFileTypeP7(QString::fromStdString(c.path)));
    EXPECT_EQ(type.argumentAt<3>(), 0) << c.path;
    EXPECT_EQ(type.argumentAt<0>(), c.format) << c.path;
    EXPECT_EQ(type.argumentAt<1>(), c.type) << c.path;
    EXPECT_EQ(type.argumentAt<2>(), c.detached) << c.path;
    EXPECT_EQ(service->lastErrorCode(), c.lastCode) << c.path;
  }

  // A detached signature opens against the content the caller sends, which stays the caller's.
  const QByteArray detached = QByteArray::fromStdString(ReadFile(work / "detached.p7s"));
  auto checked = Wait(service->P7OpenBuffer(detached, CONTENT, 0, 0));
  EXPECT_TRUE(Opened(checked.argumentAt<2>())) << checked.argumentAt<2>();
  EXPECT_TRUE(checked.argumentAt<0>().isEmpty()) << "nothing written back";
  EXPECT_EQ(service->lastOutString().toStdString(), CONTENT);

  // Configuration values: found, and missing (nothing written, 1).
  auto value = Wait(service->GetConfValue("BaseConfig", "LoginTimeout"));
  EXPECT_EQ(value.argumentAt<0>(), "60");
  EXPECT_EQ(value.argumentAt<1>(), 0u);
  auto missing = Wait(service->GetConfValue("BaseConfig", "NoSuchValue"));
  EXPECT_TRUE(missing.argumentAt<0>().isEmpty());
  EXPECT_EQ(missing.argumentAt<1>(), 1u);
  EXPECT_TRUE(Wait(service->Error2String(0)).value().isEmpty());
}

TEST_F(ServiceBusTest, MembersThatAreNotAvailableLeaveTheLastResultAlone) {
  auto refused = Wait(service->P7CreateBuffer({}, 0, {}, 0, 0, 0, 1));
  EXPECT_EQ(refused.argumentAt<2>(), 9999);
  EXPECT_EQ(service->lastErrorString(), Wait(service->Error2String(9999)).value());
  Wait(service->Verify("x"));
  Wait(service->BSign(0, "a", "b", 0, 0));
  Wait(service->ChangePuk());
  EXPECT_EQ(service->lastErrorCode(), 9999);
  // Sign clears the code and its text, and only those: the last report stays.
  int status = -1;
  WriteFile(work / "document.txt", CONTENT);
  RunTool({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", work / "document.txt", "-signer",
           SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-outform", "DER", "-out",
           work / "signed.p7m"},
          &status);
  ASSERT_EQ(status, 0);
  Wait(service->P7OpenBuffer(QByteArray::fromStdString(ReadFile(work / "signed.p7m")), {}, 0, 0));
  const QString report = service->lastXMLString();
  ASSERT_FALSE(report.isEmpty());
  Wait(service->Sign(0, "x"));
  EXPECT_EQ(service->lastErrorCode(), 0);
  EXPECT_TRUE(service->lastErrorString().isEmpty());
  EXPECT_EQ(service->lastXMLString(), report);

  // Stored properties are read back and change nothing else.
  service->setDenyAddSign(7);
  EXPECT_EQ(service->denyAddSign(), 7);
  EXPECT_EQ(service->visualOnSign(), 1);
}

TEST_F(ServiceBusTest, MissingInputsGive9999WithoutALogin) {
  EventRecorder events(conn);
  EXPECT_EQ(Wait(service->WipeFile({})).value(), 9999);
  EXPECT_EQ(Wait(service->GetFileTypeP7({})).argumentAt<3>(), 9999);
  EXPECT_EQ(Wait(service->P7OpenBuffer({}, {}, 0, 0)).argumentAt<2>(), 9999);
  EXPECT_EQ(Wait(service->P7OpenFile({}, "x", 0, 0)).argumentAt<1>(), 9999);
  // A signature without an output path would ask for the key and then fail to write.
  EXPECT_EQ(Wait(service->P7CreateFile("/etc/hostname", {}, 0, {}, 0, 0, 0, 1)).argumentAt<1>(), 9999);
  Wait(service->Error2String(1));
  QCoreApplication::processEvents();
  EXPECT_TRUE(events.seen.isEmpty()) << events.seen.join(",").toStdString();
}

TEST_F(ServiceBusTest, WhileLoggedOutTheOperationsThatNeedTheKeyLogInFirst) {
  // Without a display the login the service tries cannot ask for the key file: it fails with
  // event 11, which tells that it was tried.
  WriteFile(work / "document.txt", CONTENT);
  const std::string doc = work / "document.txt";
  int status = -1;
  RunTool({"openssl", "cms", "-encrypt", "-in", doc, "-outform", "DER", "-out", work / "enveloped.p7m",
           SharedTestPki().CertPem("signer")},
          &status);
  ASSERT_EQ(status, 0);
  RunTool({"openssl", "cms", "-sign", "-nodetach", "-in", doc, "-signer", SharedTestPki().CertPem("signer"), "-inkey",
           SharedTestPki().KeyPem("signer"), "-outform", "DER", "-out", work / "signed.p7m"},
          &status);
  ASSERT_EQ(status, 0);

  struct Case {
    const char* what;
    std::function<void(Proxy&)> call;
    bool logsIn;
  };
  const QString in = QString::fromStdString(doc), out = QString::fromStdString(work / "out.p7m");
  const std::vector<Case> cases = {
      {"encrypt for oneself", [&](Proxy& s) { Wait(s.P7CreateBuffer(CONTENT, 1, "onlyme;", 0, 0, 0, 1)); }, true},
      {"encrypt, options not ONLYME", [&](Proxy& s) { Wait(s.P7CreateBuffer(CONTENT, 1, "ONLYM", 0, 0, 0, 1)); }, false},
      {"XML signature", [&](Proxy& s) { Wait(s.P7CreateFile(in, out, 4, {}, 0, 0, 0, 1)); }, true},
      {"PDF signature", [&](Proxy& s) { Wait(s.P7CreateFile(in, out, 7, {}, 0, 0, 0, 1)); }, true},
      {"signature", [&](Proxy& s) { Wait(s.P7CreateFile(in, out, 0, {}, 0, 0, 0, 1)); }, true},
      {"qualified signature", [&](Proxy& s) { Wait(s.P7CreateBuffer(CONTENT, 3, {}, 0, 0, 0, 1)); }, true},
      {"time stamp on a signer", [&](Proxy& s) { Wait(s.P7CreateFile(in, out, 0, {}, 0, 25, 0, 1)); }, false},
      // A mode that means nothing is refused without asking for the key.
      {"addsign 30",
       [&](Proxy& s) { EXPECT_EQ(Wait(s.P7CreateFile(in, out, 0, {}, 0, 30, 0, 1)).argumentAt<1>(), 20105); }, false},
      {"addsign -1",
       [&](Proxy& s) { EXPECT_EQ(Wait(s.P7CreateBuffer(CONTENT, 3, {}, 0, -1, 0, 1)).argumentAt<2>(), 20105); },
       false},
      {"time-stamp token", [&](Proxy& s) { Wait(s.P7CreateFile(in, out, 2, {}, 0, 0, 0, 1)); }, false},
      {"open enveloped",
       [&](Proxy& s) { Wait(s.P7OpenFile(QString::fromStdString(work / "enveloped.p7m"), out, 0, 0)); }, true},
      {"open signed",
       [&](Proxy& s) { Wait(s.P7OpenFile(QString::fromStdString(work / "signed.p7m"), out, 0, 0)); }, false},
      {"user name", [&](Proxy& s) { Wait(s.UserDN()); }, true},
  };
  EventRecorder events(conn);
  for (const Case& c : cases) {
    events.seen.clear();
    c.call(*service);
    // A round trip later every event of the call has arrived.
    Wait(service->Error2String(1));
    WaitUntil([&] { return !events.seen.isEmpty(); }, c.logsIn ? 5s : 0s);
    EXPECT_EQ(events.seen.contains("11"), c.logsIn) << c.what << ": " << events.seen.join(",").toStdString();
  }
  EXPECT_EQ(service->lastErrorString().toStdString(), "Error retrieving user name");
}

TEST_F(ServiceBusTest, EventsComeInOrderWithTheLoginTimeOut) {
  bus->WriteConfig("BaseConfig\\LoginTimeout=1\r\n");
  EventRecorder events(conn);
  Wait(service->Attach());
  ASSERT_EQ(LogonWithKey(), 0);
  ASSERT_TRUE(WaitUntil([&] { return events.seen.size() >= 2; }, 10s)) << events.seen.join(",").toStdString();
  EXPECT_EQ(events.seen, QStringList({"10", "12"}));
  EXPECT_EQ(Wait(service->IsLogged()).value(), 0) << "timed out, though the session is open";
  // A login now renews the one on the open session.
  ASSERT_EQ(LogonWithKey(), 0);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 1);
  Wait(service->Logout());
  Wait(service->OnWrapperEventEx(7, "x"));
  ASSERT_TRUE(WaitUntil([&] { return events.seen.size() >= 5; }, 10s));
  EXPECT_EQ(events.seen.mid(2, 3), QStringList({"10", "11", "7"}));
  EXPECT_EQ(events.plainEvents, events.seen.size()) << "every event also comes without arguments";
}

// Once the login time-out passed, a login renews the token's. When the renewal fails (a wrong PIN,
// or no PIN and no display to ask for one on) the service is logged out, and the logon after it
// logs in anew: the key signs.
TEST_F(ServiceBusTest, AfterATokenRenewalThatFailsTheNextLogonSigns) {
  UseToken("rinnovo", 1);
  EventRecorder events(conn);
  Wait(service->Attach());
  auto timedOut = [&](int times) {
    return WaitUntil([&] { return events.seen.count("12") >= times; }, 10s);
  };
  ASSERT_EQ(LogonToToken("rinnovo", TOKEN_PIN), 0);
  ASSERT_TRUE(timedOut(1));
  EXPECT_EQ(LogonToToken("rinnovo", "0000"), 11103);
  EXPECT_EQ(LogonToToken("rinnovo", TOKEN_PIN), 0);
  EXPECT_EQ(SignBuffer(), 0);

  ASSERT_TRUE(timedOut(2));
  // The signature renews the login first, which has a PIN to ask for and no display.
  EXPECT_EQ(SignBuffer(), 11118);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 0);
  // Logged out, the next one has the token engine to choose, with no display either.
  EXPECT_EQ(SignBuffer(), 11118);
  EXPECT_EQ(LogonToToken("rinnovo", TOKEN_PIN), 0);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 1);
  EXPECT_EQ(SignBuffer(), 0);
}

// After the login time-out a logon renews the open session only for that session's key: one
// naming another key logs in to it, and the signatures are that key's; one refused leaves no
// session that would sign in the previous key's name.
TEST_F(ServiceBusTest, AfterTheLoginTimeOutALogonNamingAnotherKeySignsWithIt) {
  bus->WriteConfig("BaseConfig\\LoginTimeout=1\r\n");
  EventRecorder events(conn);
  Wait(service->Attach());
  auto timedOut = [&](int times) {
    return WaitUntil([&] { return events.seen.count("12") >= times; }, 10s);
  };
  auto fingerprint = [&](const std::string& pem) {
    int status = -1;
    const std::string text = RunTool({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"}, &status);
    EXPECT_EQ(status, 0) << text;
    return text;
  };
  ASSERT_EQ(LogonWithKey("signer"), 0);
  ASSERT_TRUE(timedOut(1));
  EXPECT_EQ(LogonWithKey("expiring"), 0);
  ASSERT_EQ(SignBuffer(), 0);
  const std::string signerPem = work / "firmatario.pem";
  int status = -1;
  RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", work / "signed.p7m", "-CAfile",
           SharedTestPki().CertPem("ca"), "-signer", signerPem, "-out", "/dev/null"},
          &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(fingerprint(signerPem), fingerprint(SharedTestPki().CertPem("expiring")));

  ASSERT_TRUE(timedOut(2));
  EXPECT_EQ(Wait(service->Logon("P12_ENGINE", QString::fromStdString(SharedTestPki().P12("signer")), "sbagliata", {}))
                .value(),
            11103);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 0);
  EXPECT_NE(SignBuffer(), 0);
}

// A token deleted under the service: the logon after the login time-out, which renews, finds that
// the session no longer stands and says that there is no token; made again, the token is found and
// its key signs.
TEST_F(ServiceBusTest, AfterTheLoginTimeOutALogonToADeletedTokenSaysThereIsNone) {
  UseToken("rifatto", 1);
  EventRecorder events(conn);
  Wait(service->Attach());
  ASSERT_EQ(LogonToToken("rifatto", TOKEN_PIN), 0);
  EXPECT_EQ(SignBuffer(), 0);
  ASSERT_TRUE(WaitUntil([&] { return events.seen.count("12") >= 1; }, 10s));
  tokens->DeleteToken("rifatto");
  EXPECT_EQ(LogonToToken("rifatto", TOKEN_PIN), 11115);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 0);
  tokens->InitToken("rifatto", TOKEN_PIN);
  tokens->ImportIdentity("rifatto", TOKEN_PIN, SharedTestPki(), "signer", "01");
  EXPECT_EQ(LogonToToken("rifatto", TOKEN_PIN), 0);
  EXPECT_EQ(SignBuffer(), 0);
}

// The token initialised again under the service: the signature says that the session's key went
// and the service is logged out; logged in again, the empty token signs nothing, saying that it
// holds no certificate.
TEST_F(ServiceBusTest, ATokenEmptiedUnderTheServiceLogsItOut) {
  UseToken("svuotato", 0);
  EventRecorder events(conn);
  ASSERT_EQ(LogonToToken("svuotato", TOKEN_PIN), 0);
  EXPECT_EQ(SignBuffer(), 0);
  tokens->EmptyToken("svuotato", TOKEN_PIN);
  EXPECT_EQ(SignBuffer(), 11110);
  EXPECT_EQ(Wait(service->IsLogged()).value(), 0);
  ASSERT_TRUE(WaitUntil([&] { return events.seen.contains("11"); }, 10s)) << events.seen.join(",").toStdString();
  EXPECT_EQ(LogonToToken("svuotato", TOKEN_PIN), 0);
  EXPECT_EQ(SignBuffer(), 11109);
}

TEST_F(ServiceBusTest, WithoutClientsTheServiceEndsAfterFiveTimesTheLoginTimeOut) {
  bus->WriteConfig("BaseConfig\\LoginTimeout=1\r\n");
  // The main-client stand-in attaches (and so starts the service) and stays.
  const pid_t client = bus->Spawn({bus->Install() + "/plugins/other/KDL"});
  ASSERT_GT(client, 0);
  ASSERT_TRUE(WaitUntil([&] { return bus->ServicePid() > 0; }, 20s));
  const pid_t service = bus->ServicePid();
  EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(bus->DataFolder() + "/KDL/temp"); }, 10s));
  EXPECT_EQ(bus->Spawn({bus->Install() + "/plugins/other/KDL"}) > 0, true);

  EXPECT_FALSE(WaitForExit(service, 7s)) << "an attached client keeps the service";
  // The client dies without a word: it stops counting.
  kill(client, SIGKILL);
  EXPECT_TRUE(WaitForExit(service, 15s));
  int status;
  waitpid(client, &status, 0);
}

// 200 calls of each client; in the sanitizer build 24, still many more than the one worker answers
// at a time.
TEST_F(ServiceBusTest, EightClientsAtOnceEachGetTheirOwnResults) {
  constexpr int CLIENTS = 8, CALLS = lumadex::testsupport::SANITIZED_BUILD ? 24 : 200;
  ASSERT_EQ(LogonWithKey(), 0);
  WriteFile(work / "document.txt", CONTENT);
  auto signedBuffer = Wait(service->P7CreateBuffer(CONTENT, 0, {}, 0, 0, 0, 1));
  const QByteArray envelope = signedBuffer.argumentAt<0>();
  ASSERT_FALSE(envelope.isEmpty());

  struct Client {
    QDBusConnection conn{QString()};
    std::unique_ptr<Proxy> proxy;
  };
  std::vector<Client> clients(CLIENTS);
  for (Client& c : clients) {
    c.conn = bus->Connect();
    c.proxy = std::make_unique<Proxy>(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, c.conn);
    c.proxy->setTimeout(120000 * lumadex::testsupport::TimeScale());
  }
  // Every call is sent at once; each kind of answer depends on its own arguments.
  std::vector<std::function<bool()>> checks;
  std::vector<int> kinds;
  std::vector<QDBusPendingCall> pending;
  for (int i = 0; i < CALLS; ++i) {
    for (int k = 0; k < CLIENTS; ++k) {
      Proxy& p = *clients[k].proxy;
      const QByteArray mine = QByteArray("client ") + QByteArray::number(k) + " call " + QByteArray::number(i);
      kinds.push_back(i % 4);
      switch (i % 4) {
        case 0: {
          auto r = p.P7CreateBuffer(mine, 0, {}, 0, 0, 0, 1);
          pending.push_back(r);
          checks.push_back([=, this] {
            if (r.isError() || r.argumentAt<2>() != 0) return false;
            // Opened by the library itself: the envelope holds this caller's content.
            auto o = service->P7OpenBuffer(r.argumentAt<0>(), {}, 0, 0);
            o.waitForFinished();
            return !o.isError() && o.argumentAt<0>() == mine;
          });
          break;
        }
        case 1: {
          auto r = p.P7OpenBuffer(envelope, {}, 0, 0);
          pending.push_back(r);
          checks.push_back([=] { return !r.isError() && r.argumentAt<0>() == CONTENT && Opened(r.argumentAt<2>()); });
          break;
        }
        case 2: {
          const int code = 20100 + (k * CALLS + i) % 30;
          auto r = p.Error2String(code);
          auto text = service->Error2String(code);
          text.waitForFinished();
          pending.push_back(r);
          checks.push_back([=] { return !r.isError() && r.value() == text.value(); });
          break;
        }
        default: {
          const bool real = (i + k) % 2 == 0;
          auto r = p.GetFileTypeP7(QString::fromStdString(real ? std::string(work / "document.txt") : std::string()));
          pending.push_back(r);
          checks.push_back([=] { return !r.isError() && r.argumentAt<3>() == (real ? 20102 : 9999); });
          break;
        }
      }
    }
  }
  for (QDBusPendingCall& call : pending) call.waitForFinished();
  int wrong[4] = {};
  for (size_t n = 0; n < checks.size(); ++n) wrong[kinds[n]] += checks[n]() ? 0 : 1;
  EXPECT_EQ(wrong[0] + wrong[1] + wrong[2] + wrong[3], 0)
      << "wrong sign " << wrong[0] << ", open " << wrong[1] << ", text " << wrong[2] << ", type " << wrong[3];
  EXPECT_GT(bus->ServicePid(), 0) << "the service stayed up";
}

TEST_F(ServiceBusTest, AnOutputTheBusCannotCarryBackIsRefusedWithItsCodeAndTheLoginStays) {
  // Large calls take their time on a busy machine: no login time-out meanwhile.
  bus->WriteConfig("BaseConfig\\LoginTimeout=0\r\n");
  ASSERT_EQ(LogonWithKey(), 0);
  const pid_t pid = bus->ServicePid();
  service->setTimeout(300000);
  struct Case {
    const char* what;
    qsizetype size;
    int format;
  };
  // A DER envelope of a buffer of exactly the array limit passes it; base64 passes it from
  // three quarters of it on.
  for (const Case& c : {Case{"DER of a buffer of the limit", qsizetype(64) << 20, 1},
                        Case{"base64 of 51 MB", 51'000'000, 2}}) {
    auto reply = Wait(service->P7CreateBuffer(QByteArray(c.size, 'x'), 0, {}, 0, 0, 0, c.format));
    if (reply.isError()) continue;
    EXPECT_EQ(reply.argumentAt<2>(), 20106) << c.what;
    EXPECT_TRUE(reply.argumentAt<0>().isEmpty()) << c.what;
    EXPECT_TRUE(service->lastOutString().isEmpty()) << c.what;
    EXPECT_EQ(service->lastErrorCode(), 20106) << c.what;
    EXPECT_EQ(bus->ServicePid(), pid) << c.what;
    EXPECT_EQ(Wait(service->IsLogged()).value(), 1) << c.what << ": the login is kept";
  }
}

// The service started by hand with a display of its own: its boxes and the engines' dialogs
// are shown there.
pid_t StartShownService(ServiceBus& bus) {
  const std::string display = bus.Display();
  if (display.empty()) return -1;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  const pid_t pid = bus.Spawn({bus.Program()});
  bus.Export();
  if (pid <= 0 || !WaitUntil([&] { return bus.ServicePid() == pid; }, 20s)) return -1;
  return pid;
}

// The exit status of a child that ended, -1 when it was killed by a signal.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceBusTest, ASigtermWithABoxOpenOrAJobWaitingForADialogEndsTheServiceAndTheNextCallStartsAnother) {
  const TestPki& pki = SharedTestPki();
  struct Case {
    const char* what;
    std::function<QDBusPendingCall(Proxy&)> open;
    const char* window;
    bool jobRunning;
  };
  const std::vector<Case> cases = {
      {"a box", [](Proxy& s) { return QDBusPendingCall(s.Verify("x")); }, "Security Wrapper Alert", false},
      {"a login waiting for its password",
       [&](Proxy& s) { return QDBusPendingCall(s.Logon("P12_ENGINE", QString::fromStdString(pki.P12("signer")), {}, {})); },
       "P12 Login", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = StartShownService(*bus);
    ASSERT_GT(pid, 0);
    Reconnect();
    service->setTimeout(INT_MAX);
    QDBusPendingCall opened = c.open(*service);
    ASSERT_TRUE(WaitUntil([&] { return bus->WindowShown(c.window); }, 20s));
    // Behind a running job a call waits in the queue; the stop fails it with the closing error.
    QDBusConnection other = bus->Connect();
    Proxy second(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, other);
    second.setTimeout(INT_MAX);
    QDBusPendingReply<int, int, int, int> queued = second.GetFileTypeP7({});
    // Answered in order after it: the queued call has reached the service.
    Wait(second.Error2String(1));
    if (!c.jobRunning) {
      EXPECT_EQ(Wait(queued).argumentAt<3>(), 9999) << "nothing waits behind a box";
    }

    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitForExit(pid, 5s));
    EXPECT_EQ(Reap(pid), 0);
    queued.waitForFinished();
    if (c.jobRunning) {
      EXPECT_EQ(queued.error().name().toStdString(), wrapperbus::CLOSING_ERROR_NAME);
    }
    opened.waitForFinished();

    EXPECT_EQ(Wait(service->Error2String(20101)).value().toStdString(), "Errore in apertura file output");
    const pid_t next = bus->ServicePid();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, pid);
    ASSERT_TRUE(bus->StopService());
  }
}

TEST_F(ServiceBusTest, ACallerThatLeavesHasItsDialogClosedAsCancelledAndItsWaitingCallsDropped) {
  const auto timeout = std::chrono::seconds(20 * lumadex::testsupport::TimeScale());
  const pid_t pid = StartShownService(*bus);
  ASSERT_GT(pid, 0);
  Reconnect();
  service->setTimeout(int(std::chrono::milliseconds(timeout).count()));
  // Once the library is up, a caller learns at once that its call has arrived.
  Wait(service->Error2String(1));
  WriteFile(work / "document.txt", CONTENT);
  auto signature = [&](const std::string& output) {
    return std::vector<std::string>{"P7CreateFile", "s:" + (work / "document.txt"), "s:" + (work / output), "i:0",
                                    "s:", "i:0", "i:0", "i:0", "i:1"};
  };
  // Logged out, a signature asks for the key file first.
  const char* const CHOOSER = "Seleziona il file pkcs12 da utilizzare";
  const char* const BOX = "Security Wrapper Alert";
  const std::unique_ptr<Caller> first = bus->StartCaller(signature("first.p7m"), timeout);
  ASSERT_FALSE(first->name.isEmpty());
  ASSERT_TRUE(WaitUntil([&] { return bus->WindowShown(CHOOSER); }, timeout));
  // Another caller's box, opened while the chooser waits.
  const std::unique_ptr<Caller> boxed = bus->StartCaller({"Verify", "s:x"}, timeout);
  ASSERT_TRUE(WaitUntil([&] { return bus->WindowShown(BOX); }, timeout));

  // A third caller's signature waits behind the chooser, and the caller is killed.
  const std::unique_ptr<Caller> queued = bus->StartCaller(signature("queued.p7m"), timeout);
  ASSERT_FALSE(queued->name.isEmpty());
  queued->Kill();
  // Gone from the bus: the service hears of it before it hears of the first caller leaving.
  ASSERT_TRUE(WaitUntil([&] { return !conn.interface()->isServiceRegistered(queued->name).value(); }, timeout));

  first->Kill();
  EXPECT_TRUE(WaitUntil([&] { return !bus->WindowShown(CHOOSER); }, timeout)) << "the dialog of a caller that left";
  // Answered in order behind both signatures.
  EXPECT_EQ(Wait(service->GetFileTypeP7({})).argumentAt<3>(), 9999);
  EXPECT_FALSE(bus->WindowShown(CHOOSER)) << "a dialog for the caller that left while it waited";
  EXPECT_FALSE(fs::exists(work / "first.p7m"));
  EXPECT_FALSE(fs::exists(work / "queued.p7m"));
  EXPECT_TRUE(bus->WindowShown(BOX)) << "the box of a caller still there";

  boxed->Kill();
  EXPECT_TRUE(WaitUntil([&] { return !bus->WindowShown(BOX); }, timeout)) << "the box of a caller that left";

  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitForExit(pid, timeout));
  Reap(pid);
}

// A log-out sends SIGTERM and SIGHUP together: they end the service as SIGTERM alone does.
TEST_F(ServiceBusTest, TwoStopSignalsTogetherEndTheServiceAsOneDoes) {
  const pid_t pid = bus->Spawn({bus->Program()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return bus->ServicePid() == pid; }, 20s));
  // The name may be owned a moment before the handlers are in place; a signal then would take
  // its default action and prove nothing.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("SigCgt:");
        if (at == std::string::npos) return false;
        const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
        const unsigned long long wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
        return (caught & wanted) == wanted;
      },
      10s));
  // Both arrive together while it is stopped: the first begins the stop, the second asks for it too.
  kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        return end != std::string::npos && stat.compare(end + 2, 1, "T") == 0;
      },
      10s));
  kill(pid, SIGTERM);
  kill(pid, SIGHUP);
  kill(pid, SIGCONT);
  ASSERT_TRUE(WaitForExit(pid, 10s));
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(ServiceBusTest, TheServiceEndsWhenItsBusGoesAway) {
  {
    ServiceBus own;
    const pid_t pid = own.Spawn({own.Program()});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] { return own.ServicePid() == pid; }, 20s));
    own.KillBus();
    EXPECT_TRUE(WaitForExit(pid, 10s));
    if (!WaitForExit(pid, 0ms)) kill(pid, SIGKILL);
    Reap(pid);
  }
  bus->Export();
}

// Starts args on a relay of bus that goes silent once the program's message naming
// member has reached the bus, then cuts the program's connection: the program ends with status.
void EndsWhenItsBusIsLostAfter(ServiceBus& bus, const char* member, const std::vector<std::string>& args,
                               int status = 0) {
  lumadex::testsupport::BusRelay relay(bus.Address());
  relay.HoldAnswersAfter(member);
  setenv("DBUS_SESSION_BUS_ADDRESS", relay.Address().c_str(), 1);
  const pid_t pid = bus.Spawn(args);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return relay.Holding(); }, 20s));
  relay.Drop();
  const bool ended = WaitForExit(pid, 10s);
  if (!ended) kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "still waiting 10 s after its bus was lost";
  EXPECT_EQ(Reap(pid), status);
}

// The switch's client waits for the service before it has run an event loop: its waits end when
// its bus is lost meanwhile (the bus goes silent for it once its log-on reached the service, then
// its connection is cut), and it tells the bus's code as every failure, its test failed.
TEST_F(ServiceBusTest, TestSwitchEndsWhenItsBusIsLostWhileTheServiceWorks) {
  EndsWhenItsBusIsLostAfter(*bus, "Logon", {bus->Program(), "-Test"}, 1);
}

// A service whose bus is lost while it asks for its name ends (the bus goes silent once the
// request reached it, then the connection is cut), as one that loses its bus later does.
TEST_F(ServiceBusTest, AServiceEndsWhenItsBusIsLostWhileItAsksForItsName) {
  EndsWhenItsBusIsLostAfter(*bus, "RequestName", {bus->Program()});
}

// 200 calls of each client; in the sanitizer build 24, as in EightClientsAtOnceEachGetTheirOwnResults.
TEST_F(ServiceBusTest, EightClientProcessesAtOnceEachGetTheirOwnResultsAndTheirSignaturesVerify) {
  constexpr int CLIENTS = 8, CALLS = lumadex::testsupport::SANITIZED_BUILD ? 24 : 200;
  ASSERT_EQ(LogonWithKey(), 0);
  WriteFile(work / "document.txt", CONTENT);
  auto signedBuffer = Wait(service->P7CreateBuffer(CONTENT, 0, {}, 0, 0, 0, 1));
  ASSERT_EQ(signedBuffer.argumentAt<2>(), 0);
  WriteFile(work / "envelope.p7m", signedBuffer.argumentAt<0>().toStdString());
  fs::create_directories(work / "out");

  std::vector<pid_t> clients;
  for (int k = 0; k < CLIENTS; ++k)
    clients.push_back(bus->Spawn({LOAD_CLIENT, std::to_string(k), std::to_string(CALLS), work / "out",
                                  work / "envelope.p7m", work / "document.txt", CONTENT}));
  for (pid_t pid : clients) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForExit(pid, 600s));
    EXPECT_EQ(Reap(pid), 0) << "a client got a wrong answer (named on its standard error)";
  }
  // Each signature holds its own caller's content, as openssl reads it.
  for (int k = 0; k < CLIENTS; ++k)
    for (int i = 0; i < CALLS; i += 4) {
      const std::string envelope = work / ("out/" + std::to_string(k) + "-" + std::to_string(i) + ".p7m");
      ASSERT_TRUE(fs::exists(envelope)) << envelope;
      EXPECT_EQ(VerifiedContent(envelope), "client " + std::to_string(k) + " call " + std::to_string(i));
    }
  EXPECT_GT(bus->ServicePid(), 0) << "the service stayed up";
}

// Before anybody logged on, a call that its paths alone refuse answers so without asking for a
// key. Then logged on, so that nothing but the paths themselves stops the work: the file type and
// wiping, the signature and the time-stamp token, and opening each answer at once, the creation
// and the opening with the input-file code, and each sets its own last error text.
TEST_F(ServiceBusTest, PathsToAFifoOrADeviceAreAnsweredWithACodeAndHoldNothingUp) {
  const std::string folder = work / "speciali";
  fs::create_directories(folder);
  std::string skipped;
  std::vector<lumadex::testsupport::NamedPath> inputs = lumadex::testsupport::SpecialFiles(folder, &skipped);
  if (!skipped.empty()) std::cout << "[ skipped ] " << skipped << std::endl;
  {
    const QString fifo = QString::fromStdString(folder + "/fifo");
    const QString subfolder = QString::fromStdString(folder + "/folder");
    const QString text = QString::fromStdString(work / "testo.txt"), out = QString::fromStdString(work / "out.p7m");
    WriteFile(work / "testo.txt", CONTENT);
    const QString detached = QString::fromStdString(work / "separata.p7s");
    RunTool({"openssl", "cms", "-sign", "-binary", "-in", work / "testo.txt", "-signer",
             SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-outform", "DER", "-out",
             detached.toStdString()});
    const QString enveloped = QString::fromStdString(work / "cifrato.p7m");
    RunTool({"openssl", "cms", "-encrypt", "-binary", "-in", work / "testo.txt", "-outform", "DER", "-out",
             enveloped.toStdString(), SharedTestPki().CertPem("signer")});
    // Outputs no file can be made at: the library's code for them, 20101.
    const QString nowhere = QString::fromStdString(work / "manca/out.p7m");
    const struct {
      const char* name;
      std::function<int()> call;
      int code;
    } beforeLogon[] = {
        {"signature of a FIFO", [&] { return CreateFile(fifo, out, 0, {}, 0); }, 20100},
        {"qualified signature into a folder", [&] { return CreateFile(text, subfolder, 3, {}, 0); }, 20101},
        {"signature into a folder that is not there", [&] { return CreateFile(text, nowhere, 0, {}, 0); }, 20101},
        {"decryption into a folder that is not there", [&] { return OpenFile(enveloped, nowhere); }, 20101},
        {"signature over a file of proc", [&] { return CreateFile(text, "/proc/self/comm", 0, {}, 0); }, 20101},
        {"signature into a folder of sysfs", [&] { return CreateFile(text, "/sys/kernel/firma.p7m", 0, {}, 0); },
         20101},
        {"encryption for oneself of a FIFO", [&] { return CreateFile(fifo, out, 1, "ONLYME", 0); }, 20100},
        {"signer added to a detached signature of a FIFO", [&] { return CreateFile(detached, out, 0, fifo, 1); }, 20100},
        {"opening of a FIFO", [&] { return OpenFile(fifo, out); }, 20100},
        {"detached signature checked against a FIFO", [&] { return OpenFile(detached, fifo); }, 20100},
    };
    for (const auto& row : beforeLogon) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(row.call(), row.code);
    }
    EXPECT_EQ(Wait(service->IsLogged()).value(), 0);
  }
  ASSERT_EQ(LogonWithKey(), 0);
  inputs.push_back({"/dev/zero", "/dev/zero"});
  const std::vector<std::string> fifos = {folder + "/fifo"};
  const lumadex::testsupport::FolderState before(folder);
  service->setTimeout(20000 * lumadex::testsupport::TimeScale());
  // The answer, or -1 when none came in time (the FIFO then let go, so that the service goes on).
  const auto answered = [&](auto reply, auto value) {
    reply.waitForFinished();
    if (reply.isError()) lumadex::testsupport::ReleaseFifos(fifos);
    return reply.isError() ? -1 : value(reply);
  };
  const QString out = QString::fromStdString(work / "out.p7m");
  const QString outputText = Wait(service->Error2String(20101)).value();
  WriteFile(work / "documento.txt", CONTENT);
  // Leaves the output-file text behind, which the call after must not show as its own.
  const auto unwritable = [&] {
    EXPECT_EQ(Wait(service->P7CreateFile(QString::fromStdString(work / "documento.txt"),
                                         QString::fromStdString(work / "manca/out.p7m"), 0, {}, 0, 0, 0, 1))
                  .argumentAt<1>(),
              20101);
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.what);
    const QString in = QString::fromStdString(input.path);
    unwritable();
    const int type = answered(service->GetFileTypeP7(in), [](auto& r) { return r.template argumentAt<3>(); });
    EXPECT_EQ(type, 20100);
    EXPECT_EQ(service->lastErrorString(), Wait(service->Error2String(type)).value());
    for (int op : {0, 2}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(answered(service->P7CreateFile(in, out, op, {}, 0, 0, 0, 1),
                         [](auto& r) { return r.template argumentAt<1>(); }),
                20100);
    }
    EXPECT_EQ(answered(service->P7OpenFile(in, out, 0, 0), [](auto& r) { return r.template argumentAt<1>(); }), 20100);
    unwritable();
    const int wiped = answered(service->WipeFile(in), [](auto& r) { return r.value(); });
    EXPECT_NE(wiped, 0);
    EXPECT_EQ(service->lastErrorCode(), wiped);
    EXPECT_EQ(service->lastErrorString(), Wait(service->Error2String(wiped)).value());
    EXPECT_NE(service->lastErrorString(), outputText);
  }
  EXPECT_EQ(before.Changes(), "");
  EXPECT_FALSE(fs::exists(work / "out.p7m"));
}

// The writers of the service with an output that is their input under another name, or no
// regular file: each answers 20101 before it writes anything, the input keeps its bytes, and the
// thing at the output stays what it was. Each writer is first shown to work.
TEST_F(ServiceBusTest, WritersRefuseTheirInputAndAnythingButARegularFileAsOutput) {
  ASSERT_EQ(LogonWithKey(), 0);
  const std::string text = work / "contratto.txt";
  WriteFile(text, CONTENT);
  ASSERT_EQ(Wait(service->P7CreateFile(QString::fromStdString(text), QString::fromStdString(work / "firmato.p7m"), 0,
                                       {}, 0, 0, 0, 1))
                .argumentAt<1>(),
            0);
  using Writer = std::function<int(const std::string& in, const std::string& out)>;
  const auto create = [this](const QString& options) -> Writer {
    return [this, options](const std::string& in, const std::string& out) {
      return Wait(service->P7CreateFile(QString::fromStdString(in), QString::fromStdString(out), 0, options, 0, 0, 0,
                                        1))
          .argumentAt<1>();
    };
  };
  const struct {
    const char* name;
    std::string input;
    Writer write;
  } writers[] = {
      {"signature", text, create({})},
      {"detached signature", text, create("detach")},
      {"opening", work / "firmato.p7m",
       [this](const std::string& in, const std::string& out) {
         return Wait(service->P7OpenFile(QString::fromStdString(in), QString::fromStdString(out), 0, 0))
             .argumentAt<1>();
       }},
  };
  const QString outputText = Wait(service->Error2String(20101)).value();
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    lumadex::testsupport::ExpectForbiddenOutputsRefused(writer.input, work / writer.name, 20101, writer.write,
                                                        [&] { EXPECT_EQ(service->lastErrorString(), outputText); });
  }
}

// A document of size bytes that differ from one another's neighbours, and its bytes turned over.
std::string Document(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A document written to while the service reads it to sign or encrypt it by a program that has it
// open (other bytes of the same size over it from the start, also through a shared mapping whose
// pages it wrote already, which moves none of the file's times; or truncated and written again)
// gets no signature and no encryption: 20107 (20100 for another size found by a read), and nothing
// is written beside it.
TEST_F(ServiceBusTest, ADocumentWrittenToWhileItIsSignedOrEncryptedGetsNoOutput) {
  using lumadex::testsupport::HeldWriter;
  const std::string document = work / "documento.bin";
  const std::string bytes = Document(4 << 20);
  std::string other = bytes;
  for (char& byte : other) byte = static_cast<char>(~byte);
  const struct {
    const char* name;
    int read;  // the read of the document, from 1, before which it changes
    HeldWriter::Through through;
    bool truncated;
  } changes[] = {
      {"overwritten in place at a read in the middle", 8, HeldWriter::Through::FILE, false},
      {"rewritten through a shared mapping at a read in the middle", 8, HeldWriter::Through::MAPPING, false},
      {"truncated and written again at the first read", 1, HeldWriter::Through::FILE, true},
  };
  const struct {
    const char* name;
    const char* key;  // of the session
    int op;
    const char* options;
  } roads[] = {{"signature", "signer", 0, ""}, {"encryption", "encrypt", 1, "ONLYME"}};
  for (const auto& road : roads) {
    ASSERT_EQ(LogonWithKey(road.key), 0);
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(road.name) + ", " + change.name);
      fs::remove(document + ".p7m");
      WriteFile(document, bytes);
      HeldWriter writer(document, change.through);
      ASSERT_EQ(writer.Error(), "");
      lumadex::testsupport::ReadHold hold(document, change.read, [&] {
        EXPECT_TRUE(change.truncated ? writer.Rewrite(other) : writer.Write(0, other));
      });
      if (!hold.Error().empty()) GTEST_SKIP() << hold.Error();
      const int result = CreateFile(QString::fromStdString(document), QString::fromStdString(document + ".p7m"),
                                    road.op, road.options, 0);
      EXPECT_GE(hold.Reads(), change.read);
      EXPECT_TRUE(result == 20107 || result == 20100) << result;
      EXPECT_EQ(Names(work.path), std::set<std::string>{"documento.bin"});
    }
  }
}

// A program that opens the document for writing while the service reads it, at the last of the
// service's passes over it (a signature in base64, a signer or a counter-signer added to an
// envelope), finds a lease on it, waits only until the service lets go, and writes: the call
// answers 20107 with nothing written, and the service goes on with its session.
TEST_F(ServiceBusTest, AProgramThatOpensTheDocumentAtTheLastPassLeavesTheServiceRunning) {
  ASSERT_EQ(LogonWithKey(), 0);
  const std::string document = work / "documento.bin", envelope = work / "documento.p7m";
  const std::string bytes = Document(4 << 20);
  WriteFile(document, bytes);
  ASSERT_EQ(CreateFile(QString::fromStdString(document), QString::fromStdString(envelope), 0, {}, 0), 0);
  const pid_t pid = bus->ServicePid();
  const struct {
    const char* name;
    std::string source;
    int addsign, format;
  } roads[] = {
      {"signature in base64", document, 0, 2},
      {"parallel signer", envelope, 1, 1},
      {"countersigner", envelope, 10, 1},
  };
  const std::string folder = work / "letto";
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string input = folder + "/" + fs::path(road.source).filename().string(), out = folder + "/uscita";
    fs::copy_file(road.source, input);
    std::string other = ReadFile(input);
    for (char& byte : other) byte = static_cast<char>(~byte);
    const auto call = [&] {
      return Wait(service->P7CreateFile(QString::fromStdString(input), QString::fromStdString(out), 0, {}, 0,
                                        road.addsign, 0, road.format))
          .argumentAt<1>();
    };
    // The reads of the whole call; the writer comes at its last read but one, in the last pass.
    int reads = 0;
    {
      lumadex::testsupport::ReadHold count(input, 0, nullptr);
      if (!count.Error().empty()) GTEST_SKIP() << count.Error();
      ASSERT_EQ(call(), 0);
      reads = count.Reads();
    }
    fs::remove(out);
    std::optional<lumadex::testsupport::OpeningWriter> writer;
    int result = -1;
    {
      lumadex::testsupport::ReadHold hold(input, reads - 1, [&] {
        writer.emplace(input, other, lumadex::testsupport::HeldWriter::Through::FILE);
      });
      result = call();
    }
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(writer->Finish());
    EXPECT_TRUE(writer->Waited()) << "no lease on the document";
    EXPECT_EQ(result, 20107);
    EXPECT_EQ(Names(folder), std::set<std::string>{fs::path(input).filename().string()});
    EXPECT_EQ(bus->ServicePid(), pid);
  }
  EXPECT_EQ(CreateFile(QString::fromStdString(document), QString::fromStdString(work / "ancora.p7m"), 0, {}, 0), 0);
  EXPECT_EQ(bus->ServicePid(), pid);
}

// A stop signal while the service signs a large document ends it, and nothing of the call is left
// beside the document: its output was a file without a name, or, on a file system without such
// files, its named temporary file is removed before the service ends. A log-out's SIGTERM and
// SIGHUP together stop it as one signal does.
TEST_F(ServiceBusTest, AStopSignalDuringASignatureLeavesNothingBesideTheDocument) {
  lumadex::testsupport::NamedFilesFolder fuse(work / "vista-di", work / "fuse");
  if (!fuse.Error().empty()) std::cout << "[ skipped ] a folder without unnamed files: " << fuse.Error() << std::endl;
  const struct {
    const char* name;
    std::vector<int> sent;
    std::string folder;
    bool named;
  } stops[] = {
      {"SIGTERM, files without a name", {SIGTERM}, work / "locale", false},
      {"SIGHUP, named files", {SIGHUP}, fuse.Path(), true},
      {"SIGINT, named files", {SIGINT}, fuse.Path(), true},
      {"a log-out's SIGTERM and SIGHUP, named files", {SIGTERM, SIGHUP}, fuse.Path(), true},
  };
  const std::string bytes = Document(8 << 20);
  for (const auto& stop : stops) {
    if (stop.named && !fuse.Error().empty()) continue;
    SCOPED_TRACE(stop.name);
    fs::create_directories(stop.folder);
    const std::string document = stop.folder + "/documento.bin";
    WriteFile(document, bytes);
    ASSERT_EQ(LogonWithKey(), 0);
    const pid_t pid = bus->ServicePid();
    ASSERT_GT(pid, 0);
    std::set<std::string> whileHeld;
    bool ended = false;
    {
      // Held in the middle of its pass, the call is still writing when the service is told to stop.
      lumadex::testsupport::ReadHold hold(document, 4, [&] {
        whileHeld = Names(stop.folder);
        for (const int signal : stop.sent) kill(pid, signal);
        ended = WaitForExit(pid, 30s);
      });
      if (!hold.Error().empty()) GTEST_SKIP() << hold.Error();
      auto reply = service->P7CreateFile(QString::fromStdString(document),
                                         QString::fromStdString(document + ".p7m"), 0, {}, 0, 0, 0, 1);
      reply.waitForFinished();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(whileHeld.size(), stop.named ? 2u : 1u) << "the call was writing when it was stopped";
    EXPECT_EQ(Names(stop.folder), std::set<std::string>{"documento.bin"});
    Reconnect();
  }
}

// The count-th read of a file by any process (as ReadHold counts them) waits until Release(),
// which the end of the object implies.
class HeldRead {
 public:
  HeldRead(const std::string& path, int count)
      : released_(go_.get_future().share()), hold_(path, count, [this] {
          reached_ = true;
          released_.wait();
        }) {}
  ~HeldRead() { Release(); }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  const std::string& Error() const { return hold_.Error(); }
  // Whether the read has come and waits.
  bool Reached() { return WaitUntil([this] { return reached_.load(); }, 30s); }
  void Release() {
    if (!releaseSent_.exchange(true)) go_.set_value();
  }

 private:
  std::promise<void> go_;
  std::shared_future<void> released_;
  std::atomic<bool> reached_{false}, releaseSent_{false};
  lumadex::testsupport::ReadHold hold_;
};

// A call whose caller leaves the bus while the service reads its input is abandoned: nothing
// takes the output's name and no temporary file stays beside it (in a folder of named temporary
// files too), for a signature as for an opened content. The service goes on for the others.
TEST_F(ServiceBusTest, ACallWhoseCallerLeavesMidwayPlacesNothing) {
  lumadex::testsupport::NamedFilesFolder fuse(work / "vista-di", work / "fuse");
  if (!fuse.Error().empty()) std::cout << "[ skipped ] a folder without unnamed files: " << fuse.Error() << std::endl;
  ASSERT_EQ(LogonWithKey(), 0);
  const std::string bytes = Document(8 << 20);
  WriteFile(work / "documento.bin", bytes);
  ASSERT_EQ(CreateFile(QString::fromStdString(work / "documento.bin"), QString::fromStdString(work / "firmato.p7m"), 0,
                       {}, 0),
            0);
  const auto signature = [](const std::string& in) {
    return std::vector<std::string>{"P7CreateFile", "s:" + in, "s:" + in + ".p7m", "i:0", "s:", "i:0", "i:0", "i:0",
                                    "i:1"};
  };
  const auto opening = [](const std::string& in) {
    return std::vector<std::string>{"P7OpenFile", "s:" + in, "s:" + in + ".txt", "i:0", "i:0"};
  };
  const struct {
    const char* name;
    std::string folder;
    bool named;
    std::string input;  // copied into the folder
    std::function<std::vector<std::string>(const std::string&)> call;
  } rows[] = {
      {"signature, files without a name", work / "locale", false, work / "documento.bin", signature},
      {"signature, named files", fuse.Path(), true, work / "documento.bin", signature},
      {"opening, files without a name", work / "aperto", false, work / "firmato.p7m", opening},
  };
  const pid_t pid = bus->ServicePid();
  for (const auto& row : rows) {
    if (row.named && !fuse.Error().empty()) continue;
    SCOPED_TRACE(row.name);
    fs::create_directories(row.folder);
    const std::string name = fs::path(row.input).filename(), input = row.folder + "/" + name;
    fs::copy_file(row.input, input, fs::copy_options::overwrite_existing);
    {
      HeldRead held(input, 4);
      if (!held.Error().empty()) GTEST_SKIP() << held.Error();
      const std::unique_ptr<Caller> caller = bus->StartCaller(row.call(input));
      ASSERT_FALSE(caller->name.isEmpty());
      ASSERT_TRUE(held.Reached());
      caller->Kill();
      ASSERT_TRUE(WaitUntil([&] { return !conn.interface()->isServiceRegistered(caller->name).value(); }));
      // Answered at once by the service's main thread, which has heard by then that the caller left.
      Wait(service->Error2String(1));
      held.Release();
      // Answered in order behind the abandoned call.
      EXPECT_EQ(Wait(service->GetFileTypeP7({})).argumentAt<3>(), 9999);
    }
    EXPECT_EQ(Names(row.folder), std::set<std::string>{name});
    EXPECT_EQ(bus->ServicePid(), pid);
  }
}

// A call under way when the service loses its bus is abandoned: its caller is told that the
// connection closed, and nothing is placed, or left, beside the document.
TEST_F(ServiceBusTest, ACallUnderWayWhenTheBusIsLostPlacesNothing) {
  const std::string folder = work / "documenti", document = folder + "/documento.bin";
  fs::create_directories(folder);
  WriteFile(document, Document(8 << 20));
  {
    ServiceBus own;
    const std::string errors = work / "servizio.err";
    const pid_t pid = own.Spawn({own.Program()}, errors);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return own.ServicePid() == pid; }));
    QDBusConnection client = own.Connect();
    ASSERT_EQ(LogonWithKeyFile(client, SharedTestPki().P12("signer"), TestPki::PASSWORD), 0);
    Proxy proxy(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, client);
    proxy.setTimeout(INT_MAX);
    HeldRead held(document, 4);
    if (!held.Error().empty()) {
      kill(pid, SIGKILL);
      Reap(pid);
      GTEST_SKIP() << held.Error();
    }
    auto reply = proxy.P7CreateFile(QString::fromStdString(document), QString::fromStdString(document + ".p7m"), 0, {},
                                    0, 0, 0, 1);
    const bool reached = held.Reached();
    own.KillBus();
    // Once the service has heard of it, its call reads on.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(errors).find("connessione al bus di sessione perduta") != std::string::npos; }))
        << ReadFile(errors);
    held.Release();
    const bool ended = WaitForExit(pid, 20s);
    if (!ended) kill(pid, SIGKILL);
    Reap(pid);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WaitUntil([&] { return reply.isFinished(); }));
    EXPECT_TRUE(reply.isError());
  }
  bus->Export();
  EXPECT_EQ(Names(folder), std::set<std::string>{"documento.bin"});
}

// The service has no caller's folder: a relative name is refused before anything is read or
// written, and nothing lands in the service's own working folder.
TEST_F(ServiceBusTest, RelativePathsAreRefusedWithTheirCodes) {
  ASSERT_EQ(LogonWithKey(), 0);
  const std::string text = work / "contratto.txt";
  WriteFile(text, CONTENT);
  const QString in = QString::fromStdString(text);
  const QString attached = QString::fromStdString(work / "firmato.p7m");
  const QString detached = QString::fromStdString(work / "separato.p7m");
  ASSERT_EQ(Wait(service->P7CreateFile(in, attached, 0, {}, 0, 0, 0, 1)).argumentAt<1>(), 0);
  ASSERT_EQ(Wait(service->P7CreateFile(in, detached, 0, "detach", 0, 0, 0, 1)).argumentAt<1>(), 0);
  const uint pid = conn.interface()->servicePid(wrapperservice::BUS_NAME).value();
  const fs::path serviceFolder = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd");
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(serviceFolder)) found.insert(entry.path().filename());
    return found;
  };
  const std::set<std::string> before = names();
  const QString absent = QString::fromStdString(work / "nuovo.p7m");

  const auto create = [this](const QString& i, const QString& o, const QString& options, int addsign) {
    return CreateFile(i, o, 0, options, addsign);
  };
  const auto open = [this](const QString& i, const QString& o) { return OpenFile(i, o); };
  const struct {
    const char* name;
    std::function<int()> call;
    int code;
  } rows[] = {
      {"signature of a relative input", [&] { return create("contratto.txt", absent, {}, 0); }, 20100},
      {"signature to a relative output", [&] { return create(in, "nuovo.p7m", {}, 0); }, 20101},
      {"signer added to a detached envelope, its content relative",
       [&] { return create(detached, absent, "contratto.txt", 1); }, 20100},
      {"opening of a relative input", [&] { return open("firmato.p7m", absent); }, 20100},
      {"opening to a relative output", [&] { return open(attached, "contratto.txt"); }, 20101},
      {"detached signature checked against relative content", [&] { return open(detached, "contratto.txt"); }, 20100},
      {"type of a relative input", [&] { return Wait(service->GetFileTypeP7("contratto.txt")).argumentAt<3>(); }, 20100},
      {"wipe of a relative input", [&] { return Wait(service->WipeFile("contratto.txt")).value(); }, 20100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.code);
    EXPECT_EQ(service->lastErrorString(), Wait(service->Error2String(row.code)).value());
  }
  // Words, not paths: options given to a signer added to an envelope that holds its content are
  // the library's to judge.
  EXPECT_NE(create(attached, absent, "detach", 1), 20100);
  EXPECT_EQ(names(), before) << serviceFolder;
  EXPECT_EQ(ReadFile(text), CONTENT);
}

TEST_F(ServiceBusTest, ACallWithWrongArgumentTypesGetsABusErrorAndTheServiceStaysUp) {
  QDBusMessage call = QDBusMessage::createMethodCall(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH,
                                                     wrapperservice::METHOD_INTERFACE, "P7CreateBuffer");
  call << QString("not bytes") << QString("op");
  const QDBusMessage reply = conn.call(call, QDBus::Block, 20000);
  EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(Wait(service->Error2String(20101)).value().toStdString(), "Errore in apertura file output");
}

// A time stamp whose caller leaves, or whose bus is lost, while the authority keeps silent drops
// its wait on the authority at once, as it drops its reads: the one worker goes on to the others'
// calls, or the service ends, long before the authority's time-out (here ten minutes).
TEST_F(ServiceBusTest, ATimeStampWaitEndsWithItsCallerOrItsBus) {
  lumadex::testsupport::TsaPeer tsa(SharedTestPki());
  tsa.ServeNothing();
  const std::string folder = work / "marche", document = folder + "/documento.txt";
  fs::create_directories(folder);
  WriteFile(document, CONTENT);
  const std::vector<std::string> stamp = {"P7CreateFile", "s:" + document, "s:" + document + ".tsr", "i:2", "s:",
                                          "i:0", "i:0", "i:0", "i:1"};
  // Each query carries a nonce of its own: a new one has reached the authority when its last
  // request changes.
  std::vector<unsigned char> seen;
  const auto reachedAuthority = [&] {
    const bool reached = WaitUntil([&] { return tsa.LastRequest() != seen; });
    seen = tsa.LastRequest();
    return reached;
  };
  {
    ServiceBus own("Plugins\\TSSPlugin\\enabled=1\r\nPlugins\\TSSPlugin\\connectiontype=1\r\n"
                   "Plugins\\TSSPlugin\\timeout=600\r\nPlugins\\TSSPlugin\\url=" + tsa.HttpUrl() + "\r\n");
    const std::string errors = work / "servizio.err";
    const pid_t pid = own.Spawn({own.Program()}, errors);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return own.ServicePid() == pid; }));
    Proxy proxy(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, own.Connect());
    // Answered once the library is up: from then on a caller's question is answered at once.
    Wait(proxy.Error2String(1));
    {
      const std::unique_ptr<Caller> caller = own.StartCaller(stamp);
      ASSERT_FALSE(caller->name.isEmpty());
      ASSERT_TRUE(reachedAuthority());
      caller->Kill();
      // Answered in order behind the abandoned call, within the bus's own time-out.
      EXPECT_EQ(Wait(proxy.GetFileTypeP7({})).argumentAt<3>(), 9999);
    }
    const std::unique_ptr<Caller> caller = own.StartCaller(stamp);
    ASSERT_FALSE(caller->name.isEmpty());
    ASSERT_TRUE(reachedAuthority());
    own.KillBus();
    const bool ended = WaitForExit(pid, 20s);
    if (!ended) kill(pid, SIGKILL);
    Reap(pid);
    EXPECT_TRUE(ended) << ReadFile(errors);
  }
  bus->Export();
  EXPECT_EQ(Names(folder), std::set<std::string>{"documento.txt"});
}

}  // namespace
}  // namespace servicetest
