// The basket server out of process on a private bus, started by activation and without a
// display, with the stand-in signing service: gdbus and a proxy generated from the interface
// file (each on its own connection) as clients.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "basket/BasketNames.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "com.vantorel.Lumadex.IWrapperCom2_proxy.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/PrivateMounts.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/peers/BusRelay.h"

namespace {

using namespace batchor;
namespace ts = clientkit::testsupport;
using Proxy = ComVantorelLumadexIWrapperCom2Interface;

int connections = 0;

// A client of its own: a new connection, so a new caller for the server.
struct Client {
  QString name = QStringLiteral("basket-client-%1").arg(++connections);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  std::unique_ptr<Proxy> proxy = std::make_unique<Proxy>(BUS_NAME, OBJECT_PATH, bus);

  Client() { proxy->setTimeout(60000); }
  ~Client() { Leave(); }
  void Leave() {
    proxy.reset();
    bus = QDBusConnection(QString());  // the last reference goes with the name below
    QDBusConnection::disconnectFromBus(name);
  }
  int Open(int nDoc, int docType, int preview = 0, int signType = 0, int opType = 0) {
    return proxy->OpenBasketSign(nDoc, docType, signType, opType, preview, 1).value();
  }
  int Write(const QByteArray& content, const QString& ext = QStringLiteral(".txt"), const QString& index = "0") {
    return proxy->WriteBasketSign(content, ext, QStringLiteral("nome"), index).value();
  }
  int Read() {
    QDBusPendingReply<QByteArray, QString, int> reply = proxy->ReadBasketSign();
    reply.waitForFinished();
    return reply.isError() ? -999 : reply.argumentAt<2>();
  }
};

bool ServerRunning() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(BUS_NAME).value();
}

// The working copies in the clients' temporary folder and below it.
QStringList TemporaryFiles() {
  QStringList found;
  QDirIterator it(clientkit::ClientTempFolder(), {QStringLiteral("kdltmp*")}, QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) found << it.next();
  return found;
}

// Batchor started by hand as a child of the test, on the test's bus or on the bus at address;
// through command when given (which ends by starting Batchor in its own process).
pid_t StartBatchor(const QString& address = {}, std::vector<std::string> command = {BATCHOR_PATH}) {
  const std::string variable = "DBUS_SESSION_BUS_ADDRESS=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (address.isEmpty() || strncmp(*entry, variable.c_str(), variable.size()) != 0) environment.push_back(*entry);
  if (!address.isEmpty()) environment.push_back(variable + address.toStdString());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// The child's exit status (128 + the signal that ended it); -1 when it did not end in time.
int EndOf(pid_t pid) {
  int status = 0;
  pid_t ended = 0;
  servicetest::WaitUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; });
  if (ended != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The process that owns the basket server's name on the bus of connection; 0 when none.
pid_t Owner(const QDBusConnection& connection) {
  const QDBusReply<uint> pid = connection.interface()->servicePid(BUS_NAME);
  return pid.isValid() ? pid_t(pid.value()) : 0;
}

class BasketBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The bus hands its environment on: the server it starts has no display.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
    ts::StartTestBus({{BUS_NAME, {BATCHOR_PATH, "-Embedding"}}});
    servicetest::EnsureApplication();
  }
  static void TearDownTestSuite() { ts::StopTestBus(); }
  void SetUp() override { ts::Reset(); }
  void TearDown() override {
    Client cleaner;
    cleaner.proxy->CloseBasketSign().waitForFinished();
  }
};

TEST_F(BasketBusTest, GdbusMeetsTheContractWithCodesAsValuesAndWrongCallsAsBusErrors) {
  const std::string base = std::string("gdbus call --session --dest ") + BUS_NAME + " --object-path " + OBJECT_PATH +
                           " --method " + METHOD_INTERFACE + ".";
  auto gdbus = [&](const std::string& call, int* status) {
    return lumadex::testsupport::RunTool({"sh", "-c", base + call + " 2>&1"}, status);
  };
  int status = -1;
  const std::string introspection = lumadex::testsupport::RunTool(
      {"gdbus", "introspect", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH}, &status);
  ASSERT_EQ(status, 0);
  for (const char* member : {"OpenBasketSign", "WriteBasketSign", "ReadBasketSign", "CloseBasketSign", "lastError"})
    EXPECT_NE(introspection.find(member), std::string::npos) << member;
  EXPECT_EQ(gdbus("OpenBasketSign 2 2 0 0 1 9", &status), "(6005,)\n");
  EXPECT_EQ(gdbus("ReadBasketSign", &status), "(@ay [], '', 6018)\n");
  EXPECT_EQ(gdbus("WriteBasketSign '[]' '' '' ''", &status), "(6014,)\n");
  // Wrong argument types and order: the bus refuses the call, the server stays.
  gdbus("OpenBasketSign \"'due'\" 2 0 0 1 1", &status);
  EXPECT_NE(status, 0);
  gdbus("WriteBasketSign 'a' 2", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(gdbus("CloseBasketSign", &status), "(0,)\n");
}

TEST_F(BasketBusTest, DocumentCheckAnswersAndLeavesNoTemporaryFile) {
  Client client;
  ASSERT_EQ(client.Open(9, 1), BASKET_OK);
  struct Row {
    const char* what;
    const char* member;
    QJsonObject answer;
    int code;
  };
  const Row rows[] = {
      {"no envelope: a plain document", "GetFileTypeP7", {{"code", 20102}}, BASKET_OK},
      {"signed, DER", "GetFileTypeP7", {{"code", 0}, {"i", QJsonArray{1, 1, 0}}}, BASKET_OK},
      {"kind out of range", "GetFileTypeP7", {{"code", 0}, {"i", QJsonArray{1, 9, 0}}}, KIND_OUT_OF_RANGE},
      {"the service's own code", "GetFileTypeP7", {{"code", 20302}}, 20302},
      {"service not reached", "Attach", {{"error", "org.freedesktop.DBus.Error.Failed"}}, NO_SERVICE},
  };
  for (const Row& row : rows) {
    ts::Reset();
    ts::Push(QString::fromLatin1(row.member), row.answer);
    EXPECT_EQ(client.Write("Perché sì.\n"), row.code) << row.what;
    EXPECT_TRUE(TemporaryFiles().isEmpty()) << row.what;
    if (row.code == NO_SERVICE) continue;
    const auto checks = ts::Calls(QStringLiteral("GetFileTypeP7"));
    ASSERT_EQ(checks.size(), 1u) << row.what;
    const QString checked = checks[0].at(1).toString();
    EXPECT_TRUE(clientkit::IsInsideClientTempFolder(checked) && clientkit::IsWorkingCopyName(checked)) << row.what;
    // Each check ends the service's login session and lets its object go.
    EXPECT_EQ(ts::Calls(QStringLiteral("Logout")).size(), 1u) << row.what;
    EXPECT_EQ(ts::Calls(QStringLiteral("Release")).size(), 1u) << row.what;
  }
  // Two accepted, the others not counted: seven still expected.
  EXPECT_EQ(client.Read(), NOT_COMPLETE);
}

TEST_F(BasketBusTest, BadDocumentsAreRefusedAndTheServerStays) {
  Client client;
  ASSERT_EQ(client.Open(2, 2), BASKET_OK);
  EXPECT_EQ(client.Write("relativo/nota.txt"), BAD_ARGUMENT);
  EXPECT_EQ(client.Write("/tmp/nota.txt", QStringLiteral("/../x")), BAD_ARGUMENT);
  // Paths that cannot be signed: refused before the service is asked, the server still answers.
  TempDir dir;
  const std::string fifo = dir / "pipe.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  lumadex::testsupport::WriteFile(dir / "a\x01b.txt", "testo");
  lumadex::testsupport::WriteFile(dir / "buono.txt", "testo");
  for (const std::string& path : {std::string("/nonexistent/x.txt"), dir.path, std::string("/dev/null"),
                                  std::string("/dev/zero"), fifo, std::string("/proc/self/environ"),
                                  dir / "a\x01b.txt"}) {
    EXPECT_EQ(client.Write(QByteArray::fromStdString(path)), BAD_ARGUMENT) << path;
  }
  EXPECT_EQ(client.Write(QByteArray::fromStdString(dir / "buono.txt"), QStringLiteral(".t\nxt")), BAD_ARGUMENT);
  EXPECT_TRUE(ts::Calls(QStringLiteral("GetFileTypeP7")).empty());
  EXPECT_EQ(client.Write(QByteArray::fromStdString(dir / "buono.txt")), BASKET_OK);
  client.proxy->CloseBasketSign().waitForFinished();

  ASSERT_EQ(client.Open(1, 1), BASKET_OK);
  EXPECT_EQ(client.Write(QByteArray("a\0b", 3), QString()), BASKET_OK);  // no extension
  const auto checks = ts::Calls(QStringLiteral("GetFileTypeP7"));
  EXPECT_EQ(checks.size(), 2u);
}

TEST_F(BasketBusTest, EachCallerHasItsOwnLastResultsAndCallsAreAnsweredInOrder) {
  TempDir dir;
  lumadex::testsupport::WriteFile(dir / "a.txt", "testo");
  Client first, second;
  EXPECT_EQ(first.Open(1, 2, 0, 2), BAD_ARGUMENT);
  EXPECT_EQ(first.proxy->lastError().value(), BAD_ARGUMENT);
  EXPECT_EQ(second.proxy->lastError().value(), 0);
  EXPECT_TRUE(second.proxy->lastSigned().value().isEmpty());

  ASSERT_EQ(first.Open(1, 2), BASKET_OK);
  // The check takes a while; the question after it waits for its turn and sees its code.
  ts::Push(QStringLiteral("GetFileTypeP7"), {{"code", 20302}, {"delay", 300}});
  QStringList order;
  QDBusPendingCall write = first.proxy->WriteBasketSign(QByteArray::fromStdString(dir / "a.txt"), ".txt", "a.txt", "0");
  QDBusPendingReply<int> last = first.proxy->lastError();
  QDBusPendingReply<int> other = second.proxy->OpenBasketSign(1, 2, 0, 0, 0, 1);
  QDBusPendingCallWatcher w1(write), w2(last), w3(other);
  QObject::connect(&w1, &QDBusPendingCallWatcher::finished, [&] { order << "write"; });
  QObject::connect(&w2, &QDBusPendingCallWatcher::finished, [&] { order << "lastError"; });
  QObject::connect(&w3, &QDBusPendingCallWatcher::finished, [&] { order << "open"; });
  ASSERT_TRUE(servicetest::WaitUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, QStringList({"write", "lastError", "open"}));
  EXPECT_EQ(last.value(), 20302);
  EXPECT_EQ(other.value(), ALREADY_OPEN);
}

TEST_F(BasketBusTest, ABasketWhoseClientLeftTheBusIsClosed) {
  TempDir dir;
  lumadex::testsupport::WriteFile(dir / "a.txt", "testo");
  Client second;
  {
    Client first;
    ASSERT_EQ(first.Open(2, 2), BASKET_OK);
    ASSERT_EQ(first.Write(QByteArray::fromStdString(dir / "a.txt")), BASKET_OK);
    EXPECT_EQ(second.Open(1, 2), ALREADY_OPEN);
  }
  ASSERT_TRUE(servicetest::WaitUntil([&] { return second.Open(1, 2) == BASKET_OK; }));
}

TEST_F(BasketBusTest, ASilentRunWhoseClientLeftStopsAfterItsDocument) {
  TempDir dir;
  Client second;
  {
    Client first;
    ASSERT_EQ(first.Open(3, 2), BASKET_OK);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      lumadex::testsupport::WriteFile(dir / name, "testo");
      ASSERT_EQ(first.Write(QByteArray::fromStdString(dir / name)), BASKET_OK);
    }
    for (int i = 0; i < 3; ++i) ts::Push("P7CreateFile", {{"write", "firmato"}, {"delay", 400}});
    first.proxy->ReadBasketSign();
    ASSERT_TRUE(servicetest::WaitUntil([] { return !ts::Calls("P7CreateFile").empty(); }));
  }
  ASSERT_TRUE(servicetest::WaitUntil([&] { return second.Open(1, 2) == BASKET_OK; }));
  EXPECT_EQ(ts::Calls("P7CreateFile").size(), 1u);
  // The document signed when its client left gets nothing placed beside it: nobody collects it.
  EXPECT_EQ(QDir(QString::fromStdString(dir.path)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList({"a.txt", "b.txt", "c.txt"}));
}

// The signing service cannot be reached when the basket is to be signed: the run stops with its
// code, and the server goes on answering.
TEST_F(BasketBusTest, WithoutTheServiceASilentRunStopsAndTheServerStays) {
  TempDir dir;
  lumadex::testsupport::WriteFile(dir / "a.txt", "testo");
  Client client;
  ASSERT_EQ(client.Open(1, 2), BASKET_OK);
  ASSERT_EQ(client.Write(QByteArray::fromStdString(dir / "a.txt")), BASKET_OK);
  ts::Push(QStringLiteral("Attach"), {{"error", "org.freedesktop.DBus.Error.Failed"}});
  EXPECT_EQ(client.Read(), STOPPED);
  EXPECT_TRUE(ts::Calls(QStringLiteral("P7CreateFile")).empty());
  EXPECT_EQ(client.Read(), STOPPED);
  EXPECT_EQ(client.proxy->CloseBasketSign().value(), BASKET_OK);
  EXPECT_EQ(client.Open(1, 2), BASKET_OK);
}

TEST_F(BasketBusTest, WithoutADisplayAReviewEndsAsCancelled) {
  TempDir dir;
  lumadex::testsupport::WriteFile(dir / "a.txt", "testo");
  Client client;
  ASSERT_EQ(client.Open(1, 2, 1), BASKET_OK);
  ASSERT_EQ(client.Write(QByteArray::fromStdString(dir / "a.txt")), BASKET_OK);
  EXPECT_EQ(client.Read(), CANCELLED);
  EXPECT_EQ(client.Read(), CANCELLED);
  EXPECT_EQ(client.Open(1, 2), ALREADY_OPEN);
  EXPECT_EQ(client.proxy->CloseBasketSign().value(), BASKET_OK);
  EXPECT_EQ(client.Open(1, 2), BASKET_OK);
}

// A stop signal, as a log-out sends to every program of the session, ends the server as when it
// is idle: the call it serves is answered, and the working copy of the document it checks goes.
// A log-out's SIGTERM and SIGHUP together ask for that one stop.
TEST_F(BasketBusTest, AStopSignalEndsTheServerAsWhenIdleWithoutItsWorkingCopies) {
  const struct {
    const char* what;
    std::vector<int> stops;
  } rows[] = {{"SIGTERM", {SIGTERM}}, {"a log-out's SIGTERM and SIGHUP", {SIGTERM, SIGHUP}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(servicetest::WaitUntil([] { return !ServerRunning(); }));  // the last one's, idle
    const pid_t batchor = StartBatchor();
    ASSERT_TRUE(servicetest::WaitUntil([&] { return Owner(QDBusConnection::sessionBus()) == batchor; }));
    Client client;
    ASSERT_EQ(client.Open(1, 1), BASKET_OK);
    ts::Push(QStringLiteral("GetFileTypeP7"), {{"code", 20102}, {"delay", 1500}});
    QDBusPendingReply<int> write = client.proxy->WriteBasketSign("Perché sì.\n", ".txt", "nome", "0");
    ASSERT_TRUE(servicetest::WaitUntil([] { return !TemporaryFiles().isEmpty(); }));
    for (const int stop : row.stops) kill(batchor, stop);
    EXPECT_EQ(EndOf(batchor), 0);
    write.waitForFinished();
    EXPECT_FALSE(write.isError()) << qPrintable(write.error().message());
    EXPECT_EQ(write.value(), BASKET_OK);
    EXPECT_TRUE(TemporaryFiles().isEmpty()) << qPrintable(TemporaryFiles().join(' '));
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .filter(QStringLiteral("batchor")).isEmpty());
  }
}

// A server whose bus is lost while it asks for its name ends, as one that loses its bus later
// does (the bus goes silent once the request reached it, then the connection is cut).
TEST_F(BasketBusTest, AServerEndsWhenItsBusIsLostWhileItAsksForItsName) {
  lumadex::testsupport::BusRelay relay(getenv("DBUS_SESSION_BUS_ADDRESS"));
  relay.HoldAnswersAfter("RequestName");
  const pid_t batchor = StartBatchor(QString::fromStdString(relay.Address()));
  ASSERT_TRUE(servicetest::WaitUntil([&] { return relay.Holding(); }));
  relay.Drop();
  EXPECT_EQ(EndOf(batchor), 0);
}

// What a server killed outright left goes at the next start of one, whatever bus it serves;
// what a server that runs holds, and the working copies of other programs, stay.
TEST_F(BasketBusTest, ALaterStartRemovesWhatAKilledServerLeftAndNothingElse) {
  const QDBusConnection bus = QDBusConnection::sessionBus();
  auto checking = [&](pid_t batchor, Client& client, int delayMs) {
    EXPECT_TRUE(servicetest::WaitUntil([&] { return Owner(bus) == batchor; }));
    EXPECT_EQ(client.Open(1, 1), BASKET_OK);
    ts::Push(QStringLiteral("GetFileTypeP7"), {{"code", 20102}, {"delay", delayMs}});
    const QStringList before = TemporaryFiles();
    const size_t asked = ts::Calls(QStringLiteral("GetFileTypeP7")).size();
    client.proxy->WriteBasketSign("Perché sì.\n", ".txt", "nome", "0");
    QStringList made;
    // Until the service holds the call (and its answer, which no later server may take).
    EXPECT_TRUE(servicetest::WaitUntil([&] {
      made = TemporaryFiles();
      for (const QString& file : before) made.removeAll(file);
      return !made.isEmpty() && ts::Calls(QStringLiteral("GetFileTypeP7")).size() > asked;
    }));
    return made;
  };
  ASSERT_TRUE(servicetest::WaitUntil([] { return !ServerRunning(); }));
  const pid_t killed = StartBatchor();
  Client first;
  const QStringList left = checking(killed, first, 60000);
  kill(killed, SIGKILL);
  ASSERT_EQ(EndOf(killed), 128 + SIGKILL);
  ASSERT_FALSE(left.isEmpty());
  ASSERT_TRUE(QFile::exists(left[0]));

  const pid_t running = StartBatchor();
  Client second;
  const QStringList held = checking(running, second, 10000);
  ASSERT_FALSE(held.isEmpty());
  const QString other = clientkit::ClientTempFolder() + QStringLiteral("/kdltmpALTRO.pdf");
  lumadex::testsupport::WriteFile(other.toStdString(), "di KDL");

  // A start in another session of the same user, on a bus of its own.
  const pid_t later = StartBatchor(ts::EmptyBusAddress());
  const QDBusConnection elsewhere = QDBusConnection::connectToBus(ts::EmptyBusAddress(), QStringLiteral("elsewhere"));
  EXPECT_TRUE(servicetest::WaitUntil([&] { return Owner(elsewhere) == later; }));
  EXPECT_FALSE(QFile::exists(left[0]));
  EXPECT_TRUE(QFile::exists(held[0]));
  EXPECT_TRUE(QFile::exists(other));
  kill(later, SIGTERM);
  EXPECT_EQ(EndOf(later), 0);
  kill(running, SIGTERM);
  EXPECT_EQ(EndOf(running), 0);
  EXPECT_EQ(TemporaryFiles(), QStringList{other});
  QFile::remove(other);
  QDBusConnection::disconnectFromBus(QStringLiteral("elsewhere"));
}

// What a start removes of an abandoned folder it removes through the folder it found unheld: a
// name that is not UTF-8 does not lead to another folder (one a running server holds), and a
// folder bound there from elsewhere, inside an abandoned folder or as one, is not entered.
TEST_F(BasketBusTest, ALaterStartRemovesNeitherThroughAnotherNameNorThroughAMount) {
  const std::string temp = clientkit::ClientTempFolder().toStdString();
  TempDir outside;
  const struct {
    const char* what;
    std::vector<std::string> abandoned;  // each with a working copy
    std::string held;                    // held as by a server that runs, with a working copy
    lumadex::testsupport::BindMounts binds;
  } rows[] = {
      {"a name that is not UTF-8", {"batchor.\xff"}, "batchor.\xef\xbf\xbd", {}},
      {"bind mounts", {"batchor.conlegata", "batchor.legata"}, "",
       {{outside / "a", temp + "/batchor.conlegata/legata"}, {outside / "b", temp + "/batchor.legata"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.binds.empty()) {
      if (const std::string why = lumadex::testsupport::BindMountsUnavailable(); !why.empty()) {
        std::cout << "[ skipped ] " << row.what << ": no bind mounts here: " << why << std::endl;
        continue;
      }
    }
    std::vector<std::string> folders = row.abandoned;
    if (!row.held.empty()) folders.push_back(row.held);
    for (const std::string& folder : folders) {
      std::filesystem::create_directories(temp + "/" + folder);
      lumadex::testsupport::WriteFile(temp + "/" + folder + "/kdltmpX.txt", "copia");
    }
    for (const auto& [source, target] : row.binds) {
      std::filesystem::create_directories(source);
      std::filesystem::create_directories(target);
      lumadex::testsupport::WriteFile(source + "/altrui.txt", "altrui");
    }
    const int held = row.held.empty() ? -1 : open((temp + "/" + row.held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!row.held.empty()) {
      ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const pid_t later =
        StartBatchor(ts::EmptyBusAddress(), row.binds.empty()
                                                ? std::vector<std::string>{BATCHOR_PATH}
                                                : lumadex::testsupport::BindMountedCommand(row.binds, BATCHOR_PATH));
    const QDBusConnection elsewhere = QDBusConnection::connectToBus(ts::EmptyBusAddress(), QStringLiteral("elsewhere"));
    EXPECT_TRUE(servicetest::WaitUntil([&] { return Owner(elsewhere) == later; }));
    kill(later, SIGTERM);
    EXPECT_EQ(EndOf(later), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("elsewhere"));
    if (held >= 0) close(held);
    if (row.binds.empty()) {
      for (const std::string& folder : row.abandoned) EXPECT_FALSE(std::filesystem::exists(temp + "/" + folder));
    }
    if (!row.held.empty()) {
      EXPECT_EQ(lumadex::testsupport::ReadFile(temp + "/" + row.held + "/kdltmpX.txt"), "copia");
    }
    for (const auto& [source, target] : row.binds)
      EXPECT_EQ(lumadex::testsupport::ReadFile(source + "/altrui.txt"), "altrui") << source;
    for (const std::string& folder : folders) std::filesystem::remove_all(temp + "/" + folder);
  }
}

TEST_F(BasketBusTest, OneServerPerBusAndItEndsWhenItsLastClientGoes) {
  for (const bool release : {true, false}) {
    Client client;
    client.proxy->Attach().waitForFinished();
    ASSERT_TRUE(ServerRunning());
    int status = -1;
    lumadex::testsupport::RunTool({BATCHOR_PATH}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(client.Open(1, 2), BASKET_OK);  // left open on purpose
    if (release) client.proxy->Release().waitForFinished();
    else client.Leave();
    EXPECT_TRUE(servicetest::WaitUntil([] { return !ServerRunning(); })) << release;
  }
}

}  // namespace
