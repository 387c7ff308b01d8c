// The service's windows in this process under the offscreen platform: the tray menu of each
// login state, the close question and what follows it, the box of a failed tray login, a token
// removal. The service object runs on the GUI thread as in the program; the test drives it
// from its own thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDBusConnectionInterface>
#include <QDBusPendingReply>
#include <QMenu>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "com.vantorel.Lumadex.IQVWrapperCom_adaptor.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "service/ClientRegistry.h"
#include "service/CommandLine.h"
#include "service/LibraryText.h"
#include "service/QVWrapperCom.h"
#include "service/ServiceNames.h"
#include "service/ServiceResources.h"
#include "service/TrayMenu.h"
#include "service/WrapperService.h"
#include "service/tests/EventRecorder.h"
#include "service/tests/NoteFiles.h"
#include "service/tests/ServiceBus.h"
#include "platform/AtomicOutputHook.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/NamedFilesFolder.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace servicetest {
namespace {

namespace dd = dialogdriver;
using namespace wrapperservice;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TestPki;

// The texts of a menu; "-" for a separator.
std::vector<std::string> Items(QMenu* menu) {
  std::vector<std::string> items;
  for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return items;
}

TEST(TrayMenuTest, EachLoginStateShowsItsItemsAndTheEnginesOffers) {
  ASSERT_TRUE(dd::StartGui());
  MenuFeatures none;
  MenuFeatures all{true, true, true, true, true, true};
  const MenuText defaults = [](const char*, const char* text) { return QString::fromUtf8(text); };
  struct Case {
    int state;
    MenuFeatures features;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {1, none, {"Menu", "-", "Logout", "Chiavi utente", "TrustList", "Configurazione", "Esci"}},
      {1, all, {"Menu", "-", "Logout", "Cambio Pin", "Cambio Puk", "Sblocco Pin", "Installa Certificati",
                "Chiavi utente", "Richiedi Certificati", "Rubrica", "TrustList", "Configurazione", "Esci"}},
      {0, none, {"Menu", "-", "Login", "TrustList", "Configurazione", "Esci"}},
      {0, all, {"Menu", "-", "Login", "Richiedi Certificati", "Rubrica", "TrustList", "Configurazione", "Esci"}},
      {2, none, {"Menu", "-", "Login(timeout)", "Logout", "TrustList", "Configurazione", "Esci"}},
  };
  for (const Case& c : cases) {
    dd::OnGui([&] {
      QMenu menu;
      FillTrayMenu(&menu, c.state, c.features, defaults);
      EXPECT_EQ(Items(&menu), c.items) << "state " << c.state;
      EXPECT_FALSE(menu.actions().first()->isEnabled());
      for (QAction* a : menu.actions()) {
        if (a->text() == "Esci") {
            EXPECT_EQ(a->data().toInt(), CMD_EXIT);
        }
        if (a->text().startsWith("Login")) {
            EXPECT_EQ(a->data().toInt(), CMD_LOGIN);
        }
      }
    });
  }
}

TEST(CommandLineTest, SwitchesAreWholeWordsAfterDashOrSlashInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    Switch expected;
  };
  for (const Case& c : std::vector<Case>{{{"-Test"}, Switch::Test},
                                         {{"/tEsT"}, Switch::Test},
                                         {{"--Test"}, Switch::Test},
                                         {{"--reconfig"}, Switch::Reconfig},
                                         {{"---Test"}, Switch::None},
                                         {{"-Testing"}, Switch::None},
                                         {{"Test"}, Switch::None},
                                         {{"x", "/reconfig"}, Switch::Reconfig},
                                         {{"-RegServerPerUser"}, Switch::RegServerPerUser},
                                         {{"-regserver"}, Switch::RegServer},
                                         {{"/Service"}, Switch::Service},
                                         {{}, Switch::None}})
    EXPECT_EQ(FindSwitch(c.args), c.expected) << (c.args.empty() ? "" : c.args.back());
}

TEST(LibraryTextTest, AStrayByteBecomesItsLatin1CharacterAndTheRestStaysUtf8) {
  struct Case {
    const char* bytes;
    QString expected;
  };
  for (const Case& c : std::vector<Case>{{"Citt\xc3\xa0", QString::fromUtf8("Città")},
                                         {"Citt\xe0 \xc3\xa8 \xe2\x82\xac", QString::fromUtf8("Città è €")},
                                         {"fine \xe2\x82", QString::fromUtf8("fine \u00e2\u0082")},
                                         {"\xef\xbf\xbd", QString(QChar::ReplacementCharacter)}})
    EXPECT_EQ(LibraryText(c.bytes), c.expected) << c.bytes;
  EXPECT_TRUE(LibraryText(nullptr).isNull());
}

TEST(TimeoutTest, LoginTimeOutsBecomeTimerPeriodsThatATimerHolds) {
  struct Case {
    int seconds, loginMs, idleMs;
  };
  for (const Case& c : std::vector<Case>{{60, 60000, 300000},
                                         {1, 1000, 5000},
                                         {0, 0, 300000},
                                         {-5, 0, 300000},
                                         {2000000000, 429496000, 2147480000}}) {
    const TimeoutPeriods p = PeriodsForLoginTimeout(c.seconds);
    EXPECT_EQ(p.loginMs, c.loginMs) << c.seconds;
    EXPECT_EQ(p.idleMs, c.idleMs) << c.seconds;
  }
}

// The service in this process, owning its name on the test's private bus.
class InProcessService {
 public:
  // notes: where the service notes the outputs it places (none when empty); answered: runs right
  // after each answer went out.
  explicit InProcessService(ServiceBus& bus, const std::string& notes = {}, std::function<void()> answered = {})
      : conn_(bus.Connect()) {
    dd::OnGui([&] {
      ServiceOptions options;
      options.programFolder = bus.Install();
      options.placementNotes = notes;
      options.answered = answered;
      options.bus = conn_;
      service = new CQVWrapperService(options);
      com_ = new CQVWrapperCom(*service, service);
      new IQVWrapperComAdaptor(com_);
      new DQVWrapperEventsAdaptor(com_);
      new DesktopAdaptor(com_);
      conn_.registerObject(OBJECT_PATH, com_);
      conn_.interface()->registerService(BUS_NAME);
      QObject::connect(service, &CQVWrapperService::Ready, [this] { ready_ = true; });
      QObject::connect(service, &CQVWrapperService::Finished, [this] { finished_ = true; });
      service->Start();
    });
    EXPECT_TRUE(dd::WaitUntil([&] { return ready_.load(); }));
  }
  ~InProcessService() {
    dd::OnGui([&] { service->EndQuietly(); });
    // A test that failed may leave a dialog that the session worker waits for.
    EXPECT_TRUE(dd::WaitUntil(
        [&] {
          if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->done(0);
          return finished_.load();
        },
        std::chrono::seconds(20)));
    dd::OnGui([&] {
      conn_.unregisterObject(OBJECT_PATH);
      conn_.interface()->unregisterService(BUS_NAME);
      delete service;
    });
  }
  bool Finished() const { return finished_; }

  CQVWrapperService* service = nullptr;

 private:
  QDBusConnection conn_;
  CQVWrapperCom* com_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> finished_{false};
};

class ServiceUiTest : public ::testing::Test {
 protected:
  static inline ServiceBus* bus = nullptr;
  static void SetUpTestSuite() {
    ASSERT_TRUE(dd::StartGui());
    dd::OnGui([] { EXPECT_TRUE(LoadServiceResources(LUMADEX_STAGE_DIR)); });
    bus = new ServiceBus();
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }

  // Events as a connection of the GUI thread receives them.
  struct Events {
    EventRecorder* recorder = nullptr;
    Events() {
      QDBusConnection conn = bus->Connect();
      dd::OnGui([&] { recorder = new EventRecorder(conn); });
    }
    ~Events() {
      dd::OnGui([&] { delete recorder; });
    }
    QStringList Seen() {
      QStringList seen;
      dd::OnGui([&] { seen = recorder->seen; });
      return seen;
    }
    bool WaitFor(int count) {
      return dd::WaitUntil([&] { return recorder->seen.size() >= count; });
    }
  };

  // A second connection that calls Attach, as a client's create step does.
  QDBusConnection AttachedClient() {
    QDBusConnection client = bus->Connect();
    client.call(QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Attach"));
    return client;
  }
};

TEST_F(ServiceUiTest, WithoutClientsEsciClosesWithoutAskingAndSendsClosingThenTheCloseMessage) {
  InProcessService s(*bus);
  Events events;
  std::vector<std::string> items;
  dd::OnGui([&] {
    QMenu menu;
    s.service->FillMenu(&menu);
    items = Items(&menu);
  });
  EXPECT_EQ(items, (std::vector<std::string>{"Menu", "-", "Login", "TrustList", "Configurazione", "Esci"}));
  dd::OnGui([&] { s.service->RunTrayCommand(CMD_EXIT); });
  EXPECT_FALSE(dd::MessageBoxOpen());
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_EQ(events.Seen(), QStringList({"99", "close"}));
  EXPECT_TRUE(dd::WaitUntil([&] { return s.Finished(); }));
}

TEST_F(ServiceUiTest, WithAClientTheCloseQuestionDecidesAndUpdateClosesWithoutAsking) {
  {
    InProcessService s(*bus);
    QDBusConnection client = AttachedClient();
    ASSERT_TRUE(dd::WaitUntil([&] { return s.service->Clients().Count() == 1; }));
    Events events;
    dd::OnGui([&] { QMetaObject::invokeMethod(s.service, [&] { s.service->RunTrayCommand(CMD_EXIT); }, Qt::QueuedConnection); });
    dd::MessageBoxSeen box = dd::AnswerMessageBox(QMessageBox::Cancel);
    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.text, "Attività in corso! Vuoi chiudere comunque?");
    EXPECT_EQ(box.caption, "Security Client");
    EXPECT_TRUE(dd::WaitUntil([&] { return !dd::MessageBoxOpen(); }));
    bool closing = true;
    dd::OnGui([&] { closing = s.service->Closing(); });
    EXPECT_FALSE(closing) << "cancelled while a client is attached";

    dd::OnGui([&] { QMetaObject::invokeMethod(s.service, [&] { s.service->RunTrayCommand(CMD_EXIT); }, Qt::QueuedConnection); });
    ASSERT_TRUE(dd::AnswerMessageBox(QMessageBox::Ok).found);
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.Seen(), QStringList({"99", "close"}));
  }
  {
    InProcessService s(*bus);
    QDBusConnection client = AttachedClient();
    ASSERT_TRUE(dd::WaitUntil([&] { return s.service->Clients().Count() == 1; }));
    Events events;
    // Posted by the configuration dialog to the owner window when an update is to be installed.
    dd::OnGui([&] { platform::PostCommand(platform::HwndFromWidget(s.service->OwnerWindow()), ID_CLOSE_FOR_UPDATE); });
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_FALSE(dd::MessageBoxOpen());
    EXPECT_EQ(events.Seen(), QStringList({"99", "close"}));
  }
}

TEST_F(ServiceUiTest, ClientObjectsSharingAConnectionAreCountedEach) {
  InProcessService s(*bus);
  QDBusConnection client = AttachedClient();
  client.call(QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Attach"));
  ASSERT_TRUE(dd::WaitUntil([&] { return s.service->Clients().Count() == 1; }));
  // One object lets go: the other still holds the connection as a client.
  client.call(QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Release"));
  int count = -1;
  dd::OnGui([&] { count = s.service->Clients().Count(); });
  EXPECT_EQ(count, 1);
  client.call(QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Release"));
  EXPECT_TRUE(dd::WaitUntil([&] { return s.service->Clients().Count() == 0; }));
}

TEST_F(ServiceUiTest, TheMainClientTheServiceStartedIsNoReasonToAskAndClosesOnTheMessage) {
  InProcessService s(*bus);
  bool started = false;
  dd::OnGui([&] { started = s.service->StartMainClient(); });
  ASSERT_TRUE(started);
  // The stand-in attaches as the main client does.
  ASSERT_TRUE(dd::WaitUntil([&] { return s.service->Clients().Count() == 1; }));
  Events events;
  dd::OnGui([&] { QMetaObject::invokeMethod(s.service, [&] { s.service->RunTrayCommand(CMD_EXIT); }, Qt::QueuedConnection); });
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_FALSE(dd::MessageBoxOpen());
  bool running = true;
  EXPECT_TRUE(dd::WaitUntil([&] { return !(running = s.service->MainClientRunning()); }));
}

TEST_F(ServiceUiTest, AFailedTrayLoginShowsTheErrorText) {
  InProcessService s(*bus);
  dd::OnGui([&] { s.service->RunTrayCommand(CMD_LOGIN); });
  // The engine asks for its key file; the user cancels.
  ASSERT_TRUE(dd::WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
  EXPECT_FALSE(dd::MessageBoxOpen());
  dd::CloseAllDialogs();
  dd::MessageBoxSeen box = dd::AnswerMessageBox(QMessageBox::Ok);
  ASSERT_TRUE(box.found);
  EXPECT_FALSE(box.text.empty());
  EXPECT_EQ(box.caption, "KDL");
  EXPECT_EQ(s.service->LoginState(), 0);
}

TEST_F(ServiceUiTest, ATokenRemovalLogsOutWithTwoLogoutEvents) {
  InProcessService s(*bus);
  Events events;
  const TestPki& pki = SharedTestPki();
  const std::string p12 = pki.P12("signer");
  std::atomic<int> result{-1};
  s.service->Post([&] { result = s.service->Login("P12_ENGINE", p12.c_str(), TestPki::PASSWORD, nullptr); });
  ASSERT_TRUE(events.WaitFor(1));
  ASSERT_EQ(result.load(), 0);
  // As the engine's reader thread reports it.
  std::thread([] { CQVWrapperService::WrapperCallback(2, "P12_ENGINE", 0); }).join();
  ASSERT_TRUE(events.WaitFor(3));
  EXPECT_EQ(events.Seen(), QStringList({"10", "11", "11"}));
  EXPECT_EQ(s.service->LoginState(), 0);
  int icon = 0;
  EXPECT_TRUE(dd::WaitUntil([&] { return (icon = s.service->CurrentIcon()) == ICON_LOGGED_OUT; }));
}


// A member of connection's own, called and waited for from the test's thread.
QDBusMessage CallNow(QDBusConnection& connection, const char* member, const QVariantList& arguments = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, member);
  call.setArguments(arguments);
  return connection.call(call, QDBus::Block, 10000);
}

TEST_F(ServiceUiTest, MembersThatReadNoSessionAreAnsweredWhileAnotherClientsLoginDialogIsOpen) {
  InProcessService s(*bus);
  QDBusConnection first = bus->Connect();
  QDBusMessage logon = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Logon");
  logon << QString("P12_ENGINE") << QString::fromStdString(SharedTestPki().P12("signer")) << QString() << QString();
  QDBusPendingCall login = first.asyncCall(logon, INT_MAX);
  // The engine asks for the password, and the dialog stays open until the answers came.
  ASSERT_TRUE(dd::WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }));

  QDBusConnection second = bus->Connect();
  struct Case {
    const char* member;
    QVariantList arguments;
  };
  for (const Case& c : std::vector<Case>{{"Error2String", {20101}},
                                         {"GetConfValue", {QString("BaseConfig"), QString("LoginTimeout")}},
                                         {"IsLogged", {}},
                                         {"MeaningOfLife", {}}}) {
    const QDBusMessage answer = CallNow(second, c.member, c.arguments);
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << c.member << ": " << answer.errorMessage().toStdString();
  }
  bool dialogOpen = false;
  dd::OnGui([&] { dialogOpen = QApplication::activeModalWidget() != nullptr; });
  EXPECT_TRUE(dialogOpen) << "answered while the dialog was open";
  EXPECT_EQ(CallNow(second, "Error2String", {20101}).arguments().value(0).toString().toStdString(),
            "Errore in apertura file output");

  dd::CloseAllDialogs();
  login.waitForFinished();
  EXPECT_FALSE(login.isError());
}

TEST_F(ServiceUiTest, ANotAvailableBoxIsAnsweredWhenItClosesAndHoldsUpNoOtherCaller) {
  InProcessService s(*bus);
  QDBusConnection first = bus->Connect();
  QDBusPendingCall verify =
      first.asyncCall(QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Verify") << QString("x"),
                      INT_MAX);
  ASSERT_TRUE(dd::WaitUntil([] { return dd::MessageBoxOpen(); }));
  // The session worker is free while the box waits for its user.
  QDBusConnection second = bus->Connect();
  const QDBusMessage type = CallNow(second, "GetFileTypeP7", {QString()});
  ASSERT_EQ(type.type(), QDBusMessage::ReplyMessage) << type.errorMessage().toStdString();
  EXPECT_EQ(type.arguments().value(3).toInt(), 9999);
  EXPECT_FALSE(verify.isFinished()) << "answered only when the box closes";

  const dd::MessageBoxSeen box = dd::AnswerMessageBox(QMessageBox::Ok);
  EXPECT_EQ(box.text, "Non disponibile.5");
  EXPECT_EQ(box.caption, "Security Wrapper Alert");
  verify.waitForFinished();
  EXPECT_FALSE(verify.isError()) << verify.error().message().toStdString();
}

// The dialogs shown in this process, by object name, in the order they opened.
class ShownDialogs {
 public:
  ShownDialogs() {
    dd::OnGui([&] {
      recorder_ = new Recorder;
      qApp->installEventFilter(recorder_);
    });
  }
  ~ShownDialogs() {
    dd::OnGui([&] { delete recorder_; });
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    dd::OnGui([&] { names = recorder_->names; });
    return names;
  }

 private:
  // An event filter lives on the thread of what it watches.
  struct Recorder : QObject {
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Show)
        if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow())
          names.push_back(dialog->objectName().toStdString());
      return false;
    }
    std::vector<std::string> names;
  };
  Recorder* recorder_ = nullptr;
};

TEST_F(ServiceUiTest, ACallerKilledWhileItsCallWaitsBehindAnotherClientsDialogGetsNoDialogAndNoOutput) {
  const int scale = lumadex::testsupport::TimeScale();
  const QString p12 = QString::fromStdString(SharedTestPki().P12("signer"));
  struct Case {
    const char* what;
    bool answered;  // the first client's login dialog: answered with the password, or cancelled
    bool released;  // the killed caller let go of its object before
  };
  for (const Case& c : std::vector<Case>{{"the first login answered", true, false},
                                         {"the first login cancelled", false, false},
                                         {"the caller released its object before", true, true}}) {
    SCOPED_TRACE(c.what);
    InProcessService s(*bus);
    ShownDialogs shown;
    TempDir work;
    lumadex::testsupport::WriteFile(work / "contratto.txt", "Contratto da firmare.\n");
    const std::string output = work / "contratto.txt.p7m";

    QDBusConnection first = bus->Connect();
    QDBusMessage logon = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "Logon");
    logon << QString("P12_ENGINE") << p12 << QString() << QString();
    QDBusPendingCall login = first.asyncCall(logon, INT_MAX);
    const dd::Dialog password = dd::WaitForDialog("P12PasswordDialog");
    ASSERT_TRUE(password);

    // Once logged in, this signature would need nothing more from a user.
    std::vector<std::string> args{"P7CreateFile", "s:" + (work / "contratto.txt"), "s:" + output, "i:0", "s:",
                                  "i:0", "i:0", "i:0", "i:1"};
    if (c.released) args.insert(args.begin(), "--release");
    const std::unique_ptr<Caller> second = bus->StartCaller(args, std::chrono::seconds(20 * scale));
    ASSERT_FALSE(second->name.isEmpty());
    second->Kill();
    ASSERT_TRUE(dd::WaitUntil([&] { return !s.service->Clients().OnBus(second->name); }));
    bool open = false;
    dd::OnGui([&] { open = password && password->isVisible(); });
    ASSERT_TRUE(open) << "the first client's dialog stays";

    if (c.answered) {
      ASSERT_TRUE(dd::SetText(password, 1000, TestPki::PASSWORD));
      ASSERT_TRUE(dd::Click(password, platform::IDOK));
    } else {
      ASSERT_TRUE(dd::Click(password, platform::IDCANCEL));
    }
    login.waitForFinished();
    ASSERT_FALSE(login.isError()) << login.error().message().toStdString();
    EXPECT_EQ(QDBusPendingReply<int>(login).value() == 0, c.answered);

    // Answered in order behind the killed caller's call: that one ran, or was dropped.
    QDBusConnection third = bus->Connect();
    QDBusMessage type = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "GetFileTypeP7");
    type << QString();
    QDBusPendingCall marker = third.asyncCall(type, INT_MAX);
    const bool answered = dd::WaitUntil([&] { return marker.isFinished(); }, std::chrono::seconds(20 * scale));
    EXPECT_TRUE(answered) << "held up by a dialog shown for the caller that left";
    EXPECT_EQ(shown.Names(), std::vector<std::string>{"P12PasswordDialog"});
    EXPECT_FALSE(std::filesystem::exists(output)) << "signed for a caller that had gone";
    if (!answered) dd::CloseAllDialogs();
  }
}

TEST_F(ServiceUiTest, ATokenRemovalHandledAfterANewerLoginLeavesTheNewSession) {
  InProcessService s(*bus);
  Events events;
  const std::string p12 = SharedTestPki().P12("signer");
  std::atomic<int> first{-1}, second{-1};
  s.service->Post([&] { first = s.service->Login("P12_ENGINE", p12.c_str(), TestPki::PASSWORD, nullptr); });
  ASSERT_TRUE(events.WaitFor(1));
  ASSERT_EQ(first.load(), 0);

  // The worker is held while the newer session is queued; the removal of the first one's token
  // is reported behind it.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  s.service->Post([open] { open.wait(); });
  s.service->Post([&] {
    s.service->Logout();
    second = s.service->Login("P12_ENGINE", p12.c_str(), TestPki::PASSWORD, nullptr);
  });
  std::thread([] { CQVWrapperService::WrapperCallback(2, "P12_ENGINE", 0); }).join();
  std::atomic<bool> done{false};
  s.service->Post([&] { done = true; });
  gate.set_value();
  ASSERT_TRUE(dd::WaitUntil([&] { return done.load(); }));
  ASSERT_EQ(second.load(), 0);
  // Events come in the order they were sent: once a marker came, every earlier one did.
  s.service->FireWrapperEvent(77);
  ASSERT_TRUE(dd::WaitUntil([&] { return events.recorder->seen.contains("77"); }));
  EXPECT_EQ(events.Seen(), QStringList({"10", "11", "10", "77"}));
  EXPECT_EQ(s.service->LoginState(), 1);
}

// A call abandoned after its output took the name of a person's file (its caller killed, or the
// bus lost, between the library's last look and the rename, or the bus lost while the answer goes
// out) leaves the disk as it was before the call: the output goes and the person's file is back,
// under its name and nothing else, for a signature and an opened content, also in a folder
// without exchanges (FUSE), and in a folder the person moves as the call ends. Answered, the same
// call leaves its output alone in the person's file's place, also in a folder moved as it ends.
// Either way the service notes the output on disk before it takes the name, and drops the note
// once the call is settled.
TEST_F(ServiceUiTest, ACallAbandonedOnceItsOutputTookTheNamePutsBackTheFileItReplaced) {
  TempDir work;
  lumadex::testsupport::NamedFilesFolder fuse(work / "vista-di", work / "fuse");
  if (!fuse.Error().empty()) std::cout << "[ skipped ] a FUSE folder: " << fuse.Error() << std::endl;
  void* library = dlopen("libVtrSecurityWrapper.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  lumadex::testsupport::WriterHook hook(
      reinterpret_cast<lumadex::testsupport::WriterHook::Setter>(dlsym(library, "LumadexSetWriterHook")));
  dlclose(library);
  const auto signature = [](const std::string& document) {
    return std::pair(document, std::vector<std::string>{"P7CreateFile", "s:" + document, "s:" + document + ".p7m", "i:0",
                                                        "s:", "i:0", "i:0", "i:0", "i:1"});
  };
  const auto opening = [](const std::string& document) {
    return std::pair(document + ".p7m",
                     std::vector<std::string>{"P7OpenFile", "s:" + document + ".p7m", "s:" + document, "i:0", "i:0"});
  };
  const struct {
    const char* what;
    std::string folder;
    std::function<std::pair<std::string, std::vector<std::string>>(const std::string& document)> call;  // its output
    bool busLost;  // else the caller is killed
    int answer = 0;  // of the call answered
    bool folderMoved = false;  // right before the output takes its name
  } rows[] = {
      {"a signature, its caller killed", work / "firma", signature, false},
      // No engine here checks the signer's certificate, which the opening says.
      {"an opened content, its caller killed", work / "apertura", opening, false, 20127},
      {"a signature in a folder without exchanges, its caller killed", fuse.Path() + "/firma", signature, false},
      {"a signature, its caller killed, the folder moved", work / "spostata", signature, false, 0, true},
      {"a signature, the bus lost", work / "bus", signature, true},
  };
  const std::string p12 = SharedTestPki().P12("signer");
  for (const auto& row : rows) {
    if (row.folder.rfind(fuse.Path(), 0) == 0 && !fuse.Error().empty()) continue;
    SCOPED_TRACE(row.what);
    std::optional<ServiceBus> own;
    ServiceBus& calls = row.busLost ? own.emplace() : *bus;
    const std::string notes = work / "note";
    std::filesystem::create_directories(notes);
    const auto Notes = [&] { return std::distance(std::filesystem::directory_iterator(notes), {}); };
    std::atomic<bool> reached{false};
    InProcessService s(calls, notes);
    std::atomic<int> login{-1};
    s.service->Post([&] { login = s.service->Login("P12_ENGINE", p12.c_str(), TestPki::PASSWORD, nullptr); });
    ASSERT_TRUE(dd::WaitUntil([&] { return login.load() >= 0; }));
    ASSERT_EQ(login.load(), 0);
    std::filesystem::create_directories(row.folder);
    const std::string document = row.folder + "/contratto.txt";
    lumadex::testsupport::WriteFile(document, "Contratto da firmare.\n");
    const auto [input, args] = row.call(document);
    const std::string output = args[2].substr(2);
    // The call answered: its output in place of whatever stood there, and nothing beside.
    const auto answered = [&](const std::vector<std::string>& sent) {
      QDBusMessage call = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE,
                                                         QString::fromStdString(sent[0]));
      for (size_t at = 1; at < sent.size(); ++at) {
        if (sent[at][0] == 'i')
          call << std::stoi(sent[at].substr(2));
        else
          call << QString::fromStdString(sent[at].substr(2));
      }
      const QDBusMessage answer = calls.Connect().call(call, QDBus::Block, INT_MAX);
      return answer.type() == QDBusMessage::ReplyMessage ? answer.arguments().value(1).toInt() : -1;
    };
    // The envelope to open, signed first.
    if (input != document) {
      ASSERT_EQ(answered(signature(document).second), 0);
    }
    lumadex::testsupport::WriteFile(output, "della persona");
    ASSERT_EQ(chmod(output.c_str(), 0640), 0);
    const std::set<std::string> names{std::filesystem::path(input).filename(), std::filesystem::path(output).filename(),
                                      "contratto.txt"};
    // Where the folder ends, and its move, when the row moves it.
    const std::string moved = row.folderMoved ? row.folder + "-altrove" : row.folder;
    const auto move = [&] {
      if (row.folderMoved) std::filesystem::rename(row.folder, moved);
    };
    const std::string outputThere = moved + "/" + std::filesystem::path(output).filename().string();

    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    const auto release = [&go, sent = std::make_shared<bool>(false)] {
      if (!std::exchange(*sent, true)) go.set_value();
    };
    std::atomic<long> notedBeforeTheName{-1};
    hook.At(LUMADEX_WRITER_ACTS, output, [&] {
      notedBeforeTheName = Notes();
      reached = true;
      move();
      released.wait();
    });
    {
      const std::unique_ptr<Caller> caller = calls.StartCaller(args);
      ASSERT_FALSE(caller->name.isEmpty());
      const bool held = dd::WaitUntil([&] { return reached.load(); });
      if (held) {
        if (row.busLost)
          calls.KillBus();
        else
          caller->Kill();
      }
      const bool abandoned = held && dd::WaitUntil([&] { return s.service->CallAbandoned(); });
      release();
      ASSERT_TRUE(held) << "the library reached the moment before its rename";
      ASSERT_TRUE(abandoned);
    }
    hook.Cancel();
    const auto Names = [&] {
      std::set<std::string> found;
      for (const auto& entry : std::filesystem::directory_iterator(moved)) found.insert(entry.path().filename());
      return found;
    };
    if (row.busLost) {
      // A service without its bus ends, once the call is done.
      ASSERT_TRUE(dd::WaitUntil([&] { return s.Finished(); }, std::chrono::seconds(20)));
    } else {
      // Answered in order behind the abandoned call.
      QDBusMessage marker = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "GetFileTypeP7");
      marker << QString();
      ASSERT_EQ(calls.Connect().call(marker, QDBus::Block, INT_MAX).type(), QDBusMessage::ReplyMessage);
    }
    EXPECT_EQ(notedBeforeTheName.load(), 1);
    EXPECT_EQ(Notes(), 0);
    EXPECT_EQ(Names(), names);
    EXPECT_EQ(lumadex::testsupport::ReadFile(outputThere), "della persona");
    struct stat st {};
    EXPECT_EQ(lstat(outputThere.c_str(), &st) == 0 ? st.st_mode & 07777 : 0, 0640u);
    if (row.busLost) continue;
    if (row.folderMoved) {
      std::filesystem::rename(moved, row.folder);
      hook.At(LUMADEX_WRITER_ACTS, output, move);
    }
    EXPECT_EQ(answered(args), row.answer);
    hook.Cancel();
    // The file replaced goes once the answer is out, before the next call starts.
    QDBusMessage marker = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "GetFileTypeP7");
    marker << QString();
    ASSERT_EQ(calls.Connect().call(marker, QDBus::Block, INT_MAX).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(Names(), names);
    EXPECT_EQ(Notes(), 0);
    EXPECT_NE(lumadex::testsupport::ReadFile(outputThere), "della persona");
  }
}

// Once a call's outcome is decided, right before its answer goes out, its outputs stay, whatever
// becomes of its caller or of the bus then: a caller that stays on the bus, one that ends as soon as
// its answer came (as a one-shot caller does), and one whose bus is lost once the answer came, each
// told 0, find the signature in place of the file it replaced, with nothing beside it. The call's
// note says so before the answer goes out: a service killed right after its answer leaves the
// outputs to the next one, which removes the file they replaced and says so.
TEST_F(ServiceUiTest, AnAnsweredCallKeepsItsOutputsWhateverBecomesOfItsCallerOrTheBus) {
  TempDir work;
  enum class Then { STAYS, ENDS, BUS_LOST, SERVICE_KILLED };
  const struct {
    const char* what;
    Then then;  // once the answer went out
  } rows[] = {
      {"a caller that stays on the bus", Then::STAYS},
      {"a caller that ends on its answer", Then::ENDS},
      {"the service killed once its answer went out", Then::SERVICE_KILLED},
      // Last: the service ends with its bus.
      {"the bus lost once the answer came", Then::BUS_LOST},
  };
  const std::string p12 = SharedTestPki().P12("signer");
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<ServiceBus> own;
    ServiceBus& calls = row.then == Then::BUS_LOST ? own.emplace() : *bus;
    const std::string folder = work / std::to_string(run++), notes = folder + "-note";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(notes);
    const std::string document = folder + "/contratto.txt", output = document + ".p7m";
    lumadex::testsupport::WriteFile(document, "Contratto da firmare.\n");
    lumadex::testsupport::WriteFile(output, "della persona");
    QDBusConnection watch = calls.Connect();
    std::atomic<Caller*> caller{nullptr};
    std::atomic<bool> armed{false};
    std::string told, settling;
    // What a service killed right now leaves to the next one: its notes, as those of a process
    // that ended, and the files as they are.
    const auto settledByTheNext = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(notes)) {
        const std::string note = lumadex::testsupport::ReadFile(entry.path());
        lumadex::testsupport::WriteFile(notes + "/0-0-0-" + entry.path().filename().string(),
                                        WithField(note, "avvio", std::to_string(std::stoull(OwnStart()) + 1)));
      }
      wrapperservice::PlacementRecords(notes).SettleLeftOvers();
    };
    InProcessService s(calls, notes, [&] {
      if (!armed.exchange(false)) return;
      // The answer may come before the caller has said who it is.
      ASSERT_TRUE(dd::WaitUntil([&] { return caller.load() != nullptr; }));
      switch (row.then) {
        case Then::STAYS:
          break;
        case Then::ENDS:
          EXPECT_TRUE(dd::WaitUntil([&] { return !watch.interface()->isServiceRegistered(caller.load()->name).value(); }));
          break;
        case Then::BUS_LOST:
          told = caller.load()->Answer();
          calls.KillBus();
          break;
        case Then::SERVICE_KILLED:
          settling = LogOf(settledByTheNext);
          break;
      }
    });
    std::atomic<int> login{-1};
    s.service->Post([&] { login = s.service->Login("P12_ENGINE", p12.c_str(), TestPki::PASSWORD, nullptr); });
    ASSERT_TRUE(dd::WaitUntil([&] { return login.load() >= 0; }));
    ASSERT_EQ(login.load(), 0);
    std::vector<std::string> args{"P7CreateFile", "s:" + document, "s:" + output, "i:0", "s:", "i:0", "i:0", "i:0", "i:1"};
    if (row.then == Then::STAYS || row.then == Then::SERVICE_KILLED) args.insert(args.begin(), "--stay");
    armed = true;
    const std::unique_ptr<Caller> sent = calls.StartCaller(args);
    ASSERT_FALSE(sent->name.isEmpty());
    caller = sent.get();
    if (row.then == Then::BUS_LOST) {
      // A service without its bus ends, once the call is done.
      ASSERT_TRUE(dd::WaitUntil([&] { return s.Finished(); }, std::chrono::seconds(20)));
    } else {
      told = sent->Answer();
      // Answered in order behind the call.
      QDBusMessage marker = QDBusMessage::createMethodCall(BUS_NAME, OBJECT_PATH, METHOD_INTERFACE, "GetFileTypeP7");
      marker << QString();
      ASSERT_EQ(calls.Connect().call(marker, QDBus::Block, INT_MAX).type(), QDBusMessage::ReplyMessage);
    }
    EXPECT_FALSE(armed.load());
    EXPECT_EQ(told, "0");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"contratto.txt", "contratto.txt.p7m"}));
    const std::string signature = lumadex::testsupport::ReadFile(output);
    EXPECT_EQ(signature.substr(0, 1), "\x30") << signature;
    EXPECT_TRUE(std::filesystem::is_empty(notes));
    if (row.then == Then::SERVICE_KILLED) {
      EXPECT_NE(settling.find("tolto il file che c'era prima"), std::string::npos) << settling;
    }
  }
}

}  // namespace
}  // namespace servicetest
