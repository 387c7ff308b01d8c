// The two programs as the bus starts them: registration switches, activation, one instance,
// idle exit, and the answers of a server without a display.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"
#include "service/BusFailure.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/peers/BusRelay.h"
#include "testing/peers/SessionBusPeer.h"
#include "viewers/common/ViewerCodes.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/tests/ViewerTestSupport.h"

using namespace viewers;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<TempDir> folders;

QString Program(Viewer viewer)
{
    return QStringLiteral(LUMADEX_STAGE_DIR) + (viewer == Viewer::Vedrix ? "/Vedrix" : "/Elvaris");
}

QDBusMessage Call(Viewer viewer, const QString& member, const QVariantList& args = {})
{
    return QDBusConnection::sessionBus().call(testsupport::ViewerCall(viewer, member, args), QDBus::Block, 30000);
}

bool Owned(Viewer viewer)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(BusName(viewer)).value();
}

// Waits until the viewer's name has no owner, up to a time-out.
bool WaitForExit(Viewer viewer)
{
    QDBusServiceWatcher watcher(BusName(viewer), QDBusConnection::sessionBus(),
                                QDBusServiceWatcher::WatchForUnregistration);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    if (Owned(viewer)) loop.exec();
    return !Owned(viewer);
}

TEST(ViewerProgram, RegistrationSwitches)
{
    for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        const std::string file =
            folders->path + "/data/dbus-1/services/" + BusName(viewer) + ".service";
        EXPECT_EQ(QProcess::execute(Program(viewer), {"-regserver"}), 0);
        const std::string text = lumadex::testsupport::ReadFile(file);
        EXPECT_NE(text.find(std::string("Name=") + BusName(viewer)), std::string::npos);
        EXPECT_NE(text.find("Exec=\"" + Program(viewer).toStdString() + "\" -Embedding"), std::string::npos) << text;
        EXPECT_FALSE(Owned(viewer));  // registration only, no server
        EXPECT_EQ(QProcess::execute(Program(viewer), {"/UnregServer"}), 0);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST(ViewerProgram, ActivatedHeadlessSingleAndIdleExit)
{
    for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        // Activation starts the program with -Embedding; without a display it still answers.
        ASSERT_EQ(Call(viewer, "Attach").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(Owned(viewer));
        const QString document = QString::fromStdString(folders->path) + "/doc.txt";
        lumadex::testsupport::WriteFile(document.toStdString(), "testo");
        QDBusMessage reply = viewer == Viewer::Vedrix
                                 ? Call(viewer, "PreviewDocument", {document, 0, 10, QString(), -1, QString()})
                                 : Call(viewer, "PreviewDocument",
                                        {document, 0, 10, QStringList(), -1, QString(), -1, QVariant::fromValue(QList<int>{5})});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_EQ(reply.arguments().last().toInt(), PREVIEW_REFUSED);
        EXPECT_EQ(Call(viewer, "ViewOperationResult", {"<r/>"}).arguments().value(0).toInt(), 0);
        if (viewer == Viewer::Vedrix) {
            EXPECT_EQ(Call(viewer, "OpenXmlBufferMassiveSign", {1, 3, 2}).arguments().value(0).toInt(), 0);
            EXPECT_EQ(Call(viewer, "CloseXmlBufferMassiveSign").arguments().value(0).toInt(), 0);
        }

        // A second instance leaves at once.
        QProcess second;
        second.start(Program(viewer), {});
        ASSERT_TRUE(second.waitForFinished(15000));
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(Owned(viewer));

        // The last client gone, the server ends after its grace.
        ASSERT_EQ(Call(viewer, "Release").type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(WaitForExit(viewer));
    }
}

// A viewer whose bus is lost while it asks for its name ends and says so, as one that loses its
// bus later does (the bus goes silent once the request reached it, then the connection is cut).
TEST(ViewerProgram, EndsWhenItsBusIsLostWhileItAsksForItsName)
{
    for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        lumadex::testsupport::BusRelay relay(getenv("DBUS_SESSION_BUS_ADDRESS"));
        relay.HoldAnswersAfter("RequestName");
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(relay.Address()));
        process.setProcessEnvironment(environment);
        process.start(Program(viewer), {"-Embedding"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!relay.Holding() && std::chrono::steady_clock::now() < deadline && !process.waitForFinished(20)) {
        }
        ASSERT_TRUE(relay.Holding()) << ProgramName(viewer);
        relay.Drop();
        const bool ended = process.waitForFinished(10000);
        if (!ended) process.kill();
        ASSERT_TRUE(ended) << ProgramName(viewer) << " still waiting 10 s after its bus was lost";
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError()).contains("connessione al bus di sessione perduta"))
            << ProgramName(viewer);
    }
}

// A viewer keeps its working copies in the clients' temporary folder: while it runs, a program
// that empties the folder when nobody uses it (KDL's start) leaves it alone.
TEST(ViewerProgram, HoldsTheTemporaryFolderWhileItRuns)
{
    const std::string copy = clientkit::ClientTempFolder().toStdString() + "/kdltmpAbCdEf.pdf";
    for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        ASSERT_EQ(Call(viewer, "Attach").type(), QDBusMessage::ReplyMessage);
        lumadex::testsupport::WriteFile(copy, "copia di lavoro");
        clientkit::TempFolderUse start;
        bool emptied = true;
        ASSERT_TRUE(start.Begin(true, &emptied));
        start.End();
        EXPECT_FALSE(emptied) << ProgramName(viewer);
        EXPECT_TRUE(fs::exists(copy)) << ProgramName(viewer);
        // Once it has ended (its name goes first), it holds nothing.
        ASSERT_EQ(Call(viewer, "Release").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(WaitForExit(viewer));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            ASSERT_TRUE(start.Begin(true, &emptied));
            start.End();
            if (emptied || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(emptied);
        EXPECT_FALSE(fs::exists(copy));
    }
}

// The viewer's folders in the clients' temporary folder: those its working copies are made in.
std::vector<std::string> OwnFolders(Viewer viewer)
{
    const std::string prefix = viewer == Viewer::Vedrix ? "vedrix." : "elvaris.";
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(clientkit::ClientTempFolder().toStdString()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

// A viewer makes its working copies in a folder of its own, held while it runs: the folder of a
// viewer killed outright, with the copies in it, goes at the next start of either viewer.
TEST(ViewerProgram, TheCopiesOfAKilledViewerGoAtTheNextStart)
{
    const struct {
        Viewer killed, next;
    } rows[] = {{Viewer::Vedrix, Viewer::Elvaris}, {Viewer::Elvaris, Viewer::Vedrix}, {Viewer::Vedrix, Viewer::Vedrix}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(ProgramName(row.killed)) + " then " + ProgramName(row.next));
        ASSERT_TRUE(WaitForExit(row.killed));
        ASSERT_TRUE(WaitForExit(row.next));
        ASSERT_EQ(Call(row.killed, "Attach").type(), QDBusMessage::ReplyMessage);
        const std::vector<std::string> held = OwnFolders(row.killed);
        ASSERT_EQ(held.size(), 1u);
        const std::string copy = held[0] + "/kdltmpAbCdEf.bin";
        lumadex::testsupport::WriteFile(copy, "copia di lavoro");
        // Another program's start leaves the folder of a running viewer alone.
        const Viewer other = row.killed == Viewer::Vedrix ? Viewer::Elvaris : Viewer::Vedrix;
        ASSERT_EQ(Call(other, "Attach").type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(fs::exists(copy));
        ASSERT_EQ(Call(other, "Release").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(WaitForExit(other));

        const uint pid = QDBusConnection::sessionBus().interface()->servicePid(BusName(row.killed)).value();
        ASSERT_NE(pid, 0u);
        ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
        ASSERT_TRUE(WaitForExit(row.killed));
        EXPECT_TRUE(fs::exists(copy));
        ASSERT_EQ(Call(row.next, "Attach").type(), QDBusMessage::ReplyMessage);
        EXPECT_FALSE(fs::exists(held[0]));
        EXPECT_EQ(OwnFolders(row.next).size(), 1u);
        ASSERT_EQ(Call(row.next, "Release").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(WaitForExit(row.next));
        // Its name goes before its clean-up ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!OwnFolders(row.next).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(OwnFolders(row.next).empty()) << "the folder of a viewer that ended";
    }
}

// Whether a process holds a read lock on the file at path: a viewer that shows it in a preview.
bool LockedByAnother(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return locked;
}

// A stop signal (a log-out sends one to every program of the session) while a preview shows: the
// window closes, the call answers the viewer's own error, never the code of the person's
// Annulla, and the viewer ends as a program asked to.
TEST(ViewerProgram, StopSignalAnswersTheCallOnShowAsNotDone)
{
    const struct {
        Viewer viewer;
        int signal;
    } rows[] = {{Viewer::Vedrix, SIGTERM}, {Viewer::Elvaris, SIGINT}, {Viewer::Vedrix, SIGHUP}};
    const QString document = QString::fromStdString(folders->path) + "/mostrato.txt";
    lumadex::testsupport::WriteFile(document.toStdString(), "testo mostrato");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(ProgramName(row.viewer)) + " " + strsignal(row.signal));
        ASSERT_TRUE(WaitForExit(row.viewer));
        // Started by hand with windows a person answers, so that the preview stays on show.
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LUMADEX_DIALOGS_ANSWERED", "1");
        process.setProcessEnvironment(environment);
        process.start(Program(row.viewer), {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Owned(row.viewer) && std::chrono::steady_clock::now() < deadline && !process.waitForFinished(20)) {
        }
        ASSERT_TRUE(Owned(row.viewer)) << process.readAllStandardError().toStdString();
        const QDBusMessage preview =
            row.viewer == Viewer::Vedrix
                ? testsupport::ViewerCall(row.viewer, "PreviewDocument", {document, 0, 10, QString(), -1, QString()})
                : testsupport::ViewerCall(row.viewer, "PreviewDocument",
                                          {document, 0, 10, QStringList(), -1, QString(), -1,
                                           QVariant::fromValue(QList<int>{5})});
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(preview, 60000);
        while (!LockedByAnother(document.toStdString()) && std::chrono::steady_clock::now() < deadline &&
               !process.waitForFinished(20)) {
        }
        ASSERT_TRUE(LockedByAnother(document.toStdString())) << "no preview shown";
        ::kill(pid_t(process.processId()), row.signal);
        pending.waitForFinished();
        const bool ended = process.waitForFinished(10000);
        if (!ended) process.kill();
        ASSERT_TRUE(ended) << "still running 10 s after the signal";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        ASSERT_TRUE(pending.isError()) << "answered " << pending.reply().arguments().last().toInt();
        EXPECT_EQ(pending.error().name().toStdString(), wrapperbus::CLOSING_ERROR_NAME);
        EXPECT_EQ(pending.error().message(), QString::fromLatin1(ProgramName(row.viewer)) +
                                                 QStringLiteral(" sta terminando: chiamata non eseguita"));
        EXPECT_FALSE(LockedByAnother(document.toStdString()));
    }
}

// A copy of the program in a folder without the resource library ends with a failure status and
// says why, before it reaches the bus (none is given to it).
TEST(ViewerProgram, WithoutResourceLibraryEndsAndSaysSo)
{
    const fs::path bare = fs::path(folders->path) / "without-resources";
    fs::create_directories(bare);
    // The other libraries of the installation stay within reach, beside the copy as they are beside
    // the program: a build whose viewers list one of them (the sanitizer build's list the security
    // library) finds it there.
    const fs::path stage = fs::path(Program(Viewer::Vedrix).toStdString()).parent_path();
    for (const fs::directory_entry& entry : fs::directory_iterator(stage)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos && name.rfind("libVtrResource", 0) != 0)
            fs::create_symlink(entry.path(), bare / name);
    }
    for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        const fs::path copy = bare / fs::path(Program(viewer).toStdString()).filename();
        fs::copy_file(Program(viewer).toStdString(), copy, fs::copy_options::overwrite_existing);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        process.setProcessEnvironment(environment);
        process.start(QString::fromStdString(copy.string()), {"-Embedding"});
        ASSERT_TRUE(process.waitForFinished(30000)) << copy;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(process.exitCode(), 0);
        const QString error = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(error.contains(QString::fromUtf8("Impossibile caricare la libreria delle risorse"))) << error.toStdString();
        EXPECT_TRUE(error.contains("libVtrResource.so")) << error.toStdString();
    }
    fs::remove_all(bare);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    folders = std::make_unique<TempDir>();
    lumadex::testsupport::UseOwnUserFolders(folders->path);
    // The bus passes its own environment to what it starts: no display there.
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(v);
    int result = 1;
    {
        lumadex::testsupport::SessionBusPeer bus({
            {BusName(Viewer::Vedrix), {Program(Viewer::Vedrix).toStdString(), "-Embedding"}},
            {BusName(Viewer::Elvaris), {Program(Viewer::Elvaris).toStdString(), "-Embedding"}},
        });
        QCoreApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    folders.reset();
    return result;
}
