// KDL's hand-off of a multiple selection to the basket server, against a stand-in server made
// from the server's interface file, whose codes the tests script.
#include <gtest/gtest.h>

#include <QDBusInterface>
#include <QDBusReply>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include "client/BasketHandOff.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"
#include "clientkit/core/ClientResources.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

using namespace kdltest;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QDBusInterface& Basket() {
    // One control interface, made on first use and shared by every test in the process.
    static QDBusInterface control(QStringLiteral("com.vantorel.Lumadex.Batchor"), QStringLiteral("/Control"),
                                  QStringLiteral("test.Control"));
    return control;
}

void Push(const QString& member, const QJsonObject& answer) {
    // The scripted answer for the named member travels as compact JSON text.
    Basket().call(QStringLiteral("Push"), member, QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

// The members the client called, in order, each with its inputs.
std::vector<QJsonArray> BasketCalls() {
    QDBusReply<QStringList> reply = Basket().call(QStringLiteral("Calls"));
    std::vector<QJsonArray> calls;
    // Each entry is parsed as a JSON array; Members reads element 0 of each as the member's name.
    for (const QString& text : reply.value()) calls.push_back(QJsonDocument::fromJson(text.toUtf8()).array());
    return calls;
}

QStringList Members() {
    QStringList members;
    for (const QJsonArray& call : BasketCalls()) members << call.at(0).toString();
    return members;
}

QJsonObject Signed(int code, const QString& path) {
    // An empty path gives one empty string in "ay"; otherwise the path ends in a NUL character.
    return {{"code", code}, {"ay", QJsonArray{path.isEmpty() ? QString() : path + QChar(0)}}, {"s", QJsonArray{"0"}}};
}

QString Text(int id) { return clientkit::LoadResString(id); }
// Resource text 243 with its %d replaced: code 6016 puts "6016" in its place.
QString NoneCameBack(int code) { return Text(243).replace("%d", QString::number(code)); }

class BasketHandOffTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both resets come before the program starts, so no scripted answer or recorded call from
        // an earlier test is seen; the ASSERT stops the test if the start fails.
        clientkit::testsupport::Reset();
        Basket().call(QStringLiteral("Reset"));
        ASSERT_TRUE(program.Start());
        list = program.app->List();
    }
    void TearDown() override { program.app.reset(); }

    // Only these files in the list, all selected; kind: what the signing service says each one is.
    void SelectFiles(const std::vector<std::string>& names, int kind = 0)
    {
        // Rows from earlier calls are removed first, so the selection below covers only these
        // names.
        list->Model().removeRows(0, list->Model().rowCount());
        for (const std::string& name : names) {
            // A trailing '/' marks a folder, made on disk with mode 0700; any other name becomes a
            // file holding "x".
            if (name.back() == '/') mkdir((dir / name).c_str(), 0700);
            else lumadex::testsupport::WriteFile(dir / name, "x");
        }
        // Each row's icon, then the kinds of the selection: once as it is made, once on the click.
        for (int i = 0; i < 3 * int(names.size()); ++i)
            clientkit::testsupport::Push("GetFileTypeP7", {{"code", 0}, {"i", QJsonArray{0, kind, 0}}});
        for (const std::string& name : names) {
            std::string bare = name;
            // The '/' is dropped so the row is added under the folder's bare name.
            if (bare.back() == '/') bare.pop_back();
            ASSERT_EQ(list->AddFileItem(Q(dir.path), Q(bare), kdl::NO_HINT), 0) << name;
        }
        list->Selection()->clearSelection();
        // Selects rows 0 to n − 1 as whole rows, then runs the left click that the third answer
        // per row is pushed for.
        const QItemSelection all(list->Model().index(0, 0), list->Model().index(list->Model().rowCount() - 1, 0));
        list->Selection()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list->OnLeftClick();
        // Boxes shown while selecting are dropped, so a test sees only those of its own Send.
        program.recorder.boxes.clear();
    }
    // Operation 10 unless a test passes another, as 40 and 50 below do.
    void Send(int operation = 10) { kdl::SendToBasket(*program.app, *list, operation); }
    QString LastBox() { return program.recorder.boxes.empty() ? QString() : program.recorder.boxes.back().text; }

    TempDir dir;
    Program program;
    kdl::CRowListView* list = nullptr;
};

TEST_F(BasketHandOffTest, NothingIsSentForOneRowAFolderOrAnOperationWithoutBasket)
{
    SelectFiles({"a.txt"});
    Send();
    // A single row shows text 236 and nothing else.
    EXPECT_EQ(program.recorder.Texts(), QStringList{Text(236)});

    SelectFiles({"b.txt", "cartella/", "c.txt"});
    Send();
    EXPECT_EQ(LastBox(), Text(239));
    // Rows up to the folder were deselected, the one after it stays selected.
    EXPECT_EQ(list->Selection()->selectedRows().size(), 1);
    // Calls are not reset between these sends, so this covers both the single row and the folder.
    EXPECT_TRUE(BasketCalls().empty());

    SelectFiles({"d.txt", "e.txt"});
    // Operation 50 reaches the basket only to attach and release, then shows text 241.
    Send(50);
    EXPECT_EQ(LastBox(), Text(241));
    EXPECT_EQ(Members(), QStringList({"Attach", "Release"}));
}

TEST_F(BasketHandOffTest, SignedDocumentsAskWhetherToAddASignature)
{
    SelectFiles({"a.txt.p7m", "b.txt.p7m"}, 1);
    // Cancel at the first question stops before the basket is called, after texts 237 and 238.
    program.recorder.answers = {platform::IDCANCEL};
    Send();
    EXPECT_EQ(program.recorder.Texts(), QStringList({Text(237), Text(238)}));
    EXPECT_TRUE(BasketCalls().empty());

    // The selection stays as it was: Yes asks for parallel signatures.
    program.recorder.answers = {platform::IDYES};
    // The one read is scripted to end the hand-off with no document returned, as in the failure
    // table below.
    Push("ReadBasketSign", Signed(6024, {}));
    Send();
    const auto calls = BasketCalls();
    ASSERT_GE(calls.size(), 2u);
    // Compared as compact JSON text, so each input and its type must match exactly.
    EXPECT_EQ(QJsonDocument(calls[1]).toJson(QJsonDocument::Compact), "[\"OpenBasketSign\",2,2,1,0,1,1]");
}

TEST_F(BasketHandOffTest, SignedFilesComeBackIntoTheListOnce)
{
    SelectFiles({"a.txt", "b.pdf", "c.tar.gz"});
    lumadex::testsupport::WriteFile(dir / "a.txt.p7m", "s");
    lumadex::testsupport::WriteFile(dir / "c.tar.gz.p7m", "s");
    // The same path comes back twice and a third answer with another code brings the second file;
    // the list must grow by two rows, not three.
    Push("ReadBasketSign", Signed(6020, Q(dir / "a.txt.p7m")));
    Push("ReadBasketSign", Signed(6020, Q(dir / "a.txt.p7m")));  // the same path twice
    Push("ReadBasketSign", Signed(6021, Q(dir / "c.tar.gz.p7m")));
    Send(40);
    const auto calls = BasketCalls();
    // Ten calls: calls[0] unchecked, OpenBasketSign, three writes, three reads, CloseBasketSign
    // and Release.
    ASSERT_EQ(calls.size(), 10u);
    auto json = [](const QJsonArray& a) { return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString(); };
    EXPECT_EQ(json(calls[1]), "[\"OpenBasketSign\",3,2,0,3,1,1]");
    // Each write carries the path, the whole ending after the stem (".tar.gz", not ".gz"), the
    // name, and the row's index as text.
    EXPECT_EQ(calls[2], QJsonArray({"WriteBasketSign", Q(dir / "a.txt"), ".txt", "a.txt", "0"}));
    EXPECT_EQ(calls[3], QJsonArray({"WriteBasketSign", Q(dir / "b.pdf"), ".pdf", "b.pdf", "1"}));
    EXPECT_EQ(calls[4], QJsonArray({"WriteBasketSign", Q(dir / "c.tar.gz"), ".tar.gz", "c.tar.gz", "2"}));
    EXPECT_EQ(Members().mid(5), QStringList({"ReadBasketSign", "ReadBasketSign", "ReadBasketSign", "CloseBasketSign", "Release"}));
    // Three rows plus the two signed files, each added once.
    EXPECT_EQ(list->Model().rowCount(), 5);
    EXPECT_TRUE(list->FindItem(Q(dir / "a.txt.p7m")));
    EXPECT_TRUE(list->FindItem(Q(dir / "c.tar.gz.p7m")));
    EXPECT_EQ(program.recorder.Texts(), QStringList{Text(242)});
}

// The basket takes the documents in the list's order, whatever order they were clicked in.
TEST_F(BasketHandOffTest, DocumentsGoInTheListsOrder)
{
    SelectFiles({"a.txt", "b.txt", "c.txt"});
    list->Selection()->clearSelection();
    // Clicked in the order 2, 0, 1; the written names are taken from element 3 of each
    // WriteBasketSign.
    for (int row : {2, 0, 1})
        list->Selection()->select(list->Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    Push("ReadBasketSign", Signed(6024, {}));
    Send();
    QStringList written;
    for (const QJsonArray& call : BasketCalls())
        if (call.at(0).toString() == "WriteBasketSign") written << call.at(3).toString();
    EXPECT_EQ(written, (QStringList{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(BasketHandOffTest, EachFailureSaysSoAndClosesOnlyItsOwnBasket)
{
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, QJsonObject>> answers;
        QString box;
        QStringList tail;  // the last members called
    };
    // Round 2 is the refused row, so its second file is f2.txt.
    const QString refused = QStringLiteral("Il documento %1 non è stato accettato dal basket").arg(Q(dir / "f2.txt"));
    // A bus failure has no code of the basket's: the message says what was lost.
    const QString basketGone = QStringLiteral("il server del basket non ha risposto (è terminato o ha lasciato il bus).");
    const QString busLost = QStringLiteral("la connessione al bus di sessione è stata perduta, e con essa il server del "
                                           "basket e il servizio di firma.");
    const QJsonObject noReply{{"error", "org.freedesktop.DBus.Error.NoReply"}};
    const QJsonObject disconnected{{"error", "org.freedesktop.DBus.Error.Disconnected"}};
    // Round r selects er.txt and fr.txt, so the failing document of the write-fault rounds is
    // fr.txt (f2, f6), and the last row's returned file is e9.txt.p7m, written before the loop.
    const Row rows[] = {
        {"no server", {{"Attach", {{"error", "org.freedesktop.DBus.Error.ServiceUnknown"}}}}, Text(240), {"Attach"}},
        {"another program's basket is open", {{"OpenBasketSign", {{"code", 6016}}}}, NoneCameBack(6016),
         {"OpenBasketSign", "Release"}},
        {"a refused document",
         {{"WriteBasketSign", {{"code", 0}}}, {"WriteBasketSign", {{"code", 6005}}}},
         refused,
         {"WriteBasketSign", "WriteBasketSign", "CloseBasketSign", "Release"}},
        {"cancelled in the server's frame", {{"ReadBasketSign", Signed(6024, {})}}, NoneCameBack(6024),
         {"ReadBasketSign", "CloseBasketSign", "Release"}},
        {"the last answer without a document", {{"ReadBasketSign", Signed(6021, {})}}, NoneCameBack(6021),
         {"ReadBasketSign", "CloseBasketSign", "Release"}},
        {"the basket gone as it opens", {{"OpenBasketSign", noReply}}, "Il basket non è stato aperto: " + basketGone,
         {"OpenBasketSign", "Release"}},
        {"the basket gone while a document is written",
         {{"WriteBasketSign", {{"code", 0}}}, {"WriteBasketSign", noReply}},
         QStringLiteral("Il documento %1 non è stato accettato dal basket: ").arg(Q(dir / "f6.txt")) + basketGone,
         {"WriteBasketSign", "WriteBasketSign", "CloseBasketSign", "Release"}},
        {"the basket gone during the review", {{"ReadBasketSign", noReply}},
         "Nessun documento firmato è tornato dal basket: " + basketGone, {"ReadBasketSign", "CloseBasketSign", "Release"}},
        {"the bus lost during the review", {{"ReadBasketSign", disconnected}},
         "Nessun documento firmato è tornato dal basket: " + busLost, {"ReadBasketSign", "CloseBasketSign", "Release"}},
        {"the bus lost after a document came back",
         {{"ReadBasketSign", Signed(6020, Q(dir / "e9.txt.p7m"))}, {"ReadBasketSign", disconnected}},
         Text(242) + "\n\nNessun altro documento può tornare dal basket: " + busLost,
         {"ReadBasketSign", "ReadBasketSign", "CloseBasketSign", "Release"}},
    };
    lumadex::testsupport::WriteFile(dir / "e9.txt.p7m", "s");
    int round = 0;
    for (const Row& row : rows) {
        // The basket and the boxes are reset each round, so the tail and last box belong to this
        // round alone.
        Basket().call(QStringLiteral("Reset"));
        program.recorder.boxes.clear();
        SelectFiles({"e" + std::to_string(round) + ".txt", "f" + std::to_string(round) + ".txt"});
        for (const auto& [member, answer] : row.answers) Push(member, answer);
        Send();
        QString expected = row.box;
        // startsWith lets the box add detail after the expected text; no box may show a code of 0.
        EXPECT_TRUE(LastBox().startsWith(expected)) << row.what << ": " << LastBox().toStdString();
        EXPECT_FALSE(LastBox().contains("codice 0")) << row.what;
        const QStringList members = Members();
        // Only the last tail.size() members are compared, so the earlier calls of a round are left
        // free.
        EXPECT_EQ(members.mid(members.size() - row.tail.size()), row.tail) << row.what;
        // A refused write must end the hand-off before any read.
        if (row.box == refused) {
            EXPECT_FALSE(members.contains("ReadBasketSign")) << row.what;
        }
        ++round;
    }
}

}  // namespace
