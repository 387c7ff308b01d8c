// The viewers' windows reached as their callers reach them: calls from a bus connection of the
// test's own to the viewer objects, which run on the GUI thread with the real signing service
// (logged on with a PKCS#12 key) behind them; the dialog driver answers the windows meanwhile.
// A call that shows a window is answered when the window ends; other calls are served while it
// is shown.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <future>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/peers/HttpPeer.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"
#include "testing/peers/PeerProcess.h"
#include "viewers/common/VedrixBatchFrame.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/ViewerWindows.h"
#include "viewers/common/tests/ViewerTestSupport.h"

namespace dd = dialogdriver;
using namespace viewers;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;
using viewers::testsupport::ViewerCall;

namespace {

// The control id from which the batch frame's signature tree items are read.
constexpr int BATCH_TREE = 10114;
// The title WaitForDialog matches to find the batch frame.
const char* const FRAME_TITLE = "Visualizzatore per la firma massiva";

// A report as the library writes it for one signer, whose label keeps its "n.".
const char* const REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"Busta\" status=\"0\" level=\"0\">"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :1 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\" level=\"0\" index=\"0\">"
    "<STATUS label=\"Codice errore\">0</STATUS>"
    "<SIGNERCERTIFICATE label=\"Certificato\">QUJD</SIGNERCERTIFICATE>"
    "</SIGNER></SIGNERS></PKCS7SIGNATURE>";

// Suite-wide objects, created in SetUpTestSuite and deleted in TearDownTestSuite; both servers are
// made and deleted on the GUI thread.
servicetest::ServiceBus* bus = nullptr;
lumadex::testsupport::HttpPeer* peer = nullptr;
ViewerServer* vedrix = nullptr;
ViewerServer* elvaris = nullptr;

// A blocking call from this thread; the reply's arguments, the result code last.
QVariantList CallFrom(const QDBusConnection& caller, Viewer viewer, const QString& member, const QVariantList& args = {})
{
    // Waits up to 120000 ms, long enough for a call that waits on a window the test drives. A
    // reply that is not a ReplyMessage is recorded as a failure, but its arguments are still
    // returned.
    const QDBusMessage reply = caller.call(ViewerCall(viewer, member, args), QDBus::Block, 120000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << member.toStdString() << " " << reply.errorMessage().toStdString();
    return reply.arguments();
}

void ExpandAll(const dd::Dialog& dialog)
{
    // Runs on the GUI thread where the widgets live; a null dialog, or one without a tree, is left
    // alone.
    dd::OnGui([&] {
        if (auto* tree = dialog ? dialog->findChild<QTreeWidget*>() : nullptr) tree->expandAll();
    });
}

int Result(const QVariantList& reply)
{
    // -999 marks a reply with no arguments, so a comparison with any code the viewer returns
    // fails.
    return reply.isEmpty() ? -999 : reply.last().toInt();
}

// A call answered when its window ends, made from a thread of its own. Left unanswered by a
// failed step, it ends the windows first, so that the test does not wait for the time-out.
class Pending {
public:
    // std::launch::async starts the call on its own thread at once, which leaves the test thread
    // free to drive the window the call waits on.
    explicit Pending(std::function<QVariantList()> call) : reply_(std::async(std::launch::async, std::move(call))) {}
    ~Pending()
    {
        // Clean-up runs only for a call still waiting. Closing every dialog and every visible
        // batch frame makes the viewer answer it, so the future's destructor, which joins the
        // thread, returns soon instead of after the 120-second time-out.
        if (reply_.valid() && reply_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            dd::CloseAllDialogs();
            dd::OnGui([] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && dynamic_cast<VedrixBatchFrame*>(w)) w->close();
            });
        }
    }
    // Can be called once; afterwards the future is invalid, which the destructor checks first.
    QVariantList get() { return reply_.get(); }

private:
    std::future<QVariantList> reply_;
};

Pending Start(const QDBusConnection& caller, Viewer viewer, const QString& member, const QVariantList& args = {})
{
    // The lambda captures by value, because the connection, member and arguments must outlive this
    // function on the call's thread.
    return Pending([=] { return CallFrom(caller, viewer, member, args); });
}

class ViewerBusWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Widgets start before any use of the GUI thread. The client temporary folder exists
        // before the servers, and the batch test expects it empty at its end.
        ASSERT_TRUE(widgettest::StartWidgets());
        bus = new servicetest::ServiceBus();
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
        peer = new lumadex::testsupport::HttpPeer();
        // The objects and their connection live on the GUI thread, as in the programs.
        dd::OnGui([] {
            // Each server gets its own connection and the kit's windows regardless of the display,
            // so the dialogs the test drives are the real ones.
            vedrix = new ViewerServer(Viewer::Vedrix, bus->Connect(), MakeKitWindows(Viewer::Vedrix));
            elvaris = new ViewerServer(Viewer::Elvaris, bus->Connect(), MakeKitWindows(Viewer::Elvaris));
        });
        bool published = false;
        // Publish registers the object and claims the name; both viewers must succeed, or every
        // later call has no one to answer it.
        dd::OnGui([&] { published = vedrix->Publish() && elvaris->Publish(); });
        ASSERT_TRUE(published);
    }
    static void TearDownTestSuite()
    {
        dd::OnGui([] {
            delete vedrix;
            delete elvaris;
        });
        delete peer;
        delete bus;
    }
    // Closes any dialog a failed step left open, so the next test's WaitForDialog cannot find a
    // stale one.
    void TearDown() override { dd::CloseAllDialogs(); }

    // Every viewer call that reaches the service logs it out when its client ends.
    void Logon(const std::string& kind)
    {
        // A Logon on the signing service, sent with the PKCS#12 file of the given kind and the
        // shared test password.
        QDBusMessage logon = QDBusMessage::createMethodCall(QStringLiteral("com.vantorel.Lumadex.QVWrapperService"),
                                                            QStringLiteral("/com/vantorel/Lumadex/QVWrapperCom"),
                                                            QStringLiteral("com.vantorel.Lumadex.IQVWrapperCom"),
                                                            QStringLiteral("Logon"));
        logon << QStringLiteral("P12_ENGINE") << QString::fromStdString(SharedTestPki().P12(kind))
              << QString::fromLatin1(lumadex::testsupport::TestPki::PASSWORD) << QString();
        // Sent from caller, the same connection whose viewer calls then sign; the call must reply
        // with result 0.
        const QDBusMessage reply = caller.call(logon, QDBus::Block, 60000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        ASSERT_EQ(reply.arguments().value(0).toInt(), 0);
    }

    // An XML document whose stylesheet the loopback server offers with its signed copy.
    QByteArray Document(const QString& body)
    {
        // The stylesheet and its signed copy are written and served once per process; later
        // documents only point at the same URL.
        static bool served = false;
        if (!served) {
            const std::string xsl = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>";
            WriteFile(work / "s.xsl", xsl);
            EXPECT_EQ(Sign(work / "s.xsl", work / "s.xsl.p7m"), 0);
            const std::string signedCopy = ReadFile(work / "s.xsl.p7m");
            peer->SetNamedBody("s.xsl", {xsl.begin(), xsl.end()});
            peer->SetNamedBody("s.xsl.p7m", {signedCopy.begin(), signedCopy.end()});
            served = true;
        }
        // Gives the peer's URL for s.xsl in the stylesheet line, then for example
        // <fattura>Tre</fattura>. It is encoded as UTF-8 so that a non-ASCII body survives byte
        // for byte.
        return QString("<?xml-stylesheet type=\"text/xsl\" href=\"%1\"?>\n<fattura>%2</fattura>\n")
            .arg(QString::fromStdString(peer->Url("/named/s.xsl")), body)
            .toUtf8();
    }
    int Sign(const std::string& in, const std::string& out)
    {
        // Starts at -1, so a tool that never reports a status counts as a failure.
        int status = -1;
        // Makes a DER CMS signature with the content attached (-nodetach), signing the bytes as
        // they are (-binary) with the test signer's key.
        RunTool({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in, "-signer",
                 SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-passin",
                 std::string("pass:") + lumadex::testsupport::TestPki::PASSWORD, "-out", out},
                &status);
        return status;
    }
    // openssl cms -verify of base64 text against the test CA: the content it holds.
    std::string Verified(const QByteArray& base64)
    {
        // The viewer returns base64, so the text is decoded before verification. The content is
        // returned only on status 0; otherwise an empty string is returned, which no expectation
        // matches.
        WriteFile(work / "out.p7m", QByteArray::fromBase64(base64).toStdString());
        int status = -1;
        RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", work / "out.p7m", "-CAfile",
                 SharedTestPki().CertPem("ca"), "-out", work / "verified"},
                &status);
        EXPECT_EQ(status, 0) << "openssl cms -verify refused the signed document";
        return status == 0 ? ReadFile(work / "verified") : std::string();
    }

    // The row the frame shows once its handler has ended (-1 before).
    static int ShownRow(const dd::Dialog& window)
    {
        int row = -1;
        dd::OnGui([&] {
            auto* frame = dynamic_cast<VedrixBatchFrame*>(window.data());
            // While the frame's handler is busy the row stays -1, so waiting for a row also waits
            // for the handler to end.
            if (frame && !frame->Busy()) row = frame->List()->indexOfTopLevelItem(frame->List()->currentItem());
        });
        return row;
    }

    // The file the document pane shows.
    static QString ShownFile(const dd::Dialog& window)
    {
        QString path;
        dd::OnGui([&] {
            // The control is read only when it is a SimpleBrowser; otherwise the path stays empty.
            if (auto* browser = dynamic_cast<clientkit::SimpleBrowser*>(platform::FindControl(window, 10160)))
                path = browser->GetLocationURL();
        });
        return path;
    }

    // Each test gets its own folder. caller and other are separate connections, so calls from
    // other come from a second client.
    TempDir work;
    QDBusConnection caller = bus->Connect();
    QDBusConnection other = bus->Connect();
};

TEST_F(ViewerBusWindowsTest, BatchReviewedInTheFrameIsSignedByTheServiceAndVerifies)
{
    // The first body holds non-ASCII characters, which must come back unchanged after signing.
    const QByteArray first = Document("Uno – società");
    const QByteArray third = Document("Tre");
    WriteFile(work / "due.xml", Document("Due").toStdString());
    // The second document is already an envelope, so the frame offers its signatures.
    ASSERT_EQ(Sign(work / "due.xml", work / "due.xml.p7m"), 0);
    const QByteArray envelope = QByteArray::fromStdString(ReadFile(work / "due.xml.p7m"));

    // Operation 0 and format 1: the batch is still signed qualified, in base64.
    ASSERT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "OpenXmlBufferMassiveSign", {3, 0, 1})), 0);
    // The index strings "1" to "3" come back with each signed result, which is how the results are
    // matched to documents below.
    const std::pair<QByteArray, const char*> documents[] = {{first, "1"}, {envelope, "2"}, {third, "3"}};
    for (const auto& [content, index] : documents)
        ASSERT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "WriteXmlBufferMassiveSign",
                                  {content, QString("Fattura %1").arg(index), QString::fromLatin1(index)})),
                  0);
    // The logon comes just before the read, because the frame signs the accepted documents through
    // the service.
    Logon("qualified");
    // The read shows the frame and is answered only when the review ends.
    Pending read = Start(caller, Viewer::Vedrix, "ReadXmlBufferMassiveSign");
    const dd::Dialog window = dd::WaitForDialog(FRAME_TITLE);
    ASSERT_TRUE(window);

    // Served while the frame is shown; the batch cannot change under the review.
    EXPECT_EQ(Result(CallFrom(other, Viewer::Vedrix, "ReadXmlBufferMassiveSign")), FRAME_SHOWN);
    // A second client is answered at once while the frame is shown: its read hears that the frame
    // is shown, and its write and open are refused.
    EXPECT_EQ(Result(CallFrom(other, Viewer::Vedrix, "WriteXmlBufferMassiveSign", {third, "x", "9"})), NO_DOCUMENT_EXPECTED);
    EXPECT_EQ(Result(CallFrom(other, Viewer::Vedrix, "OpenXmlBufferMassiveSign", {1, 3, 2})), BATCH_BUSY);

    // Each wait checks the row shown and the control needed next, so a click lands only after the
    // frame's handler has ended.
    ASSERT_TRUE(dd::WaitUntil([&] { return ShownRow(window) == 0 && dd::Exists(window, 10156); }));
    EXPECT_FALSE(dd::IsEnabled(window, 10170));
    ASSERT_TRUE(dd::Click(window, 10156));
    // The envelope: its content shown, its signatures offered.
    ASSERT_TRUE(dd::WaitUntil([&] { return ShownRow(window) == 1 && dd::IsEnabled(window, 10170); }));
    const QString content = ShownFile(window);
    EXPECT_TRUE(QFile::exists(content)) << content.toStdString();
    ASSERT_TRUE(dd::Click(window, 10170));
    ASSERT_TRUE(dd::WaitUntil([&] { return !dd::TreeItems(window, BATCH_TREE).empty(); }));
    const auto nodes = dd::TreeItems(window, BATCH_TREE);
    int signer = -1;
    // The first item whose text starts with "Firmatario" is taken as the signer. The details title
    // is that text up to its colon, for example "Dettagli per Firmatario n.1".
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].text.find("Firmatario") == 0 && signer < 0) signer = int(i);
    ASSERT_GE(signer, 0) << nodes[0].text;
    ASSERT_TRUE(dd::RightClickTreeItem(window, BATCH_TREE, signer));
    for (const auto& item : dd::PopupMenuItems())
        if (item.command == 10141) {
            // When the command is listed it must be enabled for this signer.
            EXPECT_TRUE(item.enabled);
        }
    ASSERT_TRUE(dd::ChoosePopupCommand(10141));
    const dd::Dialog details = dd::WaitForDialog("Dettagli per " + nodes[size_t(signer)].text.substr(0, nodes[size_t(signer)].text.find(':')));
    ASSERT_TRUE(details);
    EXPECT_FALSE(dd::ListItems(details, 10062).empty());
    // Back to the same document, not extracted again.
    ASSERT_TRUE(dd::Click(window, 3333));
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10156); }));
    EXPECT_TRUE(dd::WaitForClosed(details));
    EXPECT_EQ(ShownRow(window), 1);
    EXPECT_EQ(ShownFile(window), content);
    ASSERT_TRUE(dd::Click(window, 10156));
    ASSERT_TRUE(dd::WaitUntil([&] { return ShownRow(window) == 2 && dd::Exists(window, 10157); }));
    ASSERT_TRUE(dd::Click(window, 10157));
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10166); }));
    // Three documents: the first two went on with the same control, and the third took the other
    // one, leaving 2 to sign and 1 excluded.
    EXPECT_NE(dd::Text(window, 10166).find("documenti totali: 3\ndocumenti da firmare: 2\ndocumenti scartati: 1"),
              std::string::npos);
    ASSERT_TRUE(dd::Click(window, 10167));

    // Results come one per read: the envelope first (index "2", MORE_RESULTS), then the first
    // document (index "1", LAST_RESULT). Each verifies to exactly the bytes that were written, so
    // the envelope is signed as a whole.
    const QVariantList last = read.get();
    ASSERT_EQ(last.size(), 3);
    EXPECT_EQ(last[2].toInt(), MORE_RESULTS);
    EXPECT_EQ(last[1].toString(), "2");
    EXPECT_EQ(Verified(last[0].toByteArray()), envelope.toStdString());
    const QVariantList next = CallFrom(caller, Viewer::Vedrix, "ReadXmlBufferMassiveSign");
    ASSERT_EQ(next.size(), 3);
    EXPECT_EQ(next[2].toInt(), LAST_RESULT);
    EXPECT_EQ(next[1].toString(), "1");
    EXPECT_EQ(Verified(next[0].toByteArray()), first.toStdString());
    EXPECT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "CloseXmlBufferMassiveSign")), 0);
    EXPECT_TRUE(dd::WaitForClosed(window));
    // After the close, the clients' temporary folder holds no files, so the frame's working copies
    // have gone.
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(ViewerBusWindowsTest, CloseFromAnotherCallerEndsTheShownReviewWithoutResults)
{
    ASSERT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "OpenXmlBufferMassiveSign", {1, 3, 2})), 0);
    ASSERT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "WriteXmlBufferMassiveSign", {Document("Uno"), "Uno", "1"})), 0);
    Pending read = Start(caller, Viewer::Vedrix, "ReadXmlBufferMassiveSign");
    const dd::Dialog window = dd::WaitForDialog(FRAME_TITLE);
    ASSERT_TRUE(window);
    ASSERT_TRUE(dd::WaitUntil([&] { return ShownRow(window) == 0; }));
    // A close from the second client ends the review on show: the waiting read gets NO_RESULTS,
    // and the batch can then be opened and closed again.
    EXPECT_EQ(Result(CallFrom(other, Viewer::Vedrix, "CloseXmlBufferMassiveSign")), 0);
    EXPECT_EQ(Result(read.get()), NO_RESULTS);
    EXPECT_TRUE(dd::WaitForClosed(window));
    EXPECT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "OpenXmlBufferMassiveSign", {1, 3, 2})), 0);
    EXPECT_EQ(Result(CallFrom(caller, Viewer::Vedrix, "CloseXmlBufferMassiveSign")), 0);
}

TEST_F(ViewerBusWindowsTest, VedrixResultTreesReadTheReportTheVedrixWay)
{
    // The result of an operation, then a report that does not load: an empty tree, no failure.
    for (const char* report : {REPORT, "<PKCS7SIGNATURE label=\"rotto\""}) {
        auto shown = Start(caller, Viewer::Vedrix, "ViewOperationResult", {QString::fromUtf8(report)});
        const dd::Dialog tree = dd::WaitForDialog("dialog10120");
        ASSERT_TRUE(tree);
        EXPECT_EQ(dd::Text(tree, 10071), "Premere Chiudi per chiudere la visualizzazione");
        ExpandAll(tree);
        const auto items = dd::TreeItems(tree, 10114);
        // Comparing the pointers works because report runs over the same two literals.
        if (report == REPORT) {
            ASSERT_EQ(items.size(), 3u);
            EXPECT_EQ(items[2].text, "Firmatario n.1:CN=Uno");
            ASSERT_TRUE(dd::RightClickTreeItem(tree, 10114, 2));
            ASSERT_TRUE(dd::ChoosePopupCommand(10141));
            const dd::Dialog details = dd::WaitForDialog("Dettagli per Firmatario n.1");
            ASSERT_TRUE(details);
            // The STATUS element's 0 is shown as "Ok" beside its label.
            EXPECT_EQ(dd::ListItems(details, 10062), (std::vector<std::string>{"Codice errore\tOk"}));
        } else {
            EXPECT_TRUE(items.empty());
        }
        ASSERT_TRUE(dd::Click(tree, 10061));
        EXPECT_EQ(shown.get(), (QVariantList{0}));
    }

    // The preview of a signed document and its "Dettaglio Firma".
    const std::string shownFile = work / "contenuto.txt", signedFile = work / "contenuto.txt.p7m";
    WriteFile(shownFile, "Contenuto firmato.\n");
    WriteFile(signedFile, "busta");
    auto preview = Start(caller, Viewer::Vedrix, "PreviewDocument",
                         {QString::fromStdString(signedFile), 1, 10, QString::fromStdString(shownFile), 0,
                          QString::fromUtf8(REPORT)});
    const dd::Dialog dialog = dd::WaitForDialog("dialog10118");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dd::Click(dialog, 10173));
    const dd::Dialog tree = dd::WaitForDialog("dialog10120");
    ASSERT_TRUE(tree);
    // The signature tree opened from the preview reads the same report, with the signer's label as
    // given.
    EXPECT_EQ(dd::TreeItems(tree, 10114).at(2).text, "Firmatario n.1:CN=Uno");
    ASSERT_TRUE(dd::Click(tree, 10061));
    ASSERT_TRUE(dd::WaitForClosed(tree));
    ASSERT_TRUE(dd::SetChecked(dialog, 10180, true));
    ASSERT_TRUE(dd::Click(dialog, 10181));
    // The preview's outputs come first and the result code 0 last.
    EXPECT_EQ(preview.get(), (QVariantList{1, 0}));
}

TEST_F(ViewerBusWindowsTest, ElvarisTreeMarkedForAParallelSignature)
{
    const std::string signedFile = work / "contratto.pdf.p7m";
    WriteFile(signedFile, "busta");
    // QList<int> must be registered as a bus type before it can be sent as an argument.
    qDBusRegisterMetaType<QList<int>>();
    auto preview = Start(caller, Viewer::Elvaris, "PreviewDocument",
                         {QString::fromStdString(signedFile), 1, 10, QStringList(), -1, QString::fromUtf8(REPORT), -1,
                          QVariant::fromValue(QList<int>(60, -1))});
    const dd::Dialog tree = dd::WaitForDialog("dialog10120");
    ASSERT_TRUE(tree);
    ExpandAll(tree);
    EXPECT_FALSE(dd::IsEnabled(tree, 10054));
    ASSERT_TRUE(dd::RightClickTreeItem(tree, 10114, 1));  // the signers
    ASSERT_TRUE(dd::ChoosePopupCommand(10128));
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::IsEnabled(tree, 10054); }));
    ASSERT_TRUE(dd::Click(tree, 10054));
    // The call is answered when the person proceeds from the tree.
    const QVariantList reply = preview.get();
    ASSERT_EQ(reply.size(), 5);
    EXPECT_EQ(reply.mid(0, 3), (QVariantList{0, 2, 0}));  // no time stamp, parallel signature, signed
    // The result code is the fifth and last argument.
    EXPECT_EQ(reply[4].toInt(), 0);
}

// An envelope made elsewhere: no shipped engine checks its signer's certificate (20127). Its
// tree shows the content on request and, once the person has chosen the envelope, the signature
// is made over it and shown in a tree that only looks.
TEST_F(ViewerBusWindowsTest, ElvarisSignsAnEnvelopeMadeElsewhereAfterItsTreeAndShowsTheResultOnly)
{
    constexpr int TREE = 10114, STATUS = 10053, PROCEED = 10054, CLOSE = 10058, VIEW_DOCUMENT = 10115, FIRMA = 10128;
    const std::string plain = work / "lettera.txt", theirs = work / "lettera.txt.p7m", out = work / "lettera.txt.p7m.p7m";
    WriteFile(plain, "Lettera firmata altrove.\n");
    ASSERT_EQ(Sign(plain, theirs), 0);
    const QVariantList args{QString::fromStdString(theirs), 0, 0, QString::fromStdString(out)};
    // Visibility is read on the GUI thread; the id must name a control of the dialog, since the
    // lookup is used directly.
    auto visible = [](const dd::Dialog& dialog, int id) {
        bool shown = false;
        dd::OnGui([&] { shown = platform::FindControl(dialog, id)->isVisible(); });
        return shown;
    };

    // First a look at the content, and the tree closed: nothing is signed.
    {
        auto call = Start(caller, Viewer::Elvaris, "VisualSignFile", args);
        const dd::Dialog tree = dd::WaitForDialog("dialog10120");
        ASSERT_TRUE(tree);
        ASSERT_TRUE(dd::Click(tree, VIEW_DOCUMENT));
        const dd::Dialog content = dd::WaitForDialog("dialog10171");
        ASSERT_TRUE(content);
        QString shown;
        dd::OnGui([&] {
            if (auto* browser = dynamic_cast<clientkit::SimpleBrowser*>(platform::FindControl(content, 10174)))
                shown = browser->GetLocationURL();
        });
        // The browser location can be a file URL or a plain path; either way the file shown must
        // hold the plain text inside the envelope.
        EXPECT_EQ(ReadFile((QUrl(shown).isLocalFile() ? QUrl(shown).toLocalFile() : shown).toStdString()), ReadFile(plain));
        EXPECT_TRUE(visible(content, 10175));   // "Chiudi"
        EXPECT_FALSE(visible(content, 10177));  // "Procedi"
        ASSERT_TRUE(dd::Click(content, 10175));
        ASSERT_TRUE(dd::WaitForClosed(content));
        // Rejecting the tree acts as the person's cancel: the call answers PREVIEW_REFUSED and no
        // output file is written.
        dd::OnGui([&] { static_cast<QDialog*>(tree.data())->reject(); });
        EXPECT_EQ(call.get(), (QVariantList{PREVIEW_REFUSED}));
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // The logon comes only now, so the first pass had no way to sign.
    Logon("signer");
    auto call = Start(caller, Viewer::Elvaris, "VisualSignFile", args);
    const dd::Dialog tree = dd::WaitForDialog("dialog10120");
    ASSERT_TRUE(tree);
    ExpandAll(tree);
    EXPECT_FALSE(dd::IsEnabled(tree, PROCEED));
    ASSERT_TRUE(dd::RightClickTreeItem(tree, TREE, 0));  // the envelope
    const auto items = dd::PopupMenuItems();
    const auto firma = std::find_if(items.begin(), items.end(), [](const dd::MenuItemSeen& m) { return m.command == FIRMA; });
    const bool offered = firma != items.end() && firma->enabled;
    // The menu is closed by hand when the command is missing, so the failing assert leaves no
    // popup open for later tests.
    if (!offered) dd::ClosePopupMenu();
    ASSERT_TRUE(offered) << "the envelope cannot be marked";
    EXPECT_EQ(firma->text, platform::ResourceString(319));
    ASSERT_TRUE(dd::ChoosePopupCommand(FIRMA));
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::IsEnabled(tree, PROCEED); }));
    EXPECT_EQ(dd::Text(tree, STATUS), platform::ResourceString(277));
    ASSERT_TRUE(dd::Click(tree, PROCEED));
    ASSERT_TRUE(dd::WaitForClosed(tree));

    // The signature's own tree: read only, closed with "Chiudi".
    const dd::Dialog result = dd::WaitForDialog("dialog10120", std::chrono::seconds(60));
    // The result tree appears only after the service has signed, hence the 60-second wait above.
    ASSERT_TRUE(result);
    EXPECT_EQ(dd::Text(result, STATUS), platform::ResourceString(283));
    EXPECT_FALSE(visible(result, PROCEED));
    EXPECT_FALSE(visible(result, VIEW_DOCUMENT));
    EXPECT_TRUE(visible(result, CLOSE));
    ASSERT_TRUE(dd::Click(result, CLOSE));
    EXPECT_EQ(call.get(), (QVariantList{0}));

    int status = -1;
    // The new envelope must verify against the test CA, and its content must be the other party's
    // envelope byte for byte, so the signature wraps that envelope instead of replacing it.
    RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", out, "-CAfile", SharedTestPki().CertPem("ca"), "-out",
             work / "inner.p7m"},
            &status);
    ASSERT_EQ(status, 0) << "openssl cms -verify refused the new envelope";
    EXPECT_EQ(ReadFile(work / "inner.p7m"), ReadFile(theirs));
}

}  // namespace
