// The list's operations on selected rows in process against the fake service: archives of groups
// and folders, the outputs and rows they leave, the refusals, the replace question before any
// existing output, and folders removed only as far as they were packed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include "client/ClientFolders.h"
#include "client/DocumentPane.h"
#include "client/MainFrame.h"
#include "client/OpeningRoad.h"
#include "client/RowListView.h"
#include "client/SelectedOperations.h"
#include "client/tests/KdlTestSupport.h"
#include "client/tests/ProgramFixture.h"
#include "clientkit/core/Archives.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "clientkit/widgets/MyTreeView.h"
#include "platform/MessageBox.h"
#include "platform/AtomicOutputHook.h"
#include "platform/ResourceLibrary.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

using namespace clientkit::testsupport;
using namespace kdltest;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::WriteFile;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
// A GetFileTypeP7 answer whose middle "i" entry is the kind. The tests use 1 for a signed file, 2
// for an encrypted one, 3 for a token and 5 for a signed XML.
QJsonObject Kind(int kind) { return {{"code", 0}, {"i", QJsonArray{0, kind, 0}}}; }

// A one-signer report with status 0. It is returned in the "s" field wherever an operation shows a
// report, so the tree has something to parse.
const char* const REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :1 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\" level=\"0\" index=\"0\">"
    "<STATUS label=\"Esito\">(0)</STATUS></SIGNER></SIGNERS></PKCS7SIGNATURE>";

// Each test drives the program through the fixture against the fake service. Push queues the
// answer for a named call, and Calls returns the arguments each such call received.
class SelectedOperationsTest : public kdltest::ProgramFixture {
protected:
    // Runs before the program starts; Select calls Reset again, so each operation starts from
    // fresh answers and calls.
    void BeforeStart() override { Reset(); }
    std::string At(const std::string& name) const { return dir.path + "/" + name; }
    QString Path(const std::string& name) const { return Q(At(name)); }
    // Rows for the named files (written) and folders (ending in "/", made), all selected; the
    // service's answers for the rows' icons are used up here.
    void Select(const std::vector<std::string>& names)
    {
        while (list->Model().rowCount() > 0) list->Model().removeRow(0);
        // Taken by value because a folder's trailing "/" is removed before the folder is made.
        for (std::string name : names) {
            if (name.back() == '/') {
                name.pop_back();
                QDir().mkpath(Path(name));
            } else if (!QFileInfo::exists(Path(name))) {
                WriteFile(At(name), "contenuto di " + name);
            }
            ASSERT_EQ(list->AddFileItem(Q(dir.path), Q(name), kdl::NO_HINT), 0) << name;
            // Selects the row just added, as a whole row, on top of the earlier ones, so every
            // listed name ends up selected.
            list->Selection()->select(list->Model().index(list->Model().rowCount() - 1, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // Clears the calls and answers left by adding the rows, and the recorded boxes, so the
        // checks below see only the operation's own.
        Reset();
        program.recorder.boxes.clear();
    }
    QStringList Entries() const
    {
        // System is included so FIFOs and dangling links are listed too. Sorting makes comparisons
        // independent of directory order.
        QStringList entries = QDir(Q(dir.path)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        entries.sort();
        return entries;
    }
    QStringList Rows() const
    {
        QStringList rows;
        for (int row = 0; row < list->Model().rowCount(); ++row) rows << list->Model().item(row, 0)->text();
        return rows;
    }
    // The names inside a ZIP archive.
    std::string ZipNames(const std::string& archive) { return RunTool({"zipinfo", "-1", archive}); }
    // Returns an empty string when no box has been shown.
    QString LastBox() const { return program.recorder.boxes.empty() ? QString() : program.recorder.boxes.back().text; }

    TempDir dir;
};

TEST_F(SelectedOperationsTest, ThreeFilesTravelAsOneGroupArchive)
{
    // The same group encryption runs once keeping the plain files and once deleting them. The
    // envelope left by the first pass is removed so the second does not meet an existing output.
    for (int wipeMode : {kdl::KEEP_PLAIN, kdl::DELETE_PLAIN}) {
        QFile::remove(Path("pacco.vks.enc"));
        Select({"a.txt", "b.txt", "c.txt"});
        // IDYES answers the question before packing. "pacco" is the chosen name, and .vks is added
        // to it, as argument 1 shows.
        program.recorder.answers = {platform::IDYES};
        program.recorder.chosen = {Path("pacco")};  // typed without its extension
        // copyFrom makes the envelope a copy of the plain archive, so zipinfo can read the packed
        // names back from the .enc file.
        Push("P7CreateFile", {{"code", 0}, {"copyFrom", Path("pacco.vks")}});
        ASSERT_EQ(kdl::ProcessSelected(*views, 20, wipeMode), 0) << wipeMode;

        const auto calls = Calls("P7CreateFile");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0][1].toString(), Path("pacco.vks"));
        // Written under a free name beside the output's, which it then takes.
        EXPECT_TRUE(calls[0][2].toString().startsWith(Path("pacco.vks.enc.tmp"))) << calls[0][2].toString().toStdString();
        QStringList names = Q(ZipNames(At("pacco.vks.enc"))).split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        EXPECT_EQ(names, (QStringList{"a.txt", "b.txt", "c.txt"}));
        // The intermediate .vks archive is gone after the envelope is made, in both modes.
        EXPECT_FALSE(QFileInfo::exists(Path("pacco.vks"))) << "the plain archive stays";
        // KEEP_PLAIN leaves the three files and appends the envelope as a fourth row; DELETE_PLAIN
        // removes the files and their rows alike.
        if (wipeMode == kdl::KEEP_PLAIN) {
            EXPECT_EQ(Entries(), (QStringList{"a.txt", "b.txt", "c.txt", "pacco.vks.enc"}));
            EXPECT_EQ(Rows(), (QStringList{"a.txt", "b.txt", "c.txt", "pacco.vks.enc"}));
        } else {
            EXPECT_EQ(Entries(), QStringList{"pacco.vks.enc"});
            EXPECT_EQ(Rows(), QStringList{"pacco.vks.enc"});
        }
    }
}

TEST_F(SelectedOperationsTest, GroupArchiveRefusesTwoFilesOfOneName)
{
    QDir().mkpath(Path("altra"));
    WriteFile(At("altra/a.txt"), "altro");
    Select({"a.txt"});
    // A second row named a.txt from another folder. Both would take one name in a flat archive, so
    // the operation refuses with -1 before the service is called.
    ASSERT_EQ(list->AddFileItem(Path("altra"), "a.txt", kdl::NO_HINT), 0);
    list->Selection()->select(list->Model().index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    program.recorder.answers = {platform::IDYES};
    program.recorder.chosen = {Path("pacco.vks")};
    EXPECT_EQ(kdl::ProcessSelected(*views, 20, kdl::KEEP_PLAIN), -1);
    EXPECT_TRUE(LastBox().contains("a.txt")) << LastBox().toStdString();
    EXPECT_EQ(Entries(), (QStringList{"a.txt", "altra"}));
    EXPECT_TRUE(Calls("P7CreateFile").empty());
}

TEST_F(SelectedOperationsTest, FolderTravelsAsItsArchive)
{
    for (int wipeMode : {kdl::KEEP_PLAIN, kdl::DELETE_PLAIN}) {
        QFile::remove(Path("data.vkr.enc"));
        // The folder is created empty by Select and filled afterwards, so the archive holds what
        // it contains when the operation runs.
        Select({"data/"});
        WriteFile(At("data/a.txt"), "a");
        QDir().mkpath(Path("data/s"));
        WriteFile(At("data/s/b.txt"), "b");
        Push("P7CreateFile", {{"code", 0}, {"copyFrom", Path("data.vkr")}});
        // Operation 100 packs the folder into data.vkr and encrypts that file; the call's fifth
        // argument is "ONLYME".
        ASSERT_EQ(kdl::ProcessSelected(*views, 100, wipeMode), 0) << wipeMode;

        const auto calls = Calls("P7CreateFile");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0][1].toString(), Path("data.vkr"));
        EXPECT_EQ(calls[0][4].toString(), "ONLYME");
        // Named from the folder's own name down, with the sub-folder's entry.
        EXPECT_EQ(ZipNames(At("data.vkr.enc")), "data/a.txt\ndata/s/\ndata/s/b.txt\n");
        EXPECT_FALSE(QFileInfo::exists(Path("data.vkr")));
        // The outcomes mirror the group case: the folder and its row stay or go with the plain
        // files.
        if (wipeMode == kdl::KEEP_PLAIN) {
            EXPECT_EQ(Entries(), (QStringList{"data", "data.vkr.enc"}));
            EXPECT_EQ(Rows(), (QStringList{"data", "data.vkr.enc"}));
        } else {
            EXPECT_EQ(Entries(), QStringList{"data.vkr.enc"});
            EXPECT_EQ(Rows(), QStringList{"data.vkr.enc"});
        }
    }
}

// A file created in the folder during the operation, or renamed onto a packed file's name while
// the service works or as its removal reaches it, is no file that was packed, nor is a folder made
// in the place of a packed one: it stays, with the folder and its row.
TEST_F(SelectedOperationsTest, AFileCreatedDuringTheOperationSurvivesWithTheFolderAndItsRow)
{
    struct Row {
        const char* what;
        QJsonObject encrypted;
        int point;            // the writer's point where the packed entry is replaced; -1: none
        std::string writer;   // the target of the writer reaching point
        std::string replaced; // the packed entry replaced there
        QStringList left;
    } rows[] = {
        {"created", {{"code", 0}, {"write", "cifrato"}, {"alter", Path("data/nuovo.txt")}}, -1, "", "", {"nuovo.txt"}},
        {"renamed onto a packed file's name", {{"code", 0}, {"write", "cifrato"}}, LUMADEX_WRITER_ACTS,
         At("data/a.txt"), "data/a.txt", {"a.txt"}},
        {"renamed onto a packed file's name while the service works", {{"code", 0}, {"write", "cifrato"}},
         LUMADEX_WRITER_REPLACES, At("data.vkr.enc"), "data/a.txt", {"a.txt"}},
        {"a folder made in the place of a packed one", {{"code", 0}, {"write", "cifrato"}}, LUMADEX_WRITER_REPLACES,
         At("data.vkr.enc"), "data/s", {"s"}},
    };
    // The hook runs a callback when the writer reaches a given point for a given target; Cancel
    // removes it before the checks.
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts clean: the folder, "via" (where a moved folder goes) and the envelope
        // are removed.
        QDir(Path("data")).removeRecursively();
        QDir(Path("via")).removeRecursively();
        QFile::remove(Path("data.vkr.enc"));
        Select({"data/"});
        WriteFile(At("data/a.txt"), "a");
        QDir().mkpath(Path("data/s"));
        // The "created" row uses no hook; its new file comes from the fake service's "alter"
        // answer.
        if (row.point >= 0)
            hook.At(row.point, row.writer, [&] {
                const std::string replaced = At(row.replaced);
                // A packed folder is moved to "via" and an empty one is made under its name. A
                // packed file has another file renamed onto it. Either way the name stays, but the
                // entry is no longer the one that was packed.
                if (QFileInfo(Q(replaced)).isDir()) {
                    ASSERT_EQ(rename(replaced.c_str(), At("via").c_str()), 0);
                    ASSERT_EQ(mkdir(replaced.c_str(), 0700), 0);
                } else {
                    WriteFile(At("altro.txt"), "d'altri");
                    ASSERT_EQ(rename(At("altro.txt").c_str(), replaced.c_str()), 0);
                }
            });
        Push("P7CreateFile", row.encrypted);
        // The encryption still returns 0, even though removing the plain folder stops short.
        EXPECT_EQ(kdl::ProcessSelected(*views, 20, kdl::DELETE_PLAIN), 0);
        hook.Cancel();

        // Only the interfering entry is left in data; everything that was packed is deleted.
        EXPECT_EQ(QDir(Path("data")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), row.left);
        if (row.left == QStringList{"a.txt"}) {
            // The surviving a.txt is the one renamed in, not the packed one.
            EXPECT_EQ(ReadFile(At("data/a.txt")), "d'altri");
        }
        // Because data could not be removed, its row stays beside the envelope's, and the box
        // reports that deletion was incomplete.
        EXPECT_EQ(Rows(), (QStringList{"data", "data.vkr.enc"}));
        EXPECT_TRUE(LastBox().contains("non è stata eliminata del tutto")) << LastBox().toStdString();
    }
}

// The plain files deleted after an encryption are those the service or the archive read: a file
// renamed onto one's name as the envelope takes its own stays, with its row, and is named.
TEST_F(SelectedOperationsTest, AFileRenamedOntoAPlainFilesNameStays)
{
    struct Row {
        const char* what;
        int operation;
        std::vector<std::string> selected;
        std::string envelope;
        QJsonObject encrypted;
        int result;
        QStringList left;  // the folder's entries and the list's rows afterwards
    } rows[] = {
        {"a protected file", 100, {"a.txt"}, "a.txt.enc", {{"code", 0}, {"write", "cifrato"}}, EEXIST,
         {"a.txt", "a.txt.enc"}},
        {"a file of a group archive", 20, {"a.txt", "b.txt"}, "pacco.vks.enc",
         {{"code", 0}, {"copyFrom", Path("pacco.vks")}}, 0, {"a.txt", "pacco.vks.enc"}},
    };
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Every entry is removed so the rows do not see each other's files.
        for (const QString& entry : Entries()) QFile::remove(Path(entry.toStdString()));
        Select(row.selected);
        program.recorder.answers = {platform::IDYES};
        program.recorder.chosen = {Path("pacco")};
        // As the envelope replaces its temporary file, another file is renamed onto a.txt.
        hook.At(LUMADEX_WRITER_REPLACES, At(row.envelope), [&] {
            WriteFile(At("altro.txt"), "d'altri");
            ASSERT_EQ(rename(At("altro.txt").c_str(), At("a.txt").c_str()), 0);
        });
        Push("P7CreateFile", row.encrypted);
        // For one protected file the result is EEXIST, and a.txt stays beside its envelope. For
        // the group archive the result is 0: b.txt is deleted and a.txt outlives the group.
        EXPECT_EQ(kdl::ProcessSelected(*views, row.operation, kdl::DELETE_PLAIN), row.result);
        hook.Cancel();

        EXPECT_EQ(ReadFile(At("a.txt")), "d'altri");
        EXPECT_EQ(Entries(), row.left);
        EXPECT_TRUE(Rows().contains("a.txt"));
        // Rows are compared whole only on success; with EEXIST the check is limited to a.txt
        // keeping its row.
        if (row.result == 0) {
            EXPECT_EQ(Rows(), row.left);
        }
        // The box names the full path of the file that stayed.
        EXPECT_TRUE(LastBox().contains(Path("a.txt"))) << LastBox().toStdString();
    }
}

TEST_F(SelectedOperationsTest, TimeStampAddsItsTokenWithTheTimeStampIcon)
{
    Select({"atto.txt"});
    Push("P7CreateFile", {{"code", 0}, {"write", "token"}, {"s", QJsonArray{REPORT}}});
    ASSERT_EQ(kdl::ProcessSelected(*views, 70, kdl::KEEP_PLAIN), 0);
    // Operation 70 time-stamps the file, and the call's fourth argument is 2.
    EXPECT_EQ(Calls("P7CreateFile")[0][3].toInt(), 2);
    // The token is added as the row after its document, under the document's name plus .tsr, with
    // resource icon 10035.
    ASSERT_EQ(Rows(), (QStringList{"atto.txt", "atto.txt.tsr"}));
    const QIcon icon = list->Model().item(1, 0)->icon();
    EXPECT_EQ(icon.pixmap(16).toImage(), platform::ResourceIcon(10035).pixmap(16).toImage());
    // The report names the token, which the user keeps.
    EXPECT_EQ(tree->GetMode(), kdl::MODE_OPERATION);
    EXPECT_EQ(tree->GetDocumentPath(), Path("atto.txt.tsr"));
}

TEST_F(SelectedOperationsTest, DecryptAddsTheDocumentAndVerifyingXmlAddsNothing)
{
    Select({"nota.txt.enc"});
    Push("GetFileTypeP7", Kind(2));
    Push("P7OpenFile", {{"code", 0}, {"write", "in chiaro"}, {"s", QJsonArray{REPORT}}});
    // Operation 60 on an encrypted file writes the content under the name without .enc and adds it
    // as a row; the tree then shows the opened document.
    ASSERT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), 0);
    EXPECT_EQ(Rows(), (QStringList{"nota.txt.enc", "nota.txt"}));
    EXPECT_EQ(ReadFile(At("nota.txt")), "in chiaro");
    EXPECT_EQ(tree->GetMode(), kdl::MODE_OPENED);

    // A signed XML (kind 5) is verified where it is: no file written, no row added, and the tree
    // shows the XML itself.
    Select({"fattura.xml"});
    Push("GetFileTypeP7", Kind(5));
    Push("P7OpenFile", {{"code", 0}, {"write", "contenuto"}, {"s", QJsonArray{REPORT}}});
    const QStringList before = Entries();
    ASSERT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), 0);
    EXPECT_EQ(Rows(), QStringList{"fattura.xml"});
    EXPECT_EQ(Entries(), before) << "nothing is written beside a signed XML document";
    EXPECT_EQ(tree->GetDocumentPath(), Path("fattura.xml"));
}

TEST_F(SelectedOperationsTest, TokenWithoutItsDocumentAsksForIt)
{
    struct Case {
        const char* what;
        std::deque<int> answers;
        QStringList chosen;
        int result;
        QString content;  // handed to the service with the token
    };
    // Answering IDNO, or choosing no file, stops with -1 before P7OpenFile. "copia", chosen
    // without its extension, is completed to copia.txt, which is handed to the service with the
    // token.
    const Case cases[] = {
        {"not looked for", {platform::IDNO}, {}, -1, {}},
        {"no file chosen", {platform::IDYES}, {}, -1, {}},
        {"chosen without its extension", {platform::IDYES}, {Path("copia")}, 0, Path("copia.txt")},
        {"chosen with it", {platform::IDYES}, {Path("copia.txt")}, 0, Path("copia.txt")},
    };
    // Written once; every case finds the document here.
    WriteFile(At("copia.txt"), "il documento altrove");
    for (const Case& c : cases) {
        Select({"atto.txt.tsr"});
        Push("GetFileTypeP7", Kind(3));
        Push("P7OpenFile", {{"code", 0}, {"s", QJsonArray{REPORT}}});
        program.recorder.answers = c.answers;
        program.recorder.chosen = c.chosen;
        EXPECT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), c.result) << c.what;
        // The first box in every case is the question with text 250, asking for the token's
        // document.
        EXPECT_EQ(program.recorder.boxes.front().text, kdl::CKDLApp::Text(250)) << c.what;
        const auto calls = Calls("P7OpenFile");
        ASSERT_EQ(calls.size(), c.content.isEmpty() ? 0u : 1u) << c.what;
        if (!calls.empty()) {
            EXPECT_EQ(calls[0][2].toString(), c.content) << c.what;
        }
        // Whatever the answer, no row is added for the token's document.
        EXPECT_EQ(Rows(), QStringList{"atto.txt.tsr"}) << c.what;
    }
}

TEST_F(SelectedOperationsTest, RefusalsComeBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        std::function<void()> after;  // the folder's state once it is listed
        QString box;
    };
    const std::string dataDir = At("data");
    // A folder with a file gives text 252 and two folders give 253. A folder holding a link and a
    // FIFO is refused by name. A folder gone after listing gives 256, and a dangling link where
    // data.vkr would go is refused by its path.
    const Case cases[] = {
        {"a folder and a file", {"data/", "a.txt"}, [] {}, kdl::CKDLApp::Text(252)},
        {"two folders", {"data/", "altra/"}, [] {}, kdl::CKDLApp::Text(253)},
        {"a folder with a link and a FIFO", {"data/"},
         [dataDir] {
             WriteFile(dataDir + "/a.txt", "a");
             ASSERT_EQ(symlink("/etc/hostname", (dataDir + "/link").c_str()), 0);
             ASSERT_EQ(mkfifo((dataDir + "/fifo").c_str(), 0600), 0);
         },
         "non è né un file né una cartella"},
        {"a folder gone before it is packed", {"data/"}, [dataDir] { rmdir(dataDir.c_str()); },
         kdl::CKDLApp::Text(256)},
        // Nothing the user could be asked about: the archive takes only a free name.
        {"a folder whose archive's name is a link to nothing yet", {"data/"},
         [dataDir] {
             WriteFile(dataDir + "/a.txt", "a");
             // The link's target does not exist, yet the name counts as taken. Entries lists the
             // link through System, so "before" includes it.
             ASSERT_EQ(symlink("non-ancora.vkr", (dataDir + ".vkr").c_str()), 0);
         },
         Path("data.vkr")},
    };
    for (const Case& c : cases) {
        QDir(Path("data")).removeRecursively();
        Select(c.rows);
        c.after();
        const QStringList before = Entries();
        // Every case must return -1 with entries, rows and service calls unchanged.
        EXPECT_EQ(kdl::ProcessSelected(*views, 20, kdl::DELETE_PLAIN), -1) << c.what;
        EXPECT_TRUE(LastBox().contains(c.box)) << c.what << ": " << LastBox().toStdString();
        EXPECT_EQ(Entries(), before) << c.what;
        EXPECT_EQ(list->Model().rowCount(), int(c.rows.size())) << c.what;
        EXPECT_TRUE(Calls("P7CreateFile").empty()) << c.what;
    }
}

TEST_F(SelectedOperationsTest, ExistingOutputsAreAskedAboutFirst)
{
    struct Case {
        const char* what;
        std::string row, existing;
        int operation;
    };
    const Case cases[] = {
        {"encrypted file", "a.txt", "a.txt.enc", 20},
        {"time-stamp token", "a.txt", "a.txt.tsr", 70},
        {"folder archive", "data/", "data.vkr", 70},
    };
    // An existing file at each output's name brings up the replace question. Pressing 10200 stops
    // with -1 before the service is called, and the file keeps its content.
    for (const Case& c : cases) {
        Select({c.row});
        WriteFile(At(c.existing), "da non perdere");
        const QStringList before = Entries();
        PressOnReplaceDialog(list, 10200);  // stop
        EXPECT_EQ(kdl::ProcessSelected(*views, c.operation, kdl::KEEP_PLAIN), -1) << c.what;
        EXPECT_EQ(ReadFile(At(c.existing)), "da non perdere") << c.what;
        EXPECT_EQ(Entries(), before) << c.what;
        EXPECT_TRUE(Calls("P7CreateFile").empty()) << c.what;
        QFile::remove(Path(c.existing));
    }

    // Overwritten when the user says so: the folder's archive replaced whole.
    Select({"data/"});
    WriteFile(At("data/a.txt"), "a");
    WriteFile(At("data.vkr"), "vecchio");
    Push("P7CreateFile", {{"code", 0}, {"write", "token"}});
    // 10195 lets the existing archive be overwritten.
    PressOnReplaceDialog(list, 10195);
    ASSERT_EQ(kdl::ProcessSelected(*views, 70, kdl::KEEP_PLAIN), 0);
    EXPECT_EQ(ZipNames(At("data.vkr")), "data/a.txt\n");
    // a.txt is left from the first loop case. The old data.vkr is replaced by a fresh archive of
    // data/a.txt, and the token is written beside it.
    EXPECT_EQ(Entries(), (QStringList{"a.txt", "data", "data.vkr", "data.vkr.tsr"}));

    // Nothing there when asked: a token put under its name while the service works stays, and
    // the operation fails naming it.
    Select({"b.txt"});
    // "alter" makes the fake service put a file at b.txt.tsr while it works. The client returns
    // 20101, keeps that file, names it in the box and adds no row.
    Push("P7CreateFile", {{"code", 0}, {"write", "token"}, {"alter", Path("b.txt.tsr")}});
    EXPECT_EQ(kdl::ProcessSelected(*views, 70, kdl::KEEP_PLAIN), 20101);
    EXPECT_EQ(ReadFile(At("b.txt.tsr")), "!");
    EXPECT_TRUE(LastBox().contains(Path("b.txt.tsr"))) << LastBox().toStdString();
    EXPECT_EQ(Rows(), QStringList{"b.txt"});
}

TEST_F(SelectedOperationsTest, SecureDeleteWithoutAnEngineDeletesNothing)
{
    for (const std::string row : {"a.txt", "data/"}) {
        Select({row});
        QDir().mkpath(Path("data"));
        WriteFile(At("data/a.txt"), "a");
        const QStringList before = Entries();
        // The wipe answer's code 1 becomes the result. Nothing is deleted, the single row stays
        // and a box is shown, for a file and a folder alike.
        Push("WipeFile", {{"code", 1}});
        EXPECT_EQ(kdl::ProcessSelected(*views, 90, kdl::WIPE_PLAIN), 1) << row;
        EXPECT_EQ(Entries(), before) << row;
        EXPECT_TRUE(QFileInfo::exists(Path("data/a.txt"))) << row;
        EXPECT_EQ(list->Model().rowCount(), 1) << row;
        EXPECT_FALSE(program.recorder.boxes.empty()) << row;
        EXPECT_EQ(Calls("WipeFile").size(), 1u) << row;
    }
}

TEST_F(SelectedOperationsTest, MarksInTheTreeGreySignAndEncrypt)
{
    // Opening the signed file puts its document in the tree; each RefreshStates call then needs a
    // kind answer for the selected row.
    Select({"lettera.txt.p7m"});
    WriteFile(At("contenuto"), "testo firmato");
    Push("GetFileTypeP7", Kind(1));
    Push("P7OpenFile", {{"copyFrom", Path("contenuto")}, {"s", QJsonArray{REPORT}}});
    Push("GetFileTypeP7", Kind(0));
    ASSERT_EQ(kdl::OpenDocument(*views, 0), 0);
    Push("GetFileTypeP7", Kind(1));
    list->RefreshStates();
    ASSERT_TRUE(list->Flags().signEncrypt);

    // Once the open document has a counter-sign index, both sign-and-encrypt flags turn off while
    // plain signing stays on.
    tree->GetDocument()->counterSignIndexes.append(0);
    Push("GetFileTypeP7", Kind(1));
    list->RefreshStates();
    EXPECT_FALSE(list->Flags().signEncrypt);
    EXPECT_FALSE(list->Flags().qualifiedSignEncrypt);
    EXPECT_TRUE(list->Flags().sign);
}

// Decrypt/verify speaks with the service's text for a refused code, never an untracked error.
TEST_F(SelectedOperationsTest, DecryptRefusedShowsTheServiceText)
{
    Select({"nota.txt.enc"});
    Push("GetFileTypeP7", Kind(2));
    Push("P7OpenFile", {{"code", 1234}, {"s", QJsonArray{REPORT}}});
    // The service's code 1234 is returned as the result, and the only box shows the service's own
    // text for that code.
    EXPECT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), 1234);
    EXPECT_EQ(program.recorder.Texts(), QStringList{"Testo del codice 1234"});
}

// The existing-output question with the program's own box: Escape and closing the box stop, as
// the stop of every other overwrite question does; the existing document stays as it was.
class RealQuestionTest : public SelectedOperationsTest {
protected:
    void BeforeStart() override
    {
        Reset();
        // With real boxes the program shows actual QMessageBox windows, which the timer in the
        // test finds and dismisses.
        program.recorder.realBoxes = true;
    }
};

TEST_F(RealQuestionTest, EscapeAndClosingTheExistingOutputQuestionOverwriteNothing)
{
    // Each box is dismissed once with Escape and once by closing it.
    for (const bool escape : {true, false}) {
        Select({"contratto.txt.enc"});
        // contratto.txt already exists, so decrypting onto it brings up the replace question.
        WriteFile(At("contratto.txt"), "originale");
        Push("GetFileTypeP7", Kind(2));
        Push("P7OpenFile", {{"code", 0}, {"write", "decifrato"}, {"s", QJsonArray{REPORT}}});
        QStringList seen;
        bool questionIcon = false;
        QTimer dismiss;
        // Polls every 10 ms from inside the modal loop. Each new box text is recorded once, and a
        // repeat is skipped while the same box is still up. The question's icon is noted, then the
        // box is dismissed.
        QObject::connect(&dismiss, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || (!seen.isEmpty() && seen.last() == box->text())) return;
            seen << box->text();
            if (box->text().contains("contratto.txt")) questionIcon = box->icon() == QMessageBox::Question;
            if (escape) {
                QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(box, &key);
            } else {
                box->close();
            }
        });
        dismiss.start(10);
        EXPECT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), -1) << escape;
        dismiss.stop();
        EXPECT_EQ(ReadFile(At("contratto.txt")), "originale") << escape;
        EXPECT_TRUE(Calls("P7OpenFile").empty()) << escape;
        // Exactly two boxes appear: the replace question naming the full path, then the
        // cancellation notice.
        ASSERT_EQ(seen.size(), 2) << seen.join(" | ").toStdString();
        EXPECT_TRUE(seen[0].contains(Path("contratto.txt"))) << seen[0].toStdString();
        EXPECT_TRUE(questionIcon) << escape;
        EXPECT_EQ(seen[1], "Operazione annullata.");
    }
}


TEST(ClientFoldersTest, TempFolderStaysEmptyOtherFoldersGoAndArchivesListOnlyFiles)
{
    TempDir dir;
    const QString temp = clientkit::ClientTempFolder();
    ASSERT_TRUE(clientkit::CreateClientTempFolder());
    // The client's temp folder is emptied but kept, while any other folder is emptied and removed.
    // Hidden and system entries are counted, so nothing may remain.
    for (const QString& folder : {temp, Q(dir.path + "/altro")}) {
        QDir().mkpath(folder + "/sotto");
        WriteFile((folder + "/sotto/x.txt").toStdString(), "x");
        kdl::EmptyTempFolder(folder);
        EXPECT_EQ(QFileInfo::exists(folder), folder == temp) << folder.toStdString();
        EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    }

    QDir().mkpath(Q(dir.path + "/data/s"));
    WriteFile(dir.path + "/data/s/b.txt", "b");
    // The folder is archived and removed, then extracted. files lists only regular files, with
    // full paths (the sub-folder s is not listed), and they are recreated where they were.
    ASSERT_EQ(clientkit::CreateFolderArchive(Q(dir.path + "/data"), Q(dir.path + "/data.vkr")), 0);
    QDir(Q(dir.path + "/data")).removeRecursively();
    QStringList files;
    ASSERT_EQ(kdl::ExtractArchive(Q(dir.path + "/data.vkr"), files), 0);
    EXPECT_EQ(files, QStringList{Q(dir.path + "/data/s/b.txt")});
    EXPECT_EQ(ReadFile(dir.path + "/data/s/b.txt"), "b");
    WriteFile(dir.path + "/rotto.vkr", "non un archivio");
    // A file that is not an archive gives -1.
    EXPECT_EQ(kdl::ExtractArchive(Q(dir.path + "/rotto.vkr"), files), -1);
}

}  // namespace
