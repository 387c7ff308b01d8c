// Both viewer objects on a private bus, called from a connection of the test's own, against the
// fake signing service and the loopback HTTP peer; the windows answer from a script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/LockedDocuments.h"
#include "clientkit/core/ReportLoader.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/ResourceLibrary.h"
#include "service/tests/ServiceBus.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/peers/HttpPeer.h"
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include "viewers/common/ElvarisObject.h"
#include "viewers/common/ViewerClient.h"
#include "viewers/common/Stylesheet.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/tests/ViewerTestSupport.h"

using namespace viewers;
using namespace viewers::testsupport;
using clientkit::testsupport::Calls;
using clientkit::testsupport::Push;
using clientkit::testsupport::Reset;
using servicetest::WaitUntil;

namespace {

// A scripted service answer that carries only a result code.
QJsonObject Code(int code) { return {{"code", code}}; }
// An answer for the type query whose middle entry is the file's kind; Kind(1) makes the input
// count as already signed in the tests below.
QJsonObject Kind(int kind) { return {{"i", QJsonArray{0, kind, 0}}}; }
// A signing answer that writes "FIRMATO" as the output and returns report as the signature's
// report. The tests read both back from the output file and from the windows' results.
QJsonObject Signed(const char* report = "<r/>") { return {{"write", "FIRMATO"}, {"s", QJsonArray{report}}}; }

// Converts bytes into the form HttpPeer::SetNamedBody takes.
std::vector<unsigned char> Bytes(const QByteArray& b) { return {b.begin(), b.end()}; }

// A preview answer that proceeds with the time stamp chosen; the signing call then receives 1 for
// the time stamp.
bool Accept(const PreviewRequest&, PreviewAnswer& answer)
{
    answer.timeStamp = true;
    return true;
}

// The scripted windows are created first and bound to references, then their ownership moves into
// the servers. Moving a unique_ptr moves only the pointer, so vedrix and elvaris keep naming the
// same objects. The member order is what makes this hold: the pointers and references must be
// initialised before the servers take them.
struct Servers {
    std::unique_ptr<ScriptedWindows> vedrixWindows = std::make_unique<ScriptedWindows>();
    std::unique_ptr<ScriptedWindows> elvarisWindows = std::make_unique<ScriptedWindows>();
    ScriptedWindows& vedrix = *vedrixWindows;
    ScriptedWindows& elvaris = *elvarisWindows;
    // Each server has its own named session-bus connection, separate from the callers'
    // connections.
    ViewerServer vedrixServer{Viewer::Vedrix, QDBusConnection::connectToBus(QDBusConnection::SessionBus, "vedrix"),
                              std::move(vedrixWindows)};
    ViewerServer elvarisServer{Viewer::Elvaris, QDBusConnection::connectToBus(QDBusConnection::SessionBus, "elvaris"),
                               std::move(elvarisWindows)};
};
// Set in main only while RUN_ALL_TESTS runs, and null otherwise; every test reaches the servers
// and the HTTP peer through them.
Servers* servers = nullptr;
lumadex::testsupport::HttpPeer* peer = nullptr;

class ViewerTest : public ::testing::Test {
protected:
    // Clears the queued service answers and every record of both scripted windows so each test
    // starts empty. Only Vedrix's review script is cleared. It then writes a fresh input PDF into
    // this test's own temporary folder; output starts absent.
    void SetUp() override
    {
        Reset();
        V().seen.clear();
        V().previews.clear();
        V().results.clear();
        V().resultOperations.clear();
        V().review = nullptr;
        E().seen.clear();
        E().previews.clear();
        E().results.clear();
        E().resultOperations.clear();
        input = QString::fromStdString(dir.path) + "/contratto.pdf";
        output = QString::fromStdString(dir.path) + "/contratto.pdf.p7m";
        lumadex::testsupport::WriteFile(input.toStdString(), "%PDF-1.4 contratto");
    }
    static ScriptedWindows& V() { return servers->vedrix; }
    static ScriptedWindows& E() { return servers->elvaris; }
    // The last reply value is the status code. An empty reply maps to -999, a value that matches
    // no code the tests expect.
    int Result(const QVariantList& reply) { return reply.isEmpty() ? -999 : reply.last().toInt(); }
    QVariantList VCall(const QString& member, const QVariantList& args = {}) { return Call(caller, Viewer::Vedrix, member, args); }
    QVariantList ECall(const QString& member, const QVariantList& args = {}) { return Call(caller, Viewer::Elvaris, member, args); }
    // A document whose top-level stylesheet instruction points at href, which is what the server
    // downloads and checks.
    QString Xml(const QString& href)
    {
        return QStringLiteral("<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"%1\"?>\n<doc>x</doc>").arg(href);
    }

    TempDir dir;
    QString input, output;
    // Members are initialised in declaration order, so each fixture instance opens its own
    // "caller" connection after dir and the paths.
    QDBusConnection caller = CallerConnection("caller");
};

TEST_F(ViewerTest, ArgumentsRefusedBeforeAnythingIsShown)
{
    const QString longPath = "/" + QString(5000, 'a');
    const struct {
        QString in, out;
        int opType;
    } rows[] = {
        {input, output, 1},                    // only 0 and 3
        {"contratto.pdf", output, 0},          // relative
        {input, "", 0},                        // no output
        {longPath, output, 0},                 // over the system's limit, never cut
        {input + "\n.pdf", output, 0},         // a control character in the name
        {input, output + "\x1b", 0},
    };
    for (const auto& row : rows) {
        // Each row must be refused the same way by both viewers, with no preview and no signing.
        EXPECT_EQ(Result(VCall("VisualSignFile", {row.in, row.opType, 0, row.out})), BAD_ARGUMENT) << row.in.left(40).toStdString();
        EXPECT_EQ(Result(ECall("VisualSignFile", {row.in, row.opType, 0, row.out})), BAD_ARGUMENT);
    }
    EXPECT_TRUE(V().seen.empty());
    EXPECT_TRUE(Calls("P7CreateFile").empty());
    EXPECT_EQ(Result(VCall("ViewOperationResult", {QString()})), BAD_ARGUMENT);
    // A report no verification writes: refused, not loaded into a tree.
    const QString huge = "<r>" + QString(clientkit::CXMLTreeLoader::MAX_REPORT_CHARS, 'x') + "</r>";
    EXPECT_EQ(Result(VCall("ViewOperationResult", {huge})), BAD_ARGUMENT);
    EXPECT_EQ(Result(ECall("ViewOperationResult", {huge})), BAD_ARGUMENT);
    EXPECT_TRUE(V().results.empty());
    // An empty buffer, then an extension that carries a path part.
    EXPECT_EQ(Result(VCall("VisualSignBuffer", {QByteArray(), "pdf", 0, 0, 1})), BAD_ARGUMENT);
    EXPECT_EQ(Result(VCall("VisualSignBuffer", {QByteArray("x"), "../pdf", 0, 0, 1})), BAD_ARGUMENT);

    // lastError is the caller's own: another connection has its own.
    EXPECT_EQ(VCall("lastError"), (QVariantList{BAD_ARGUMENT, 0}));
    // A second connection has never failed a call, so its lastError is {0, 0}.
    QDBusConnection other = CallerConnection("other");
    EXPECT_EQ(Call(other, Viewer::Vedrix, "lastError"), (QVariantList{0, 0}));
    // Dropping the named connection keeps it from lingering into later tests.
    QDBusConnection::disconnectFromBus("other");
}

// Each Attach counts: a program whose two objects attach and one releases is still a client.
TEST_F(ViewerTest, AttachIsCountedPerCall)
{
    for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        ViewerServer& server = viewer == Viewer::Vedrix ? servers->vedrixServer : servers->elvarisServer;
        QDBusConnection program = CallerConnection(QStringLiteral("attacher-%1").arg(int(viewer)));
        // The unique bus name is what the server lists among its clients.
        const QString name = program.baseService();
        Call(program, viewer, "Attach");
        Call(program, viewer, "Attach");
        // After two Attach calls and one Release the count is 1, so the program stays listed; the
        // second Release takes it to 0.
        Call(program, viewer, "Release");
        EXPECT_TRUE(server.ClientNames().contains(name));
        Call(program, viewer, "Release");
        EXPECT_FALSE(server.ClientNames().contains(name));
        QDBusConnection::disconnectFromBus(program.name());
    }
}

TEST_F(ViewerTest, SignFileSignsThePrivateCopyThatWasPreviewed)
{
    // The handler changes the caller's file while the preview is shown, then proceeds.
    V().previews.push_back([&](const PreviewRequest& request, PreviewAnswer& answer) {
        // Whoever changes the caller's file now changes nothing that gets signed.
        lumadex::testsupport::WriteFile(input.toStdString(), "%PDF-1.4 cambiato");
        return Accept(request, answer);
    });
    Push("P7CreateFile", Signed());
    // A successful file signature replies with the status alone.
    ASSERT_EQ(VCall("VisualSignFile", {input, 3, 1, output}), (QVariantList{0}));
    ASSERT_EQ(V().seen.size(), 1u);
    const QString shown = V().seen[0].request.shownPath;
    EXPECT_TRUE(clientkit::IsInsideClientTempFolder(shown)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(".pdf"));
    EXPECT_EQ(V().seen[0].request.shownName, "contratto.pdf");  // the person's, not the copy's
    EXPECT_EQ(V().seen[0].request.operation, OPERATION_QUALIFIED_SIGN);
    // One document was locked while the preview was up, and none remains locked once the call is
    // over.
    EXPECT_EQ(V().seen[0].lockedDuring, 1);
    EXPECT_EQ(clientkit::LockedDocumentCount(), 0);
    // The arguments of the first signing call are checked by position below.
    const auto sign = Calls("P7CreateFile").at(0);
    EXPECT_EQ(sign.at(1).toString(), shown);       // the copy that was shown
    // Written under a free name beside the caller's output, then moved into place.
    EXPECT_TRUE(sign.at(2).toString().startsWith(output + ".tmp")) << sign.at(2).toString().toStdString();
    EXPECT_EQ(lumadex::testsupport::ReadFile(output.toStdString()), "FIRMATO");
    // The temporary name is gone once it has been moved onto the output.
    EXPECT_FALSE(QFile::exists(sign.at(2).toString()));
    EXPECT_EQ(sign.at(3).toInt(), 3);              // qualified
    EXPECT_EQ(sign.at(5).toInt(), 1);              // time stamp as chosen
    EXPECT_EQ(sign.at(6).toInt(), 1);              // parallel signature
    // The private copy that was shown is deleted after signing.
    EXPECT_FALSE(QFile::exists(shown));
    EXPECT_EQ(V().results, QStringList{"<r/>"});
    // The signature's report is shown for viewing only, not with the qualified operation of the
    // preview.
    EXPECT_EQ(V().resultOperations, QList<int>{OPERATION_VIEW_ONLY});

    // Elvaris too shows the signature's tree for viewing only, not with the preview's operation.
    E().previews.push_back(Accept);
    Push("P7CreateFile", Signed());
    ASSERT_EQ(ECall("VisualSignFile", {input, 3, 0, output}), (QVariantList{0}));
    EXPECT_EQ(E().resultOperations, QList<int>{OPERATION_VIEW_ONLY});
}

// What is no regular file is refused at once: a FIFO would block the server's thread for ever,
// /dev/zero would be read until memory runs out.
TEST_F(ViewerTest, SignFileRefusesWhatIsNoRegularFile)
{
    const std::string fifo = dir.path + "/pipe.pdf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should the server wait on the FIFO after all, a writer that comes and goes ends the wait.
    std::atomic<bool> done{false};
    // The watchdog allows 300 × 100 ms, about 30 s. Opening a FIFO's write end with O_NONBLOCK
    // succeeds only when a reader is waiting, which releases that reader. Closing it at once gives
    // that reader end of file.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) return;
        ADD_FAILURE() << "the server waited on the FIFO";
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
    });
    // A FIFO, a character device and a directory: each must be refused with KIND_REFUSED by both
    // viewers before any preview.
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path}) {
        SCOPED_TRACE(path);
        for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris})
            EXPECT_EQ(Result(Call(caller, viewer, "VisualSignFile", {QString::fromStdString(path), 0, 0, output})),
                      KIND_REFUSED);
    }
    // Setting done before join lets the watchdog return within 100 ms.
    done = true;
    watchdog.join();
    EXPECT_TRUE(V().seen.empty());
    EXPECT_TRUE(E().seen.empty());
    EXPECT_TRUE(Calls("P7CreateFile").empty());
}

TEST_F(ViewerTest, SignFileCodes)
{
    // Refused preview, refused kind, a failure without report, and "not signed", which the
    // viewers do not take for success.
    EXPECT_EQ(Result(VCall("VisualSignFile", {input, 0, 0, output})), PREVIEW_REFUSED);
    // An error answer to the type query ends the call as KIND_REFUSED before any preview.
    Push("GetFileTypeP7", Code(20103));
    EXPECT_EQ(Result(VCall("VisualSignFile", {input, 0, 0, output})), KIND_REFUSED);
    V().previews.push_back(Accept);
    // A failing signing answer with no report gives SIGNING_FAILED.
    Push("P7CreateFile", {{"code", 20204}});
    EXPECT_EQ(Result(VCall("VisualSignFile", {input, 0, 0, output})), SIGNING_FAILED);
    // A signature that wrote no output fails with a report too (whose tree shows what went
    // wrong): one the service refused, and one it answered as done though nothing is there.
    for (const QJsonObject& answer : {QJsonObject{{"code", 20103}, {"s", QJsonArray{"<errore/>"}}},
                                      QJsonObject{{"s", QJsonArray{"<errore/>"}}}}) {
        // The results are cleared each round so the check sees only this round's report.
        V().results.clear();
        V().previews.push_back(Accept);
        Push("P7CreateFile", answer);
        EXPECT_EQ(Result(VCall("VisualSignFile", {input, 0, 0, output})), SIGNING_FAILED);
        EXPECT_EQ(V().results, QStringList{"<errore/>"});
        EXPECT_FALSE(QFile::exists(output));
    }
    // A signed input: its content is previewed, the envelope is signed.
    Push("GetFileTypeP7", Kind(1));
    Push("P7OpenFile", {{"write", "contenuto"}, {"s", QJsonArray{"<rep/>"}}});
    V().previews.push_back(Accept);
    Push("P7CreateFile", Signed());
    EXPECT_EQ(Result(VCall("VisualSignFile", {input, 0, 0, output})), 0);
    EXPECT_EQ(V().seen.back().request.report, "<rep/>");
    // The preview shows the extracted content, while the envelope itself is what gets signed.
    EXPECT_NE(V().seen.back().request.shownPath, V().seen.back().request.signPath);
    EXPECT_FALSE(QFile::exists(V().seen.back().request.shownPath));
    Push("GetFileTypeP7", Kind(1));
    // When the content cannot be extracted, the call ends as CONTENT_NOT_EXTRACTED.
    Push("P7OpenFile", Code(20103));
    EXPECT_EQ(Result(VCall("VisualSignFile", {input, 0, 0, output})), CONTENT_NOT_EXTRACTED);
}

TEST_F(ViewerTest, SignBufferKeepsTheResultPerCaller)
{
    // The extension is given with and without its leading dot. Both must give a typed path ending
    // in exactly one ".pdf", never "..pdf".
    for (const QString ext : {"pdf", ".pdf"}) {
        V().previews.push_back(Accept);
        Push("P7CreateFile", Signed());
        // A buffer signature replies with the signed bytes, then the status.
        EXPECT_EQ(VCall("VisualSignBuffer", {QByteArray("%PDF"), ext, 0, 0, 1}),
                  (QVariantList{QByteArray("FIRMATO"), 0}));
        const QString typed = Calls("GetFileTypeP7").back().at(1).toString();
        EXPECT_TRUE(typed.endsWith("/" + QFileInfo(typed).completeBaseName() + ".pdf") && !typed.contains("..pdf"))
            << typed.toStdString();
    }
    // The last signed buffer stays available to this caller. No XML buffer was signed, so that
    // query gives an empty array with status 0.
    EXPECT_EQ(VCall("pbVisualSignBuffer"), (QVariantList{QByteArray("FIRMATO"), 0}));
    EXPECT_EQ(VCall("pbVisualSignXMLBuffer"), (QVariantList{QByteArray(), 0}));
    // Every temporary file of the two signatures is gone from the private folder.
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(ViewerTest, StylesheetChecks)
{
    const QByteArray xsl = "<xsl:stylesheet/>";
    // The peer serves the stylesheet and a signed copy beside it under the ".p7m" name.
    peer->SetNamedBody("a.xsl", Bytes(xsl));
    peer->SetNamedBody("a.xsl.p7m", Bytes("busta"));
    const QString good = QString::fromStdString(peer->Url("/named/a.xsl"));
    const struct {
        QByteArray document;
        QJsonObject opened;  // the service's opening of the signed copy
        int expected;
    } rows[] = {
        {"<doc/>", {}, NO_STYLESHEET},
        {"<doc", {}, STYLESHEET_NOT_SEARCHABLE},
        {Xml(good).toUtf8(), {{"ay", QJsonArray{QString(xsl)}}}, 0},
        {Xml(good).toUtf8(), {{"ay", QJsonArray{QString(xsl.chopped(1))}}}, STYLESHEET_DIFFERS},
        {Xml(good).toUtf8(), {{"code", 20103}}, SIGNED_STYLESHEET_UNREADABLE},
        {Xml(QString::fromStdString(peer->Url("/named/nessuno.xsl"))).toUtf8(), {}, DOWNLOAD_FAILED},
        {Xml(QString::fromStdString(peer->Url("/status/401"))).toUtf8(), {}, ANSWER_REFUSED},
        {Xml(QString::fromStdString(peer->Url("/redirect/302?to=")) + good).toUtf8(), {}, ANSWER_REFUSED},
        {Xml("ftp://127.0.0.1/a.xsl").toUtf8(), {}, BAD_ADDRESS},
        {Xml("a.xsl").toUtf8(), {}, BAD_ADDRESS},
    };
    for (const auto& row : rows) {
        // Reset clears the answers left by the previous row. The opening answer is queued only for
        // rows whose signed copy is opened.
        Reset();
        if (!row.opened.isEmpty()) Push("P7OpenBuffer", row.opened);
        V().previews.push_back(Accept);
        Push("P7CreateFile", Signed());
        EXPECT_EQ(Result(VCall("VisualSignXMLBuffer", {row.document, 0, 0, 2})), row.expected)
            << row.document.toStdString();
    }
    // A batch document is checked the same way and stays expected when refused.
    EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {1, 3, 2})), 0);
    EXPECT_EQ(Result(VCall("WriteXmlBufferMassiveSign", {QByteArray("<doc/>"), "uno", "1"})), NO_STYLESHEET);
    EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), DOCUMENTS_EXPECTED);
    EXPECT_EQ(Result(VCall("CloseXmlBufferMassiveSign")), 0);
}

TEST_F(ViewerTest, ElvarisDownloadRule)
{
    peer->SetNamedBody("b.xsl", Bytes("<b/>"));
    const std::string good = peer->Url("/named/b.xsl");
    const struct {
        std::string address;
        RedirectRule rule;
        int expected;
    } rows[] = {
        {"https://127.0.0.1:1/a.xsl", RedirectRule::ONE_HTTP_ONLY, BAD_ADDRESS},
        {peer->Url("/redirect/302"), RedirectRule::ONE_HTTP_ONLY, ANSWER_REFUSED},  // no Location
        {peer->Url("/redirect/302?to=") + good, RedirectRule::ONE_HTTP_ONLY, 0},
        {peer->Url("/redirect/301?to=https://127.0.0.1/x"), RedirectRule::ONE_HTTP_ONLY, BAD_ADDRESS},
        {peer->Url("/redirect/302?to=") + peer->Url("/redirect/302?to=" + good), RedirectRule::ONE_HTTP_ONLY,
         ANSWER_REFUSED},  // one redirection only
        {peer->Url("/redirect/307?to=") + good, RedirectRule::ONE_HTTP_ONLY, ANSWER_REFUSED},
        {peer->Url("/redirect/302?to=") + good, RedirectRule::NONE, ANSWER_REFUSED},
        {peer->Url("/status/500"), RedirectRule::NONE, DOWNLOAD_FAILED},
        {peer->Url("/bytes/2000"), RedirectRule::NONE, DOWNLOAD_FAILED},  // over the bound below
    };
    DownloadLimits limits;
    // With maxBytes at 1000, the /bytes/2000 row exceeds the bound and fails.
    limits.maxBytes = 1000;
    for (const auto& row : rows) {
        QByteArray body;
        EXPECT_EQ(DownloadDocument(QString::fromStdString(row.address), row.rule, body, limits), row.expected)
            << row.address;
    }
    // Clearing the peer's record leaves only the two requests of the 303 case: the redirection,
    // then its target.
    peer->Clear();
    QByteArray body;
    // This call uses the default limits.
    ASSERT_EQ(DownloadDocument(QString::fromStdString(peer->Url("/redirect/303?to=") + good),
                               RedirectRule::ONE_HTTP_ONLY, body), 0);
    EXPECT_EQ(body, "<b/>");
    const auto requests = peer->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/named/b.xsl");
    EXPECT_EQ(requests[1].userAgent, "MFC_Tear_Sample");
}

TEST_F(ViewerTest, MassiveSignOrder)
{
    peer->SetNamedBody("m.xsl", Bytes("<m/>"));
    peer->SetNamedBody("m.xsl.p7m", Bytes("busta"));
    const QByteArray document = Xml(QString::fromStdString(peer->Url("/named/m.xsl"))).toUtf8();
    // Each write appends a comment with its index, so every document differs. It also queues the
    // signed stylesheet copy that the check opens.
    auto write = [&](const QString& index) {
        Push("P7OpenBuffer", {{"ay", QJsonArray{"<m/>"}}});
        return Result(VCall("WriteXmlBufferMassiveSign", {document + "<!--" + index.toUtf8() + "-->", "doc " + index, index}));
    };
    // Writing before any Open is refused.
    EXPECT_EQ(Result(VCall("WriteXmlBufferMassiveSign", {document, "x", "0"})), NO_DOCUMENT_EXPECTED);
    EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {3, 1, 2})), BAD_ARGUMENT);
    EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {3, 3, 2})), 0);
    // A second Open while the batch is open gives BATCH_BUSY.
    EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {3, 3, 2})), BATCH_BUSY);
    EXPECT_EQ(write("1"), 0);
    // After one of three documents, reading reports that more are expected.
    EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), DOCUMENTS_EXPECTED);
    EXPECT_EQ(write("1"), BAD_ARGUMENT);  // rows carry their index: no duplicate
    EXPECT_EQ(write("2"), 0);
    EXPECT_EQ(write("3"), 0);
    // A fourth write exceeds the three the batch was opened for.
    EXPECT_EQ(write("4"), NO_DOCUMENT_EXPECTED);

    // The review signs the documents in order and stops at the first failure.
    V().review = [](BatchRun& run) {
        for (BatchDocument& d : *run.documents) {
            d.status = 1;
            if (run.sign(d) != 0) return int(FRAME_FAILED);
        }
        return int(FRAME_SIGNED);
    };
    // Three signed answers are queued, FIRMATO1 to FIRMATO3, in signing order.
    for (int i = 0; i < 3; ++i) Push("P7CreateBuffer", {{"ay", QJsonArray{QString("FIRMATO%1").arg(i + 1)}}});
    // Results come back from the last signed one: "3" first with MORE_RESULTS, then "2" with
    // MORE_RESULTS, then "1" with LAST_RESULT.
    EXPECT_EQ(VCall("ReadXmlBufferMassiveSign"), (QVariantList{QByteArray("FIRMATO3"), "3", MORE_RESULTS}));
    const auto signing = Calls("P7CreateBuffer");
    ASSERT_EQ(signing.size(), 3u);
    EXPECT_EQ(signing[0].at(2).toInt(), 3);  // qualified
    EXPECT_EQ(signing[0].at(7).toInt(), 2);  // base64
    EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), MORE_RESULTS);
    EXPECT_EQ(VCall("ReadXmlBufferMassiveSign"), (QVariantList{QByteArray("FIRMATO1"), "1", LAST_RESULT}));
    // Reading past the last result keeps answering LAST_RESULT.
    EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), LAST_RESULT);
    // lastXmlIndex gives the index of the result read last.
    EXPECT_EQ(VCall("lastXmlIndex"), (QVariantList{"1", 0}));
    EXPECT_EQ(Result(VCall("CloseXmlBufferMassiveSign")), 0);

    // A failed signature and a review the person closes.
    const struct {
        std::function<int(BatchRun&)> review;
        int expected;
    } endings[] = {{[](BatchRun&) { return int(FRAME_FAILED); }, BATCH_FAILED}, {nullptr, NO_RESULTS}};
    for (const auto& ending : endings) {
        V().review = ending.review;
        EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {1, 3, 2})), 0);
        EXPECT_EQ(write("9"), 0);
        EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), ending.expected);
        EXPECT_EQ(Result(VCall("CloseXmlBufferMassiveSign")), 0);
    }
}

TEST_F(ViewerTest, CloseDuringTheReviewEndsItFirst)
{
    peer->SetNamedBody("c.xsl", Bytes("<c/>"));
    peer->SetNamedBody("c.xsl.p7m", Bytes("busta"));
    const QByteArray document = Xml(QString::fromStdString(peer->Url("/named/c.xsl"))).toUtf8();
    ASSERT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {1, 3, 2})), 0);
    Push("P7OpenBuffer", {{"ay", QJsonArray{"<c/>"}}});
    ASSERT_EQ(Result(VCall("WriteXmlBufferMassiveSign", {document, "uno", "1"})), 0);
    // A second connection acts while the first caller's read is held inside the review.
    QDBusConnection other = CallerConnection("closer");
    int readWhileShown = 0;
    V().review = [&](BatchRun& run) {
        bool ended = false;
        run.end = [&] { ended = true; };
        // A read from another caller while the frame is up answers FRAME_SHOWN.
        readWhileShown = Call(other, Viewer::Vedrix, "ReadXmlBufferMassiveSign").last().toInt();
        // Close is posted, not awaited. The loop below must run so the server can receive it and
        // call run.end.
        Post(other, Viewer::Vedrix, "CloseXmlBufferMassiveSign");
        QEventLoop loop;
        while (!ended) loop.processEvents(QEventLoop::WaitForMoreEvents);
        for (BatchDocument& d : *run.documents) d.status = 1;  // the batch is still there
        return int(FRAME_SIGNED);
    };
    // The close ended the batch, so the caller whose read opened the review gets NO_RESULTS.
    EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), NO_RESULTS);
    EXPECT_EQ(readWhileShown, FRAME_SHOWN);
    EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {1, 3, 2})), 0);  // closed, ready again
    EXPECT_EQ(Result(VCall("CloseXmlBufferMassiveSign")), 0);
    QDBusConnection::disconnectFromBus("closer");
}

TEST_F(ViewerTest, ClientLeavingDuringTheReview)
{
    peer->SetNamedBody("d.xsl", Bytes("<d/>"));
    peer->SetNamedBody("d.xsl.p7m", Bytes("busta"));
    const QByteArray document = Xml(QString::fromStdString(peer->Url("/named/d.xsl"))).toUtf8();
    // The batch belongs to this connection, which leaves during the review.
    QDBusConnection leaver = CallerConnection("leaver");
    ASSERT_EQ(Call(leaver, Viewer::Vedrix, "OpenXmlBufferMassiveSign", {1, 3, 2}).last().toInt(), 0);
    Push("P7OpenBuffer", {{"ay", QJsonArray{"<d/>"}}});
    ASSERT_EQ(Call(leaver, Viewer::Vedrix, "WriteXmlBufferMassiveSign", {document, "uno", "1"}).last().toInt(), 0);
    bool reviewed = false;
    bool ended = false;
    V().review = [&](BatchRun& run) {
        run.end = [&] { ended = true; };
        leaver = QDBusConnection(QString());  // the last reference goes with the name below
        QDBusConnection::disconnectFromBus("leaver");
        // The review shown for the caller that left ends as closed by the person.
        EXPECT_TRUE(WaitUntil([&] { return ended; })) << "the review stayed";
        reviewed = true;
        return int(FRAME_CLOSED);
    };
    // The read is posted because its caller leaves before any reply could come. The loop below
    // runs until the review script returns.
    Post(leaver, Viewer::Vedrix, "ReadXmlBufferMassiveSign");
    QEventLoop loop;
    while (!reviewed) loop.processEvents(QEventLoop::WaitForMoreEvents);
    // The server answers the others as before; the batch ends with Close.
    EXPECT_EQ(Result(VCall("ReadXmlBufferMassiveSign")), NO_RESULTS);
    // After the review, Close still ends the batch, and a new Open succeeds.
    EXPECT_EQ(Result(VCall("CloseXmlBufferMassiveSign")), 0);
    EXPECT_EQ(Result(VCall("OpenXmlBufferMassiveSign", {1, 3, 2})), 0);
    EXPECT_EQ(Result(VCall("CloseXmlBufferMassiveSign")), 0);
}

// A caller that leaves the bus before the viewer has heard of it gets nothing signed or placed:
// one that leaves while its preview shows ("Procedi" is pressed for it: the viewer asks the bus
// before it signs), and one that leaves while the service signs (the signature, made under a
// free name, does not take the output's name, and goes).
TEST_F(ViewerTest, ACallerThatLeftGetsNothingPlaced)
{
    enum Moment { PREVIEW, SIGNATURE };
    for (const Moment moment : {PREVIEW, SIGNATURE}) {
        for (const Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
            SCOPED_TRACE(moment == PREVIEW ? "at Procedi" : "during the signature");
            ScriptedWindows& windows = viewer == Viewer::Vedrix ? V() : E();
            const QString name = QStringLiteral("lascia-%1-%2").arg(int(moment)).arg(int(viewer));
            QDBusConnection leaver = CallerConnection(name);
            const QString unique = leaver.baseService();
            // The lambda drops the test's last reference and disconnects. It then polls the bus on
            // another connection until the unique name is gone, giving up after 20 s.
            const auto leave = [&leaver, name, unique] {
                leaver = QDBusConnection(QString());
                QDBusConnection::disconnectFromBus(name);
                // Asked on another connection, without running this thread's events: the viewer's
                // own watch has not told it yet.
                QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
                QDeadlineTimer deadline(20000);
                while (bus->isServiceRegistered(unique).value() && !deadline.hasExpired())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            // At the preview moment the caller leaves before "Procedi" is answered. At the
            // signature moment, leaving is scheduled for the first event pass the viewer runs
            // while it waits.
            windows.previews.push_back([&](const PreviewRequest& request, PreviewAnswer& answer) {
                // During the signature: at the first events the viewer runs while it waits for the
                // service, which answers a second after it wrote.
                if (moment == PREVIEW)
                    leave();
                else
                    QTimer::singleShot(0, leave);
                return Accept(request, answer);
            });
            QJsonObject answer = Signed();
            // With the one-second delay, the leave happens while the service is still working.
            answer.insert("delay", 1000);
            Push("P7CreateFile", answer);
            // The count taken before the call lets the wait look only at this call's preview.
            const size_t shown = windows.seen.size();
            // The call is posted because its caller leaves before any reply.
            Post(leaver, viewer, "VisualSignFile", {input, 0, 0, output});
            QString copy;
            // The call is over once the previewed copy is gone.
            ASSERT_TRUE(WaitUntil([&] {
                if (windows.seen.size() > shown) copy = windows.seen.back().request.shownPath;
                return !copy.isEmpty() && !QFile::exists(copy);
            }));
            // The service is called only when the caller left during the signature.
            EXPECT_EQ(Calls("P7CreateFile").empty(), moment == PREVIEW);
            // Only the input remains in the folder: no output and no temporary name.
            EXPECT_EQ(QDir(QString::fromStdString(dir.path)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                      QStringList{"contratto.pdf"});
            EXPECT_TRUE(windows.results.isEmpty());
            // Reset clears queued answers for the next combination.
            Reset();
        }
    }
}

TEST_F(ViewerTest, ElvarisPreviewAnswers)
{
    const QString second = QString::fromStdString(dir.path) + "/allegato.txt";
    lumadex::testsupport::WriteFile(second.toStdString(), "allegato");
    // Sixty entries of 7, so any entry the answer leaves unchanged can be told apart.
    const QList<int> incoming(60, 7);
    auto preview = [&](int kind, int timeStamp, const QStringList& documents = {}) {
        return ECall("PreviewDocument", {input, kind, 10, documents, -1, "<rep/>", timeStamp,
                                         QVariant::fromValue(incoming)});
    };
    // Builds the expected answer array: head, then -1 up to COUNTER_SIGNER_ANSWER_SIZE, then 7 up
    // to 60. For example, table({0, 2}) begins 0, 2, -1 and ends in 7s.
    auto table = [](QList<int> head) {
        QList<int> t = head;
        while (t.size() < COUNTER_SIGNER_ANSWER_SIZE) t << -1;
        while (t.size() < 60) t << 7;  // entries past the answer stay as they came
        return t;
    };

    // A plain PDF with the time stamp preset: it stays 1, no re-sign answer, both files locked.
    E().previews.push_back([](const PreviewRequest& r, PreviewAnswer& a) {
        a.reSignOrAdd = 2;
        a.notSigned = 1;
        return !r.tree;
    });
    // The reply has five values, and the last is the status.
    QVariantList reply = preview(6, 1, {input, second});
    ASSERT_EQ(reply.size(), 5);
    EXPECT_EQ(reply.mid(0, 3), (QVariantList{1, 0, 1}));
    EXPECT_EQ(qdbus_cast<QList<int>>(reply[3]), table({}));
    EXPECT_EQ(reply[4].toInt(), 0);
    // Three locks are held while the preview is up, and none remains after it.
    EXPECT_EQ(E().seen.back().lockedDuring, 3);
    EXPECT_EQ(clientkit::LockedDocumentCount(), 0);

    // A signed file: the tree's choices, two counter-signers; -1 asks, 0 stays 0.
    for (const int timeStamp : {-1, 0}) {
        E().previews.push_back([](const PreviewRequest& r, PreviewAnswer& a) {
            a.timeStamp = true;
            a.reSignOrAdd = 1;
            a.counterSigners = {0, 2};
            return r.tree && r.report == "<rep/>";
        });
        reply = preview(1, timeStamp);
        EXPECT_EQ(reply.mid(0, 3), (QVariantList{timeStamp == -1 ? 1 : 0, 1, 0}));
        EXPECT_EQ(qdbus_cast<QList<int>>(reply[3]), table({0, 2}));
    }
    // Refused: 6003 and the array as it came.
    reply = preview(1, -1);
    EXPECT_EQ(reply[4].toInt(), PREVIEW_REFUSED);
    EXPECT_EQ(qdbus_cast<QList<int>>(reply[3]), incoming);
    EXPECT_EQ(Result(ECall("ViewOperationResult", {"<rep/>"})), 0);
    EXPECT_EQ(E().results.last(), "<rep/>");
}

TEST_F(ViewerTest, VedrixPreviewShowsTheContentPath)
{
    const QString content = QString::fromStdString(dir.path) + "/contenuto.pdf";
    lumadex::testsupport::WriteFile(content.toStdString(), "x");
    V().previews.push_back(Accept);
    // The preview shows the content path, not the input. Two documents are locked while it is up.
    EXPECT_EQ(VCall("PreviewDocument", {input, 1, 40, content, 0, "<rep/>"}), (QVariantList{1, 0}));
    EXPECT_EQ(V().seen.back().request.shownPath, content);
    EXPECT_EQ(V().seen.back().lockedDuring, 2);
    // The second call has no handler queued, so it is refused.
    EXPECT_EQ(VCall("PreviewDocument", {input, 0, 10, QString(), -1, QString()}), (QVariantList{0, PREVIEW_REFUSED}));
}

// The kit's dialogs that the objects show until the viewers' own windows come, answered by the
// dialog driver from a thread of its own while this thread runs them.
TEST_F(ViewerTest, KitWindowsThroughTheDialogDriver)
{
    namespace dd = dialogdriver;
    // The dialog driver runs on its own thread, while this thread runs the modal windows.
    ASSERT_TRUE(dd::StartGui());
    auto windows = MakeKitWindows(Viewer::Vedrix);
    clientkit::NoPrompts prompts;
    ViewerCore core(Viewer::Vedrix, *windows, prompts, QDBusConnection::sessionBus());
    const QString text = QString::fromStdString(dir.path) + "/lettera.txt";
    lumadex::testsupport::WriteFile(text.toStdString(), "Lettera da firmare.\n");
    PreviewRequest request;
    request.shownPath = text;
    request.signPath = text;

    for (const bool proceed : {true, false}) {
        // The driver waits for the preview dialog, ticks the time stamp and presses proceed or
        // cancel by control id.
        std::thread driver([proceed] {
            dd::Dialog box = dd::WaitForDialog("Visualizzatore");
            ASSERT_TRUE(box);
            EXPECT_TRUE(dd::SetChecked(box, 10180, true));  // the time stamp
            EXPECT_TRUE(dd::Click(box, proceed ? 10181 : 10179));
        });
        int timeStamp = 0;
        // Proceeding returns 0 and sets timeStamp to 1. Cancelling returns 1 and leaves timeStamp
        // 0 even though the box was ticked.
        EXPECT_EQ(core.ShowDocumentPreview(request, timeStamp), proceed ? 0 : 1);
        EXPECT_EQ(timeStamp, proceed ? 1 : 0);
        driver.join();
    }

    // The driver checks that the result tree has items, then closes the dialog.
    std::thread driver([] {
        dd::Dialog tree = dd::WaitForDialog("dialog10120");
        ASSERT_TRUE(tree);
        EXPECT_FALSE(dd::TreeItems(tree, 10114).empty());
        EXPECT_TRUE(dd::Click(tree, 10061));
    });
    // ViewOperationResult blocks until the driver's click closes the tree.
    EXPECT_EQ(core.ViewOperationResult(R"(<PKCS7SIGNATURE icon="IDIP7SIGN" label="Busta" status="0"/>)"), 0);
    driver.join();

    // The batch frame: a Close while it is shown ends it as closed.
    ASSERT_TRUE(clientkit::CreateClientTempFolder());
    QList<BatchDocument> documents{BatchDocument{"<d/>", {}, "uno", "1", -1}};
    BatchRun run;
    run.documents = &documents;
    // Every document signs with result 0.
    run.sign = [](BatchDocument&) { return 0; };
    run.fileKind = [](const QString&, int& kind) {
        kind = 0;
        return 0;
    };
    // Once the batch frame is shown, run.end is called on the GUI thread; ReviewBatch then returns
    // FRAME_CLOSED.
    std::thread closer([&run] {
        ASSERT_TRUE(dd::WaitForDialog("Visualizzatore per la firma massiva"));
        dd::OnGui([&run] { run.end(); });
    });
    EXPECT_EQ(windows->ReviewBatch(run), FRAME_CLOSED);
    closer.join();
}

// A tree that only records what the loader sets.
struct PlainTree : clientkit::ReportTree {
    struct Item {
        QString text;
        int image = -1;
        quintptr data = 0;
    };
    // Item 0 stands for the root, and each InsertItem returns the new item's index. The parent is
    // ignored, so items stay in insertion order.
    std::vector<Item> items{Item{}};
    int documentIcons = 0;
    clientkit::ReportItem InsertItem(clientkit::ReportItem, const QString& text, int image) override
    {
        items.push_back({text, image, 0});
        return items.size() - 1;
    }
    QString ItemText(clientkit::ReportItem i) const override { return items[i].text; }
    void SetItemText(clientkit::ReportItem i, const QString& t) override { items[i].text = t; }
    int ItemImage(clientkit::ReportItem i) const override { return items[i].image; }
    void SetItemImage(clientkit::ReportItem i, int image) override { items[i].image = image; }
    quintptr ItemData(clientkit::ReportItem i) const override { return items[i].data; }
    void SetItemData(clientkit::ReportItem i, quintptr d) override { items[i].data = d; }
    // Hands out 40, 41 and so on, one number per call.
    int AddDocumentIcon(const QString&) override { return 40 + documentIcons++; }
};

// The images of the tree that a viewer's loader fills from report, depth first.
std::vector<int> ImagesOfTree(Viewer viewer, const QString& report)
{
    PlainTree filled;
    CViewerTreeLoader loader(viewer, report, 0, "/d/x.pdf");
    EXPECT_TRUE(loader.LoadXml());
    EXPECT_EQ(loader.FillTree(filled), 0);
    std::vector<int> images;
    // Item 0, the root, is skipped.
    for (size_t i = 1; i < filled.items.size(); ++i) images.push_back(filled.items[i].image);
    return images;
}

TEST(ViewerVariants, IconTables)
{
    const struct {
        const char* icon;
        const char* element;
        int status, vedrix, elvaris;
    } rows[] = {
        {"IDISIGNER", "SIGNER", 2, 9, 9},
        {"IDICOUNTERSIGNER", "COUNTERSIGNER", 0, 23, 23},
        {"IDICOUNTERSIGNER", "COUNTERSIGNER", 1, 24, 24},
        {"IDICOUNTERSIGNERS", "COUNTERSIGNERS", 2, 29, 29},
        {"IDICOUNTERSIGNERS", "COUNTERSIGNERS", 7, 3, 3},
        {"", "X", -1, 3, 3},
        {"IDICHAIN", "CHAIN", 2, 10, 30},
        {"IDICHAIN", "CHAIN", 1, 17, 17},
        {"IDITSTAMP", "TS", 7, 15, 15},
        {"IDIP7SIGN", "PKCS7SIGNATURE", 1, 19, 19},
        {"IDICERT", "CHAINCERT", 2, 2, 26},
        {"IDICERT", "CERT", -1, 1, 1},
        {"IDIXSLLIST", "XSL", 0, 3, 39},
        {"IDIXMLDOC", "XML", 5, 3, 32},
        {"idisigner", "SIGNER", 0, 3, 3},  // names are case-sensitive
    };
    // A single tree serves every row. No row asks it for a document icon, so the call below gets
    // the first one, 40.
    PlainTree tree;
    for (const auto& row : rows) {
        EXPECT_EQ(VedrixIconIndex(row.icon, row.element, row.status), row.vedrix) << row.icon;
        EXPECT_EQ(ElvarisIconIndex(tree, "/d/x.pdf", row.icon, row.element, row.status), row.elvaris) << row.icon;
    }
    EXPECT_EQ(ElvarisIconIndex(tree, "/d/x.pdf", "IDIP7DATA2", "DATA", 0), 40);  // the document's own icon

    const QString report = R"(<PKCS7SIGNATURE icon="IDIP7SIGN" label="Busta" status="0">)"
                           R"(<SIGNER icon="IDISIGNER" label="Mario" status="2">)"
                           R"(<COUNTERSIGNER icon="IDICOUNTERSIGNER" label="Anna" status="0"/></SIGNER></PKCS7SIGNATURE>)";
    // Both viewers give 18, 9 and 23 for the envelope, the signer and the countersigner.
    for (Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris})
        EXPECT_EQ(ImagesOfTree(viewer, report), (std::vector<int>{18, 9, 23}));
}

// A countersignature as the library reports it with the shipped engines, which check no
// certificate: a sound one fails with 20127 alone, and its group only for it; a forged one fails
// its signature (20115), and its signer and envelope with "a countersigner failed" (20126).
// Neither viewer draws the two alike: the warning images for the sound one, the error images for
// the forged one.
TEST(ViewerVariants, CountersignaturesSoundAndForgedAreDrawnApart)
{
    // Every node has status 1 and level 0. A non-null outcome adds an "Esito" row before the inner
    // nodes.
    auto node = [](const char* element, const char* icon, const char* outcome, const QString& inner = {}) {
        const QString row =
            outcome ? QStringLiteral("<STATUS label=\"Esito\">%1</STATUS>").arg(QString::fromUtf8(outcome)) : QString();
        return QStringLiteral("<%1 icon=\"%2\" label=\"%1\" status=\"1\" level=\"0\">%3%4</%1>")
            .arg(QString::fromLatin1(element), QString::fromLatin1(icon), row, inner);
    };
    constexpr const char* UNCHECKED = "20127 Verifica certificato non abilitata";
    const struct {
        const char* what;
        const char *countersigner, *signerAndEnvelope;
        std::vector<int> images;  // envelope, signers, signer, countersigners, countersigner
    } cases[] = {
        {"sound", UNCHECKED, UNCHECKED, {20, 6, 9, 29, 25}},
        {"forged", "20115 Errore integrita' verifica firma", "20126 Almeno un controfirmatario non verificato",
         {19, 5, 8, 28, 24}},
    };
    // The tree is built as envelope, signers, signer, countersigners, countersigner. The signer
    // and the envelope carry the same outcome.
    for (const auto& c : cases) {
        const QString counterSigners = node("COUNTERSIGNERS", "IDICOUNTERSIGNERS", nullptr,
                                            node("COUNTERSIGNER", "IDICOUNTERSIGNER", c.countersigner));
        const QString report = node("PKCS7SIGNATURE", "IDIP7SIGN", c.signerAndEnvelope,
                                    node("SIGNERS", "IDISIGNERS", nullptr,
                                         node("SIGNER", "IDISIGNER", c.signerAndEnvelope, counterSigners)));
        for (Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
            SCOPED_TRACE(std::string(c.what) + (viewer == Viewer::Vedrix ? " in Vedrix" : " in Elvaris"));
            EXPECT_EQ(ImagesOfTree(viewer, report), c.images);
        }
    }
}

TEST(ViewerVariants, VedrixReadsTheReportItsOwnWay)
{
    const QString report = R"(<SIGNERS icon="IDISIGNERS" label="Firmatari" status="0">)"
                           R"(<SIGNER icon="IDISIGNER" label="Firmatario n.2" status="0" index="1" level="0">)"
                           R"(<STATUS label="Codice errore">0</STATUS><SUBJECT label="Revoca">0</SUBJECT>)"
                           R"(</SIGNER></SIGNERS>)";
    const struct {
        Viewer viewer;
        const char* label;
        std::vector<std::pair<QString, QString>> rows;  // (name, value) of the signer's item
    } rows[] = {
        {Viewer::Vedrix, "Firmatario n.2", {{"Codice errore", "Ok"}, {"Revoca", "Ok"}}},
        {Viewer::Elvaris, "Firmatario 2",
         {{"Indice", "1"}, {"Livello", "0"}, {"Codice errore", "Ok"}, {"Revoca", "0"}}},
    };
    for (const auto& row : rows) {
        PlainTree tree;
        // The tree has three items: the root, SIGNERS and the signer, whose data addresses its
        // details.
        CViewerTreeLoader loader(row.viewer, report, 0, QString());
        ASSERT_TRUE(loader.LoadXml());
        ASSERT_EQ(loader.FillTree(tree), 0);
        ASSERT_EQ(tree.items.size(), 3u);
        EXPECT_EQ(tree.items[2].text, row.label);
        clientkit::StrutturaDati* details = nullptr;
        loader.GetDetails(tree.items[2].data, details);
        ASSERT_TRUE(details);
        std::vector<std::pair<QString, QString>> seen;
        for (int i = 0; i < details->count; ++i) seen.emplace_back(details->names[i], details->values[i]);
        EXPECT_EQ(seen, row.rows) << (row.viewer == Viewer::Vedrix ? "Vedrix" : "Elvaris");
    }
}

TEST_F(ViewerTest, ServiceClientVariants)
{
    CViewerClient vedrix(Viewer::Vedrix, nullptr), elvaris(Viewer::Elvaris, nullptr);
    clientkit::CQVWrapperClient kit;
    ASSERT_EQ(vedrix.Create(), 0);
    ASSERT_EQ(elvaris.Create(), 0);
    ASSERT_EQ(kit.Create(), 0);
    QString err;
    // Vedrix accepts each of these codes as success.
    for (const int accepted : {0, 20101, 20102, 20121}) EXPECT_TRUE(vedrix.CheckResult(accepted, err)) << accepted;
    // Elvaris refuses 20204 and fills err, while the kit's own client accepts the same code.
    EXPECT_FALSE(elvaris.CheckResult(20204, err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_TRUE(kit.CheckResult(20204, err));

    // Opening into the private folder: the inner extension of the last name, whatever the
    // folders are called; Vedrix also looks for a nested envelope, Elvaris does not.
    const struct {
        const char* name;
        const char* extension;
    } rows[] = {{"x.pdf.p7m", ".pdf"}, {"x.p7m", ".p7m"}, {"x.xm.p7m", ".xm"}};
    // A folder name with dots checks that the extension comes from the file's name alone.
    const QString folder = QString::fromStdString(dir.path) + "/cartella.con.punti";
    QDir().mkpath(folder);
    for (const auto& row : rows) {
        for (CViewerClient* client : {&vedrix, &elvaris}) {
            Reset();
            const QString in = folder + "/" + row.name;
            lumadex::testsupport::WriteFile(in.toStdString(), "busta");
            Push("P7OpenFile", {{"write", "contenuto"}});
            QStringList produced;
            QString xml;
            ASSERT_EQ(client->OpenSignedFile(in, QString(), 3, produced, xml, err), 0);
            ASSERT_EQ(produced.size(), 1);
            EXPECT_TRUE(produced[0].endsWith(row.extension) && !produced[0].contains(".con.")) << produced[0].toStdString();
            // Vedrix makes one type query to look for a nested envelope; Elvaris makes none.
            EXPECT_EQ(Calls("GetFileTypeP7").size(), client == &vedrix ? 1u : 0u);
            QFile::remove(produced[0]);
        }
    }
}

TEST(ViewerVariants, StylesheetHref)
{
    const struct {
        const char* xml;
        int result;
        const char* href;
    } rows[] = {
        {R"(<?xml-stylesheet type="text/xsl" href="a.xsl"?><d/>)", 0, "a.xsl"},
        {R"(<?xml version="1.0"?><!-- c --><?xml-stylesheet href="http://h/s.xsl" type="text/xsl"?><d/>)", 0,
         "http://h/s.xsl"},
        {R"(<d/>)", 0, "prima"},  // none: href unchanged
        {R"(<d><?xml-stylesheet href="dentro.xsl"?></d>)", 0, "prima"},  // not at the top
        {R"(<d>)", STYLESHEET_NOT_SEARCHABLE, "prima"},
    };
    for (const auto& row : rows) {
        // href keeps "prima" unless a stylesheet instruction is found at the top.
        QString href = "prima";
        EXPECT_EQ(FindStylesheetHref(row.xml, href), row.result) << row.xml;
        EXPECT_EQ(href, row.href) << row.xml;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests runs without the bus, the servers or the HTTP peer.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // The private bus is started before QApplication and the servers connect to it.
    clientkit::testsupport::StartTestBus();
    QApplication app(argc, argv);
    if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
    clientkit::CreateClientTempFolder();
    int result = 1;
    {
        lumadex::testsupport::HttpPeer httpPeer;
        peer = &httpPeer;
        Servers both;
        // If either server fails to publish, no test runs and the result stays 1.
        if (both.vedrixServer.Publish() && both.elvarisServer.Publish()) {
            servers = &both;
            result = RUN_ALL_TESTS();
        }
        servers = nullptr;
    }
    clientkit::testsupport::StopTestBus();
    return result;
}
