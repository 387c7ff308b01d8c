// Opening and signing documents in process against the fake service: what each kind of file
// shows in the tree and the pane, the refusals, and the signing road's file handling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "client/DocumentPane.h"
#include "client/MainFrame.h"
#include "client/OpeningRoad.h"
#include "client/RowListView.h"
#include "client/SelectedOperations.h"
#include "client/SigningRoad.h"
#include "client/WaitingWork.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "client/tests/ProgramFixture.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "client/KdlTreeView.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using namespace kdltest;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QJsonObject Kind(int kind, int detached = 0) { return {{"code", 0}, {"i", QJsonArray{0, kind, detached}}}; }

const char* const REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :1 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\" level=\"0\" index=\"0\">"
    "<STATUS label=\"Esito\">(0)</STATUS></SIGNER></SIGNERS></PKCS7SIGNATURE>";

QStringList TempEntries()
{
    return QDir(clientkit::ClientTempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
}

class DocumentRoadsTest : public ProgramFixture {
protected:
    void BeforeStart() override { Reset(); }
    // Adds the file as a row; the service's answers for the row's icon are used up here.
    int Row(const std::string& name, const std::string& content)
    {
        WriteFile(dir.path + "/" + name, content);
        EXPECT_EQ(list->AddFileItem(Q(dir.path), Q(name), kdl::NO_HINT), 0);
        Reset();
        program.recorder.boxes.clear();
        return list->Model().rowCount() - 1;
    }
    void OnReplaceDialog(int button) { PressOnReplaceDialog(list, button); }
    QString Path(const std::string& name) { return Q(dir.path + "/" + name); }

    TempDir dir;
};

TEST_F(DocumentRoadsTest, PlainFileShowsItsDescriptionAndAPrivateCopy)
{
    // A name holding markup stays one label: it cannot add nodes to the tree.
    const std::string name = "nota \"><SIGNER label=\"x\">.txt";
    const int row = Row(name, "testo in chiaro");
    Push("GetFileTypeP7", Kind(0));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);

    EXPECT_EQ(tree->GetMode(), kdl::MODE_DESCRIPTION);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 0);
    EXPECT_TRUE(tree->topLevelItem(0)->text(0).contains(Q(name))) << tree->topLevelItem(0)->text(0).toStdString();
    EXPECT_EQ(pane->GetDocumentPath(), Path(name));
    ASSERT_EQ(pane->GetDocument()->tempFiles.size(), 1);
    const QString copy = pane->GetDocument()->tempFiles.first();
    EXPECT_TRUE(copy.startsWith(clientkit::ClientTempFolder() + "/kdltmp") && copy.endsWith(".txt"));
    EXPECT_EQ(ReadFile(copy.toStdString()), "testo in chiaro");
    struct stat st;
    ASSERT_EQ(stat(copy.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tree->GetDocument()->digest.size(), 20);

    // The same row again changes nothing and asks the service nothing.
    const size_t asked = Calls("GetFileTypeP7").size();
    EXPECT_EQ(kdl::OpenDocument(*views, row), 3);
    EXPECT_EQ(Calls("GetFileTypeP7").size(), asked);
    list->Roads().closeDocuments();
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(program.recorder.boxes.empty());
}

TEST_F(DocumentRoadsTest, RefusalsLeaveNoWorkingFiles)
{
    const int a = Row("a.txt", "a");
    const int b = Row("b.txt.p7m", "busta");
    struct Case {
        const char* what;
        int row;
        QJsonObject fileType;
        std::deque<int> answers;
        int result;
        QString box;  // what the last box says
    };
    const Case cases[] = {
        {"file type failed", a, {{"code", 20001}}, {}, 20001, kdl::CKDLApp::Text(248)},
        {"kind unknown", a, {{"code", 0}, {"i", QJsonArray{0, -1, 0}}}, {}, 4, QString()},
        {"kind out of range", a, Kind(9), {}, 5, "Errore non definito (0)"},
        {"detached content missing, not looked for", b, Kind(1, 1), {platform::IDNO}, -1, kdl::CKDLApp::Text(251)},
        {"detached content not chosen", b, Kind(1, 1), {platform::IDYES}, -1, kdl::CKDLApp::Text(238)},
    };
    for (const Case& c : cases) {
        Reset();
        program.recorder.boxes.clear();
        program.recorder.answers = c.answers;
        Push("GetFileTypeP7", c.fileType);
        EXPECT_EQ(kdl::OpenDocument(*views, c.row), c.result) << c.what;
        EXPECT_EQ(program.recorder.boxes.empty() ? QString() : program.recorder.boxes.back().text, c.box) << c.what;
        EXPECT_TRUE(Calls("P7OpenFile").empty()) << c.what;
        EXPECT_EQ(TempEntries(), QStringList()) << c.what;
    }

    list->Selection()->select(list->Model().index(a, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->Selection()->select(list->Model().index(b, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    program.recorder.boxes.clear();
    EXPECT_EQ(kdl::OpenDocument(*views, -1), 2);
    EXPECT_EQ(program.recorder.Texts(), QStringList{kdl::CKDLApp::Text(244)});
}

TEST_F(DocumentRoadsTest, SignedFileShowsItsReportAndItsContent)
{
    const int row = Row("lettera.txt.p7m", "busta");
    WriteFile(dir.path + "/contenuto", "testo firmato");
    Push("GetFileTypeP7", Kind(1));
    Push("P7OpenFile", {{"copyFrom", Path("contenuto")}, {"s", QJsonArray{REPORT}}});
    Push("GetFileTypeP7", Kind(0));  // the content is plain
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    EXPECT_EQ(tree->GetMode(), kdl::MODE_OPENED);
    EXPECT_GE(tree->topLevelItemCount(), 1);
    ASSERT_FALSE(pane->GetDocument()->tempFiles.isEmpty());
    EXPECT_EQ(ReadFile(pane->GetDocument()->tempFiles.first().toStdString()), "testo firmato");
    EXPECT_EQ(tree->GetDocumentPath(), Path("lettera.txt.p7m"));
}

// The pane speaks of the person's document, never of the program's private copy, and a detached
// signature's content is one document: nothing to say about temporary files.
TEST_F(DocumentRoadsTest, ThePaneNamesThePersonsDocument)
{
    const std::string bytes("\x01\x02\x00\x7f binario", 12);
    WriteFile(dir.path + "/contenuto", bytes);
    auto cannotShow = [](const QString& name) { return "Il documento " + name + " non può essere mostrato qui."; };
    struct Case {
        const char* name;
        int kind, detached;
        const char* beside;  // the detached signature's document
        QString page;
    };
    const Case cases[] = {
        {"lettera.txt.p7s", 1, 1, "lettera.txt", "testo firmato a parte"},
        {"dati.bin.p7s", 1, 1, "dati.bin", cannotShow("dati.bin")},
        {"contratto.bin.p7m", 1, 0, nullptr, cannotShow("contratto.bin")},
        {"archivio.zzz.p7m", 1, 0, nullptr, cannotShow("archivio.zzz.p7m")},  // content of no known type
        {"grezzo.bin", 0, 0, nullptr, cannotShow("grezzo.bin")},
    };
    for (const Case& c : cases) {
        if (c.beside) WriteFile(dir.path + "/" + c.beside, c.page.startsWith("Il documento") ? bytes : c.page.toStdString());
        const int row = Row(c.name, c.kind == 0 ? bytes : std::string("busta"));
        Push("GetFileTypeP7", Kind(c.kind, c.detached));
        if (c.kind != 0) {
            // The service writes what it opened where it is told: for a detached signature, the
            // content copy itself.
            const QString opened = c.beside ? Path(c.beside) : Path("contenuto");
            Push("P7OpenFile", {{"copyFrom", opened}, {"s", QJsonArray{REPORT}}});
            Push("GetFileTypeP7", Kind(0));  // the content is plain
        }
        ASSERT_EQ(kdl::OpenDocument(*views, row), 0) << c.name;
        EXPECT_EQ(program.recorder.Texts(), QStringList()) << c.name;
        EXPECT_EQ(pane->GetDocument()->tempFiles.size(), 1) << c.name;
        EXPECT_EQ(pane->Browser()->TextView()->toPlainText(), c.page) << c.name;
        list->Roads().closeDocuments();
        EXPECT_EQ(TempEntries(), QStringList()) << c.name;
    }
}

TEST_F(DocumentRoadsTest, SigningWritesTheEnvelopeOnlyFromAnUnchangedDocument)
{
    struct Case {
        const char* what;
        bool editAfterOpening;
        bool editDuringTheCall;
        bool signed_;
        bool verifiedAfterOpening = false;  // Decifra/Verifica of the opened file before the signature
    };
    const Case cases[] = {
        {"unchanged", false, false, true},
        {"edited after opening", true, false, false},
        {"edited while the service worked", false, true, false},
        // The tree then shows the new report in a record of its own: the file is still the one opened.
        {"verified again after opening", false, false, true, true},
    };
    for (const Case& c : cases) {
        QFile::remove(Path("a.pdf.p7m"));
        QFile::remove(Path("a"));
        while (list->Model().rowCount() > 0) list->Model().removeRow(0);
        const int row = Row("a.pdf", "pdf");
        Push("GetFileTypeP7", Kind(6));
        ASSERT_EQ(kdl::OpenDocument(*views, row), 0) << c.what;
        if (c.editAfterOpening) WriteFile(dir.path + "/a.pdf", "pdf cambiato");
        if (c.verifiedAfterOpening) {
            Push("GetFileTypeP7", Kind(6));
            Push("P7OpenFile", {{"code", 0}, {"write", "contenuto"}, {"s", QJsonArray{REPORT}}});
            EXPECT_EQ(kdl::ProcessSelected(*views, 60, 0), 0) << c.what;
            ASSERT_EQ(tree->GetDocumentPath(), Path("a.pdf")) << c.what;
            Reset();
        }
        QJsonObject answer{{"code", 0}, {"write", "busta"}, {"s", QJsonArray{REPORT}}};
        if (c.editDuringTheCall) answer["alter"] = Path("a.pdf");
        Push("P7CreateFile", answer);
        Push("UserDN", {{"s", QJsonArray{"CN=Uno"}}});
        program.recorder.answers = {platform::IDNO, platform::IDNO};  // no time stamp, no further signature
        const int result = kdl::SignSelected(*views, 10);

        EXPECT_EQ(result, c.signed_ ? 0 : -1) << c.what;
        EXPECT_EQ(QFileInfo::exists(Path("a.pdf.p7m")), c.signed_) << c.what;
        EXPECT_EQ(list->FindItem(Path("a.pdf.p7m")), c.signed_) << c.what;
        EXPECT_EQ(program.recorder.Texts().contains(kdl::CKDLApp::Text(260)), !c.signed_) << c.what;
        EXPECT_EQ(Calls("P7CreateFile").size(), c.editAfterOpening ? 0u : 1u) << c.what;
        if (c.signed_) {
            EXPECT_EQ(ReadFile(dir.path + "/a.pdf.p7m"), "busta");
            // The service wrote a private file, never the user's folder directly.
            EXPECT_TRUE(Calls("P7CreateFile")[0][2].toString().startsWith(clientkit::ClientTempFolder()));
            EXPECT_EQ(tree->GetMode(), kdl::MODE_OPERATION);
            ASSERT_NE(tree->GetDocument(), nullptr) << c.what;
            EXPECT_TRUE(tree->GetDocument()->tempFiles.isEmpty());
        }
        EXPECT_EQ(TempEntries(), QStringList()) << c.what;
    }
}

TEST_F(DocumentRoadsTest, InPlaceSignatureReplacesTheDocumentWholeOrNotAtAll)
{
    const int row = Row("b.pdf", "pdf");
    chmod((dir.path + "/b.pdf").c_str(), 0640);
    Push("GetFileTypeP7", Kind(6));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    // A read-only folder: the signed file cannot take the document's place.
    if (geteuid() != 0) {
        chmod(dir.path.c_str(), 0555);
        Push("P7CreateFile", {{"code", 0}, {"write", "pdf firmato"}, {"s", QJsonArray{REPORT}}});
        program.recorder.answers = {platform::IDNO};
        OnReplaceDialog(10195);
        EXPECT_EQ(kdl::SignSelected(*views, 130), -1);
        chmod(dir.path.c_str(), 0755);
        EXPECT_EQ(ReadFile(dir.path + "/b.pdf"), "pdf");
        EXPECT_TRUE(program.recorder.Texts().last().startsWith(kdl::CKDLApp::Text(255)));
        EXPECT_EQ(TempEntries(), QStringList());
    }
    list->Roads().closeDocuments();
    Reset();
    Push("GetFileTypeP7", Kind(6));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    Push("P7CreateFile", {{"code", 0}, {"write", "pdf firmato"}, {"s", QJsonArray{REPORT}}});
    program.recorder.answers = {platform::IDNO};
    OnReplaceDialog(10195);
    EXPECT_EQ(kdl::SignSelected(*views, 130), 0);
    EXPECT_EQ(ReadFile(dir.path + "/b.pdf"), "pdf firmato");
    struct stat st;
    ASSERT_EQ(stat((dir.path + "/b.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(list->Model().rowCount(), 1);  // signed in place: no new row

    // Stopping at the replace dialog signs nothing.
    list->Roads().closeDocuments();
    Reset();
    Push("GetFileTypeP7", Kind(6));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    program.recorder.answers = {platform::IDNO};
    OnReplaceDialog(10200);
    EXPECT_EQ(kdl::SignSelected(*views, 130), -1);
    EXPECT_TRUE(Calls("P7CreateFile").empty());
}

// "Firma e Cifra" with the plain document wiped: the envelope is there whole, the document and its
// row are gone, and no signed intermediate is left beside it or anywhere else.
TEST_F(DocumentRoadsTest, SignAndEncryptWipesOnlyAfterTheEnvelopeIsPlaced)
{
    for (const bool wipe : {true, false}) {
        while (list->Model().rowCount() > 0) list->Model().removeRow(0);
        QFile::remove(Path("nota.txt.p7m.enc"));
        // The user's own signed file of that name stays as it is.
        WriteFile(dir.path + "/nota.txt.p7m", "firmato prima");
        const int row = Row("nota.txt", "testo in chiaro");
        Push("GetFileTypeP7", Kind(0));
        ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
        Push("P7CreateFile", {{"code", 0}, {"write", "firmato"}, {"s", QJsonArray{REPORT}}});
        Push("UserDN", {{"s", QJsonArray{"CN=Uno"}}});
        Push("P7CreateFile", {{"code", 0}, {"write", "cifrato"}});
        program.recorder.answers = {platform::IDNO, wipe ? platform::IDYES : platform::IDNO};  // no time stamp; 259
        EXPECT_EQ(kdl::SignSelected(*views, 30), 0) << wipe;

        EXPECT_EQ(ReadFile(dir.path + "/nota.txt.p7m.enc"), "cifrato") << wipe;
        EXPECT_EQ(QFileInfo::exists(Path("nota.txt")), !wipe);
        EXPECT_EQ(ReadFile(dir.path + "/nota.txt.p7m"), "firmato prima");
        EXPECT_FALSE(program.recorder.Texts().contains(kdl::CKDLApp::Text(260))) << wipe;
        EXPECT_TRUE(list->FindItem(Path("nota.txt.p7m.enc"))) << wipe;
        EXPECT_EQ(list->FindItem(Path("nota.txt")), !wipe);
        EXPECT_EQ(TempEntries(), QStringList()) << wipe;
        list->Roads().closeDocuments();
        Reset();
    }
}

// An already signed x.p7m: the replace question names x.p7m.enc, and that is the file written.
TEST_F(DocumentRoadsTest, SignAndEncryptOfASignedFileWritesTheNameAskedAbout)
{
    WriteFile(dir.path + "/x.p7m.enc", "vecchia busta");
    WriteFile(dir.path + "/contenuto", "testo");
    const int row = Row("x.p7m", "firmato");
    Push("GetFileTypeP7", Kind(1));
    Push("P7OpenFile", {{"copyFrom", Path("contenuto")}, {"s", QJsonArray{REPORT}}});
    Push("GetFileTypeP7", Kind(0));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    Reset();
    QString asked;
    PressOnReplaceDialog(list, 10195, &asked);  // overwrite
    Push("P7CreateFile", {{"code", 0}, {"write", "firmato due volte"}, {"s", QJsonArray{REPORT}}});
    Push("UserDN", {{"s", QJsonArray{"CN=Uno"}}});
    Push("P7CreateFile", {{"code", 0}, {"write", "nuova busta"}});
    program.recorder.answers = {platform::IDNO, platform::IDNO};
    EXPECT_EQ(kdl::SignSelected(*views, 30), 0);
    EXPECT_TRUE(asked.contains(Path("x.p7m.enc"))) << asked.toStdString();
    EXPECT_EQ(ReadFile(dir.path + "/x.p7m.enc"), "nuova busta");
    EXPECT_FALSE(QFileInfo::exists(Path("x.p7m.p7m")));
    EXPECT_FALSE(QFileInfo::exists(Path("x.p7m.p7m.enc")));
    EXPECT_EQ(ReadFile(dir.path + "/x.p7m"), "firmato");
}

// Between opening and signing the document goes, becomes a FIFO or unreadable: the signature is
// refused with its message, nothing is written, and nothing waits on the FIFO.
TEST_F(DocumentRoadsTest, ADocumentGoneBadBeforeSigningIsRefused)
{
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
        {"deleted", [](const std::string& path) { unlink(path.c_str()); }},
        {"a FIFO", [](const std::string& path) { unlink(path.c_str()); mkfifo(path.c_str(), 0600); }},
        {"unreadable", [](const std::string& path) { chmod(path.c_str(), 0); }},
    };
    for (const int operation : {10, 30}) {
        for (const auto& [what, change] : changes) {
            if (std::string(what) == "unreadable" && geteuid() == 0) continue;
            while (list->Model().rowCount() > 0) list->Model().removeRow(0);
            unlink((dir.path + "/c.txt").c_str());
            const int row = Row("c.txt", "testo");
            Push("GetFileTypeP7", Kind(0));
            ASSERT_EQ(kdl::OpenDocument(*views, row), 0) << what;
            change(dir.path + "/c.txt");
            Reset();
            program.recorder.boxes.clear();
            program.recorder.answers = {platform::IDNO, platform::IDNO};  // no time stamp; keep the document
            EXPECT_EQ(kdl::SignSelected(*views, operation), -1) << what << " " << operation;
            EXPECT_EQ(program.recorder.Texts().last(), kdl::CKDLApp::Text(260)) << what << " " << operation;
            EXPECT_TRUE(Calls("P7CreateFile").empty()) << what;
            EXPECT_EQ(QDir(Q(dir.path)).entryList({"c.txt.*"}, QDir::AllEntries | QDir::System), QStringList()) << what;
            list->Roads().closeDocuments();
            EXPECT_EQ(TempEntries(), QStringList()) << what;
        }
    }
}

// A failure on the bus is told for what it lost, in every road: never as an untracked error, a
// type the service did not recognise, or nothing at all.
TEST_F(DocumentRoadsTest, EachRoadTellsWhatTheBusLost)
{
    const QJsonObject lost{{"error", "org.freedesktop.DBus.Error.Disconnected"}};
    const QString busLost = "La connessione al bus di sessione è stata perduta, e con essa il servizio di firma.";
    const QString serviceGone = "Il servizio di firma non ha risposto (è terminato o ha lasciato il bus).";
    struct Road {
        const char* what;
        const char* member;  // the call that fails
        QJsonObject answer;
        std::function<int(int row)> run;
        QString text;
    };
    const Road roads[] = {
        {"Apri", "GetFileTypeP7", lost, [&](int row) { return kdl::OpenDocument(*views, row); }, busLost},
        {"Firma", "P7CreateFile", lost,
         [&](int row) {
             Push("GetFileTypeP7", Kind(6));
             EXPECT_EQ(kdl::OpenDocument(*views, row), 0);
             program.recorder.answers = {platform::IDNO};  // no time stamp
             return kdl::SignSelected(*views, 10);
         },
         busLost},
        {"Cifra", "P7CreateFile", lost, [&](int) { return kdl::ProcessSelected(*views, 20, kdl::KEEP_PLAIN); }, busLost},
        {"Marca temporale", "P7CreateFile", {{"exit", true}},
         [&](int) { return kdl::ProcessSelected(*views, 70, kdl::KEEP_PLAIN); }, serviceGone},
    };
    for (const Road& road : roads) {
        while (list->Model().rowCount() > 0) list->Model().removeRow(0);
        const int row = Row("a.pdf", "pdf");
        list->Selection()->select(list->Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        Push(road.member, road.answer);
        EXPECT_LT(road.run(row), 0) << road.what;
        EXPECT_EQ(program.recorder.Texts().value(program.recorder.Texts().size() - 1).toStdString(),
                  road.text.toStdString())
            << road.what;
        EXPECT_TRUE(Calls("Error2String").empty()) << road.what;
        EXPECT_EQ(QDir(Q(dir.path)).entryList(QDir::Files), QStringList{"a.pdf"}) << road.what;
        list->Roads().closeDocuments();
        EXPECT_EQ(TempEntries(), QStringList()) << road.what;
    }
}

// A stop while the service writes a signature's working output, before it answers: the program
// ends with 1 and takes that output along, as the road removes it when it goes on (the signed
// file of Firma, the signed intermediate of Firma e Cifra).
TEST(DocumentRoadsStopTest, AStopDuringASignatureTakesItsWorkingOutputAlong)
{
    TempDir dir;
    const struct {
        const char* what;
        int operation;
        std::deque<int> answers;
    } rows[] = {
        {"Firma", 10, {platform::IDNO}},                           // no time stamp
        {"Firma e Cifra", 30, {platform::IDNO, platform::IDNO}},  // no time stamp; keep the document
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Reset();
        Program program;  // a stop ends a program once
        ASSERT_TRUE(program.Start());
        const std::unique_ptr<kdl::DocumentViews> views = DocumentViewsOf(*program.app);
        WriteFile(dir.path + "/a.txt", "testo");
        ASSERT_EQ(views->list.AddFileItem(Q(dir.path), QStringLiteral("a.txt"), kdl::NO_HINT), 0);
        Reset();
        Push("GetFileTypeP7", Kind(0));
        ASSERT_EQ(kdl::OpenDocument(*views, 0), 0);
        Push("P7CreateFile", {{"code", 0}, {"write", "firmato"}, {"delay", 1000}});
        program.recorder.answers = row.answers;
        QStringList leftAtTheEnd{"?"};
        program.recorder.onExit = [&] { leftAtTheEnd = TempEntries(); };
        QTimer written;
        QObject::connect(&written, &QTimer::timeout, [&] {
            if (TempEntries().filter(".p7m").isEmpty()) return;
            written.stop();
            raise(SIGINT);
        });
        written.start(5);
        kdl::SignSelected(*views, row.operation);
        EXPECT_EQ(program.recorder.exitCode, 1);
        EXPECT_EQ(leftAtTheEnd.join(u' ').toStdString(), "");
    }
}

// Hashing and copying run beside the GUI thread, which keeps running its events behind the
// waiting splash until the work ends; the splash goes again after it.
TEST_F(DocumentRoadsTest, LongFileWorkLeavesTheWindowRunning)
{
    std::atomic<int> ticksWithSplash{0};
    std::atomic<bool> working{false};
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        QDialog* splash = clientkit::WaitingSplashWindow();
        if (working && splash && splash->isVisible()) ++ticksWithSplash;
    });
    tick.start(1);
    bool sawTicks = false;
    kdl::RunWithWaitingSplash([&] {
        working = true;
        // The work ends only once the GUI thread has been seen running with the splash up.
        for (int i = 0; i < 10000 && ticksWithSplash == 0; ++i) usleep(1000);
        sawTicks = ticksWithSplash > 0;
        working = false;
    });
    tick.stop();
    EXPECT_TRUE(sawTicks);
    // The program's splash runs from its start, hidden: it is left so.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_TRUE(!clientkit::WaitingSplashWindow() || !clientkit::WaitingSplashWindow()->isVisible());
}

// A message that comes right after file work must not bring the waiting notice back for good:
// the notice is gone however the opening ends.
TEST_F(DocumentRoadsTest, TheWaitingNoticeGoesAtEveryEndOfTheOpening)
{
    const int tampered = Row("firmato.txt.p7s", "firma separata");
    WriteFile(dir.path + "/firmato.txt", "contenuto cambiato");
    const int unreadable = Row("altro.txt.p7s", "firma separata");
    const std::string fifo = dir.path + "/contenuto.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A real message box runs the event loop while it is shown.
    program.recorder.onBox = [] { QCoreApplication::processEvents(); };
    struct Case {
        const char* what;
        int row;
        std::deque<int> answers;
        QStringList chosen;
        int result;
    };
    const Case cases[] = {
        {"content altered", tampered, {}, {}, 0},
        {"content cannot be copied", unreadable, {platform::IDYES}, {Q(fifo)}, -1},
    };
    for (const Case& c : cases) {
        Reset();
        program.recorder.answers = c.answers;
        program.recorder.chosen = c.chosen;
        Push("GetFileTypeP7", Kind(1, 1));
        Push("P7OpenFile", {{"code", 20115}, {"s", QJsonArray{REPORT}}});
        EXPECT_EQ(kdl::OpenDocument(*views, c.row), c.result) << c.what;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QDialog* splash = clientkit::WaitingSplashWindow();
        EXPECT_TRUE(!splash || !splash->isVisible()) << c.what;
        list->Roads().closeDocuments();
    }
}


}  // namespace
