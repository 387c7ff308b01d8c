// The program's start and end in process against the fake service, and the real program started
// beside it: the service missing, a setting missing, the second start, the close message from
// the service and from anyone else, the signals, no display, the close question, the temporary
// folder's lock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QToolBar>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "client/MainFrame.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/MenuBuilder.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/peers/BusRelay.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using namespace kdltest;

namespace {

QJsonObject Code(int code) { return {{"code", code}}; }

// Runs the event loop until check holds or 10 s passed.
bool Within(const std::function<bool()>& check)
{
    QEventLoop loop;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (check()) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    timer.start(10);
    if (!check()) loop.exec();
    return check();
}

// Whether a program holds the client's temporary folder; a look that finds it free holds it for
// that moment only, and a program taking it then waits for it.
bool SomeoneHoldsTheTemporaryFolder()
{
    const int fd = open((clientkit::ClientTempFolder() + "/" + clientkit::TEMP_IN_USE_NAME).toUtf8().constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

// The real program, run to its end while this process keeps answering on the bus.
int RunProgram(const QStringList& arguments, const QProcessEnvironment& environment, QString* errors = nullptr,
               const QString& folder = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!folder.isEmpty()) process.setWorkingDirectory(folder);
    process.start(QStringLiteral(KDL_PROGRAM), arguments);
    if (!process.waitForStarted()) return -100;
    if (!Within([&] { return process.state() == QProcess::NotRunning; })) {
        process.kill();
        process.waitForFinished();
        return -101;
    }
    if (errors) *errors = QString::fromLocal8Bit(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -102;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { program.app.reset(); }
    Program program;
};

TEST_F(ProgramTest, StartsShowingTheWindowWithItsMenusAndProbesTheFourSettings)
{
    ASSERT_TRUE(program.Start());
    kdl::CMainFrame* frame = program.app->Frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->windowTitle(), "KDL");
    QStringList popups;
    for (QAction* action : frame->menuBar()->actions()) popups << action->text();
    EXPECT_EQ(popups, (QStringList{"File", "Visualizza", "Opzioni", "Rubrica", "Certificati", "Guida"}));
    const auto settings = Calls("GetConfValue");
    ASSERT_EQ(settings.size(), 4u);
    QStringList names;
    for (const QJsonArray& call : settings) names << call[2].toString();
    EXPECT_EQ(names, (QStringList{"extensions", "controfirmaState", "smimeState", "sureDel"}));
    EXPECT_TRUE(program.recorder.boxes.empty());
    EXPECT_FALSE(program.recorder.exitCode);

    // Only "Apri" of the list's commands is on; what nothing handles shows disabled.
    for (int command : {10077, 10081, 10078, 10079, 10104, 10105})
        EXPECT_TRUE(platform::FindCommand(frame->MainMenu(), command)->isEnabled()) << command;
    EXPECT_FALSE(platform::FindCommand(frame->MainMenu(), 10108)->isEnabled());
    for (int command : {10072, 10073, 59410, 10085, 10086, 10087, 10088, 10089, 10090, 10091})
        EXPECT_FALSE(platform::FindCommand(frame->ToolBar(), command)->isEnabled()) << command;
    EXPECT_TRUE(platform::FindCommand(frame->MainMenu(), 10226)->isChecked());

    // The waiting splash runs hidden from the first update; a message hides a shown splash for
    // its time; the close ends it.
    ASSERT_TRUE(Within([] { return clientkit::WaitingSplashWindow() != nullptr; }));
    QDialog* splash = clientkit::WaitingSplashWindow();
    EXPECT_FALSE(splash->isVisible());
    splash->show();
    bool visibleDuringBox = true;
    program.recorder.onBox = [&] { visibleDuringBox = splash->isVisible(); };
    program.app->MessageBoxHidingSplash("?", platform::MB_OK);
    EXPECT_FALSE(visibleDuringBox);
    EXPECT_TRUE(splash->isVisible());
    program.recorder.onBox = nullptr;
    program.recorder.answers = {platform::IDYES};
    frame->Execute(kdl::CMD_CLOSE);
    EXPECT_TRUE(Within([] { return clientkit::WaitingSplashWindow() == nullptr; }));
}

// The lost bus is told in the words of a bus lost later; either way the start failed, and its
// status says so.
const QString BUS_LOST = "La connessione al bus di sessione è stata perduta, e con essa il servizio di firma.";

TEST_F(ProgramTest, AFailedStartEndsWithoutLoggingOutTheSharedSession)
{
    const struct {
        const char* name;
        QJsonObject third;  // the service's answer for the third setting
        QString text;
    } rows[] = {
        {"a setting not found", Code(1), "KDL: impossibile leggere le impostazioni del programma. KDL verrà chiuso."},
        {"the bus lost", {{"error", "org.freedesktop.DBus.Error.Disconnected"}}, BUS_LOST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        program.app.reset();
        program.recorder = {};
        Reset();
        Push("GetConfValue", Code(0));
        Push("GetConfValue", Code(0));
        Push("GetConfValue", row.third);
        EXPECT_FALSE(program.Start());
        ASSERT_EQ(program.recorder.boxes.size(), 1u);
        EXPECT_EQ(program.recorder.boxes[0].text, row.text);
        EXPECT_EQ(program.recorder.boxes[0].caption, "KDL");
        EXPECT_EQ(program.recorder.exitCode, 1);
        EXPECT_EQ(Calls("GetConfValue").size(), 3u);
        EXPECT_TRUE(Calls("Logout").empty());
    }
}

TEST_F(ProgramTest, WithoutTheResourceLibraryItSaysSoInItsOwnWordsAndCallsNothing)
{
    kdl::Hooks hooks = program.recorder.Hooks();
    hooks.loadResourceLibrary = [] { return false; };
    kdl::CKDLApp app(hooks);
    int exitCode = 0;
    EXPECT_FALSE(app.Start({}, exitCode));
    EXPECT_NE(exitCode, 0);
    ASSERT_EQ(program.recorder.boxes.size(), 1u);
    EXPECT_EQ(program.recorder.boxes[0].text, "Impossibile caricare la libreria delle risorse: il programma non può partire.");
    EXPECT_TRUE(program.recorder.boxes[0].caption.isEmpty());
    EXPECT_FALSE(app.Frame());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ProgramTest, WithoutTheServiceItSaysSoAfterTheFrameAndEnds)
{
    const struct {
        const char* name;
        const char* error;  // of the service's Attach
        QString text;
    } rows[] = {
        {"no service", "org.freedesktop.DBus.Error.ServiceUnknown",
         "Impossibile creare l'oggetto del servizio di firma. KDL verrà chiuso."},
        {"the bus lost", "org.freedesktop.DBus.Error.Disconnected", BUS_LOST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        program.app.reset();
        program.recorder = {};
        Reset();
        Push("Attach", {{"error", row.error}});
        EXPECT_FALSE(program.Start());
        ASSERT_EQ(program.recorder.boxes.size(), 1u);
        EXPECT_EQ(program.recorder.boxes[0].text, row.text);
        EXPECT_EQ(program.recorder.exitCode, 1);
        EXPECT_TRUE(program.app->Frame());
        EXPECT_TRUE(Calls("GetConfValue").empty());
        EXPECT_TRUE(Calls("Logout").empty());
    }
}

TEST_F(ProgramTest, ASecondStartActivatesTheFirstAndEnds)
{
    ASSERT_TRUE(program.Start());
    program.app->Frame()->showMinimized();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(RunProgram({}, environment), 0);
    EXPECT_TRUE(Within([&] { return !program.app->Frame()->isMinimized(); }));
    EXPECT_FALSE(program.recorder.exitCode);
}

// A second start with files hands them to the first, which adds them and shows the last as at
// its own start; files come only from a start of the same program. A name is taken whole, quotes
// and all: the shell has taken off the ones that were not part of it.
TEST_F(ProgramTest, ASecondStartWithFilesHandsThemToTheFirst)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path);
    lumadex::testsupport::WriteFile(dir.path + "/q\"a.txt", "a");
    lumadex::testsupport::WriteFile(dir.path + "/qa.txt", "another file");
    mkdir((dir.path + "/cartella").c_str(), 0700);
    program.ownProgram = QStringLiteral(KDL_PROGRAM);
    ASSERT_TRUE(program.Start());
    kdl::CRowListView* list = program.app->List();
    QStringList opened;
    list->Roads().openDocument = [&](int row) { opened << list->PathOf(row); };
    program.app->Frame()->showMinimized();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(RunProgram({folder + "/cartella", "q\"a.txt"}, environment, nullptr, folder), 0);
    ASSERT_TRUE(Within([&] { return list->Model().rowCount() == 2; }));
    EXPECT_EQ(list->PathOf(0), folder + "/cartella");
    EXPECT_EQ(list->PathOf(1), folder + "/q\"a.txt");
    EXPECT_EQ(opened, QStringList{folder + "/q\"a.txt"});
    EXPECT_TRUE(Within([&] { return !program.app->Frame()->isMinimized(); }));
    EXPECT_TRUE(program.recorder.boxes.empty());

    // Anyone else on the bus is refused, and nothing is added.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "not-kdl");
    QDBusMessage call = QDBusMessage::createMethodCall("com.vantorel.Lumadex.KDL", "/com/vantorel/Lumadex/KDL",
                                                       "org.freedesktop.Application", "Open");
    call << QStringList{QUrl::fromLocalFile(folder + "/qa.txt").toString()} << QVariantMap();
    QDBusPendingCall refused = other.asyncCall(call);
    ASSERT_TRUE(Within([&] { return refused.isFinished(); }));
    EXPECT_EQ(refused.error().type(), QDBusError::AccessDenied);
    QDBusConnection::disconnectFromBus("not-kdl");
    QCoreApplication::processEvents();
    EXPECT_EQ(list->Model().rowCount(), 2);
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(ProgramTest, WithoutADisplayItSaysSoBeforeQtStarts)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    QString errors;
    EXPECT_EQ(RunProgram({}, environment, &errors), 1);
    EXPECT_TRUE(errors.contains("nessuno schermo disponibile")) << errors.toStdString();
}

TEST_F(ProgramTest, TheCloseMessageCountsOnlyFromTheService)
{
    ASSERT_TRUE(program.Start());
    // From another sender: ignored.
    QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
        "/com/vantorel/Lumadex/QVWrapperCom", "com.vantorel.Lumadex.Desktop", "KDL_CLOSE_MESSAGE"));
    Reset();
    EmitCloseMessage();
    ASSERT_TRUE(Within([&] { return program.recorder.exitCode.has_value(); }));
    EXPECT_EQ(*program.recorder.exitCode, 0);
    EXPECT_TRUE(program.recorder.boxes.empty());  // no question
    EXPECT_TRUE(Within([] { return !Calls("Logout").empty(); }));
    EXPECT_FALSE(program.app->Frame()->isVisible());
}

// At rest the program ends as the close message ends it; a stop that cuts a service call short
// does not end with the status of success.
TEST_F(ProgramTest, SignalsTakeTheCloseMessagesRoad)
{
    const struct {
        const char* name;
        int signal;
        bool duringCall;
        int exitCode;
    } rows[] = {
        {"SIGTERM at rest", SIGTERM, false, 0},
        {"SIGINT at rest", SIGINT, false, 0},
        {"SIGTERM during a service call", SIGTERM, true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Program started;
        ASSERT_TRUE(started.Start());
        if (row.duringCall) {
            Push("ShowConfig", {{"delay", 300}});
            QTimer::singleShot(50, started.app->Frame(), [&] { raise(row.signal); });
            started.app->Frame()->Execute(kdl::CMD_CONFIGURATION);
        } else {
            raise(row.signal);
        }
        ASSERT_TRUE(Within([&] { return started.recorder.exitCode.has_value(); }));
        EXPECT_EQ(*started.recorder.exitCode, row.exitCode);
        EXPECT_TRUE(started.recorder.boxes.empty());
    }
}

TEST_F(ProgramTest, TheRealProgramStoppedBySignalLogsTheSessionOut)
{
    // It ends at once after sending its logout: the logout must have left the process first, or
    // the next program finds the old key still logged in. The race is lost now and then, so a
    // few rounds.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (int round = 0; round < 4; ++round) {
        Reset();
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KDL_PROGRAM), {});
        ASSERT_TRUE(process.waitForStarted());
        // Started: the settings read (a stop while the last answer is on its way cuts the start
        // short, and says so) and the temporary folder held, which comes after them.
        ASSERT_TRUE(Within([] { return Calls("GetConfValue").size() == 4 && SomeoneHoldsTheTemporaryFolder(); }))
            << round;
        process.terminate();
        ASSERT_TRUE(Within([&] { return process.state() == QProcess::NotRunning; })) << round;
        EXPECT_EQ(process.exitCode(), 0) << round;
        EXPECT_TRUE(Within([] { return Calls("Logout").size() == 1 && Calls("Release").size() == 1; })) << round;
    }
}

// A second start waits for the first to come forward before it has run its event loop: a wait
// that the bus's library would never end when the connection is lost meanwhile. The bus goes
// silent for the second start once its call reached the first, then its connection is cut (the
// bus goes on for the others).
TEST_F(ProgramTest, ASecondStartEndsWhenItsBusIsLostWhileTheFirstIsAsked)
{
    ASSERT_TRUE(program.Start());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    lumadex::testsupport::BusRelay relay(environment.value("DBUS_SESSION_BUS_ADDRESS").toStdString());
    relay.HoldAnswersAfter("Activate");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(relay.Address()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KDL_PROGRAM), {});
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(Within([&] { return relay.Holding(); }));
    relay.Drop();
    const bool ended = Within([&] { return process.state() == QProcess::NotRunning; });
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    EXPECT_TRUE(ended) << "still waiting 10 s after its bus was lost";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_FALSE(program.recorder.exitCode);
}

TEST_F(ProgramTest, CloseAsksAndNoKeepsEverything)
{
    ASSERT_TRUE(program.Start());
    kdl::CMainFrame* frame = program.app->Frame();
    program.recorder.answers = {platform::IDNO};
    frame->Execute(kdl::CMD_CLOSE);
    ASSERT_EQ(program.recorder.boxes.size(), 1u);
    EXPECT_EQ(program.recorder.boxes[0].text, "Vuoi chiudere KDL?");
    EXPECT_EQ(program.recorder.boxes[0].flags, unsigned(platform::MB_YESNO));
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(Calls("Logout").empty());

    program.recorder.answers = {platform::IDYES};
    frame->close();  // the window's close button takes the same road
    EXPECT_EQ(program.recorder.boxes.size(), 2u);
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(program.recorder.loopsEnded, 1);
    EXPECT_FALSE(program.recorder.exitCode);
    EXPECT_EQ(Calls("Logout").size(), 1u);
}

TEST_F(ProgramTest, ACloseDuringAServiceCallComesAfterIt)
{
    ASSERT_TRUE(program.Start());
    kdl::CMainFrame* frame = program.app->Frame();
    Push("ShowConfig", {{"delay", 300}});
    program.recorder.answers = {platform::IDYES};
    bool closedDuringCall = false;
    QTimer::singleShot(50, frame, [&] {
        frame->close();
        closedDuringCall = !frame->isVisible();
    });
    frame->Execute(kdl::CMD_CONFIGURATION);
    EXPECT_FALSE(closedDuringCall);
    EXPECT_TRUE(program.recorder.boxes.empty());
    EXPECT_TRUE(Within([&] { return program.recorder.loopsEnded == 1; }));
    EXPECT_EQ(program.recorder.Texts(), QStringList{"Vuoi chiudere KDL?"});
}

TEST_F(ProgramTest, FrameCommandsReachTheService)
{
    ASSERT_TRUE(program.Start());
    kdl::CMainFrame* frame = program.app->Frame();
    Reset();
    // The login item follows the service's state whenever its menu opens.
    QMenu* options = platform::SubMenu(frame->MainMenu(), 2);
    Push("IsLogged", Code(1));
    emit options->aboutToShow();
    EXPECT_EQ(platform::FindCommand(options, kdl::CMD_LOGIN_LOGOUT)->text(), "&Logout");
    Push("IsLogged", Code(1));
    frame->Execute(kdl::CMD_LOGIN_LOGOUT);
    EXPECT_EQ(Calls("Logout").size(), 1u);
    Push("IsLogged", Code(0));
    emit options->aboutToShow();
    EXPECT_EQ(platform::FindCommand(options, kdl::CMD_LOGIN_LOGOUT)->text(), "&Login");
    Push("IsLogged", Code(0));
    frame->Execute(kdl::CMD_LOGIN_LOGOUT);
    EXPECT_EQ(Calls("Logon").back(), (QJsonArray{"Logon", "", "", "", ""}));

    frame->Execute(kdl::CMD_CONFIGURATION);
    EXPECT_EQ(Calls("ShowConfig").size(), 1u);
    EXPECT_TRUE(program.recorder.boxes.empty());

    // Certificates not available: string 266, shown once.
    Push("RequestCerts", Code(1));
    frame->Execute(kdl::CMD_REQUEST_CERTS);
    EXPECT_EQ(program.recorder.Texts(), QStringList{"La richiesta e l'installazione dei certificati non sono disponibili."});
    program.recorder.boxes.clear();

    // No manual beside the test program: string 216 with the warning icon.
    frame->Execute(kdl::CMD_HELP);
    ASSERT_EQ(program.recorder.boxes.size(), 1u);
    EXPECT_EQ(program.recorder.boxes[0].text, "Il manuale non è stato trovato.");
    EXPECT_EQ(program.recorder.boxes[0].flags, unsigned(platform::MB_ICONWARNING));
    EXPECT_TRUE(program.recorder.opened.isEmpty());
    // With the manual beside the program it goes to the system's program, and nothing is shown.
    const QString manual = kdl::CMainFrame::ManualPath(QCoreApplication::applicationFilePath());
    QDir().mkpath(QFileInfo(manual).path());
    lumadex::testsupport::WriteFile(manual.toStdString(), "<html/>");
    frame->Execute(kdl::CMD_HELP);
    EXPECT_EQ(program.recorder.opened, QStringList{manual});
    EXPECT_EQ(program.recorder.boxes.size(), 1u);
    QDir(QFileInfo(manual).path()).removeRecursively();

    // The settings questions read the service each time; extensions compare four characters.
    struct Case {
        const char* name;
        bool allowed;
    };
    for (const Case& c : {Case{"RUN.EXE", false}, Case{"script.bat", false}, Case{"a.exe.p7m", true}, Case{"a.pdf", true}}) {
        Push("GetConfValue", {{"code", 0}, {"s", QJsonArray{".exe;.bat"}}});
        EXPECT_EQ(program.app->IsAllowedExtension(c.name), c.allowed) << c.name;
    }
    Push("GetConfValue", Code(1));
    EXPECT_FALSE(program.app->IsAllowedExtension("a.pdf"));
    Push("GetConfValue", {{"code", 0}, {"s", QJsonArray{"1"}}});
    EXPECT_TRUE(program.app->IsSureDelete());
    EXPECT_FALSE(program.app->IsSmimeEnabled());
}

TEST_F(ProgramTest, TheTemporaryFolderIsEmptiedOnlyWhenNobodyUsesIt)
{
    const QString temp = clientkit::ClientTempFolder();
    ASSERT_TRUE(clientkit::CreateClientTempFolder());
    const QString outside = QDir::tempPath() + "/kdl-outside-" + QString::number(getpid());
    QDir().mkpath(outside);
    lumadex::testsupport::WriteFile((outside + "/tenuto").toStdString(), "x");
    lumadex::testsupport::WriteFile((temp + "/kdltmp1.pdf").toStdString(), "x");
    QDir().mkpath(temp + "/sotto");
    ASSERT_EQ(symlink(outside.toUtf8().constData(), (temp + "/collegamento").toUtf8().constData()), 0);

    // Another suite program holds the folder: nothing is removed.
    const int other = open((temp + "/.inuse").toUtf8().constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    {
        Program first;
        ASSERT_TRUE(first.Start());
        EXPECT_TRUE(QFile::exists(temp + "/kdltmp1.pdf"));
    }
    close(other);

    ASSERT_TRUE(program.Start());
    EXPECT_FALSE(QFile::exists(temp + "/kdltmp1.pdf"));
    EXPECT_FALSE(QFileInfo::exists(temp + "/sotto"));
    EXPECT_FALSE(QFileInfo(temp + "/collegamento").isSymLink());
    EXPECT_TRUE(QFile::exists(outside + "/tenuto"));  // the link was removed, not followed
    EXPECT_EQ(QFileInfo(temp).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
    // KDL now holds it: another program cannot take it exclusively.
    EXPECT_TRUE(SomeoneHoldsTheTemporaryFolder());
    QDir(outside).removeRecursively();
}

// Decrypted working copies go to the temporary folder: one that is a link, or that others can
// reach, is refused at start with a message, and nothing is written through it.
TEST_F(ProgramTest, AnUnsafeTemporaryFolderIsRefusedAtStart)
{
    const QString data = QDir::tempPath() + "/kdl-data-" + QString::number(getpid());
    const QString outside = data + "-outside";
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    const QString temp = clientkit::ClientTempFolder();
    ASSERT_TRUE(temp.startsWith(data));
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* why;
    };
    const Case cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink(outside.toUtf8().constData(), temp.toUtf8().constData()), 0); },
         "collegamento"},
        {"open to others", [&] { QDir().mkpath(temp); chmod(temp.toUtf8().constData(), 0777); }, "accessibile"},
        {"its folder writable by others", [&] { QDir().mkpath(temp); chmod(temp.toUtf8().constData(), 0700);
                                                chmod((data + "/KDL").toUtf8().constData(), 0777); }, "accessibile"},
    };
    for (const Case& c : cases) {
        QDir(data).removeRecursively();
        QDir(outside).removeRecursively();
        QDir().mkpath(data + "/KDL");
        QDir().mkpath(outside);
        c.make();
        Reset();
        Program refused;
        EXPECT_FALSE(refused.Start()) << c.what;
        ASSERT_FALSE(refused.recorder.boxes.empty()) << c.what;
        const QString text = refused.recorder.boxes.back().text;
        EXPECT_TRUE(text.contains(temp) && text.contains(c.why)) << c.what << ": " << text.toStdString();
        EXPECT_TRUE(QDir(outside).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) << c.what;
        EXPECT_TRUE(QDir(temp).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) << c.what;
        EXPECT_TRUE(Calls("GetConfValue").empty()) << c.what;
    }
    QDir(data).removeRecursively();
    QDir(outside).removeRecursively();
    if (saved.isNull()) qunsetenv("XDG_DATA_HOME");
    else qputenv("XDG_DATA_HOME", saved);
}


}  // namespace
