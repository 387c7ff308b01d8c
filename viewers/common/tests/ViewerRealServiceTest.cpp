// The Vedrix object against the real signing service (started by activation on a private bus,
// logged on with a PKCS#12 key): what it signs after the preview verifies with openssl.
#include <gtest/gtest.h>

#include <QDBusPendingReply>

#include <filesystem>
#include <memory>

#include "clientkit/core/ClientTempFiles.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"
#include "service/ServiceNames.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/UncheckedSigners.h"
#include "testing/peers/HttpPeer.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/tests/ViewerTestSupport.h"

using namespace viewers;
using namespace viewers::testsupport;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;

namespace {

// Every verified envelope is compared with this exact string, so signing must keep its bytes, the
// trailing newline included.
const char* const CONTENT = "Contratto da firmare dopo l'anteprima.\n";

// The static members are shared by every test of the suite: one private bus and one published
// server per viewer. Each server owns its scripted windows, and the raw pointers reach those
// windows through the servers.
class ViewerRealServiceTest : public ::testing::Test {
protected:
    static inline servicetest::ServiceBus* bus = nullptr;
    static inline ScriptedWindows* windows = nullptr;
    static inline ViewerServer* server = nullptr;
    static inline ScriptedWindows* elvarisWindows = nullptr;
    static inline ViewerServer* elvaris = nullptr;

    static void SetUpTestSuite()
    {
        // The bus comes first because each server takes its own connection from it.
        bus = new servicetest::ServiceBus();
        auto scripted = std::make_unique<ScriptedWindows>();
        // The raw pointer is taken before the unique_ptr is moved into the server, which then owns
        // the windows; tests reach them only through this pointer.
        windows = scripted.get();
        server = new ViewerServer(Viewer::Vedrix, bus->Connect(), std::move(scripted));
        ASSERT_TRUE(server->Publish());
        auto forElvaris = std::make_unique<ScriptedWindows>();
        elvarisWindows = forElvaris.get();
        elvaris = new ViewerServer(Viewer::Elvaris, bus->Connect(), std::move(forElvaris));
        ASSERT_TRUE(elvaris->Publish());
    }
    static void TearDownTestSuite()
    {
        // The servers go before the bus whose connections they hold.
        delete server;
        delete elvaris;
        delete bus;
    }

    void SetUp() override
    {
        // Two tests check that this folder holds no files once signing is done.
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
        // Each test gets a fresh connection and logs on at once, so its first viewer call finds
        // the service logged on.
        caller = bus->Connect();
        Logon();
        // The windows outlive each test, so answers left unused and reports recorded by an earlier
        // test are dropped here.
        windows->previews.clear();
        windows->results.clear();
        elvarisWindows->previews.clear();
    }

    // Each viewer call logs the service out when its client ends, as every desktop program does.
    void Logon(const std::string& kind = "signer")
    {
        // Logon goes straight to the signing service's own interface rather than through a viewer.
        // It uses the PKCS#12 file of the given kind from the shared test PKI.
        ComVantorelLumadexIQVWrapperComInterface raw(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, caller);
        // Sixty seconds, the same timeout Call uses for viewer calls.
        raw.setTimeout(60000);
        QDBusPendingReply<int> logon = raw.Logon("P12_ENGINE", QString::fromStdString(SharedTestPki().P12(kind)),
                                                 lumadex::testsupport::TestPki::PASSWORD, {});
        logon.waitForFinished();
        ASSERT_FALSE(logon.isError()) << logon.error().message().toStdString();
        // Zero is success. Tests call Logon again after each signing call, because the service is
        // logged out when the viewer call's client ends.
        ASSERT_EQ(logon.value(), 0);
    }

    // openssl cms -verify of an envelope against the test CA: the content it holds.
    std::string Verified(const std::string& envelope, const char* form = "DER")
    {
        // Starts at -1, so the check fails unless RunTool reports a zero status.
        int status = -1;
        RunTool({"openssl", "cms", "-verify", "-inform", form, "-in", envelope, "-CAfile",
                 SharedTestPki().CertPem("ca"), "-out", work / "verified"},
                &status);
        EXPECT_EQ(status, 0) << "openssl cms -verify refused " << envelope;
        // On refusal an empty string comes back, so the caller's comparison with CONTENT fails too
        // instead of reading a file left by an earlier verification.
        return status == 0 ? ReadFile(work / "verified") : std::string();
    }

    // Preview answer that accepts and leaves the answer untouched.
    static bool Accept(const PreviewRequest&, PreviewAnswer&) { return true; }

    TempDir work;
    // Starts unconnected; SetUp replaces it with a connection to the private bus.
    QDBusConnection caller{QString()};
};

TEST_F(ViewerRealServiceTest, SignsFileAndBufferAfterThePreview)
{
    const std::string in = work / "contratto.txt", out = work / "contratto.txt.p7m";
    WriteFile(in, CONTENT);
    // One queued answer serves one preview. Without it Preview returns false and the call is
    // refused.
    windows->previews.push_back(Accept);
    const QVariantList reply =
        Call(caller, Viewer::Vedrix, "VisualSignFile", {QString::fromStdString(in), 0, 0, QString::fromStdString(out)});
    // Success is a single-element reply holding 0. Call returns an empty list on any D-Bus error,
    // so that fails here too.
    ASSERT_EQ(reply, (QVariantList{0}));
    EXPECT_EQ(Verified(out), CONTENT);
    ASSERT_EQ(windows->results.size(), 1);
    EXPECT_TRUE(windows->results[0].contains("SIGNER")) << windows->results[0].left(200).toStdString();
    // Signing must leave the input file unchanged.
    EXPECT_EQ(ReadFile(in), CONTENT);

    // The previous call logged the service out, so the buffer call needs a new logon.
    Logon();
    windows->previews.push_back(Accept);
    // The reply holds the envelope first and the result code second.
    const QVariantList buffer = Call(caller, Viewer::Vedrix, "VisualSignBuffer", {QByteArray(CONTENT), "txt", 0, 0, 2});
    ASSERT_EQ(buffer.size(), 2);
    ASSERT_EQ(buffer[1].toInt(), 0);
    // The envelope comes back as base64; it is decoded into a file so openssl can verify it as
    // DER.
    WriteFile(work / "buffer.b64", QByteArray::fromBase64(buffer[0].toByteArray()).toStdString());
    EXPECT_EQ(Verified(work / "buffer.b64"), CONTENT);
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(ViewerRealServiceTest, ElvarisSignsASignedFileAgainAfterItsTree)
{
    // The second call signs the first envelope itself, passing 1 as its third argument where the
    // first call passed 0.
    const std::string in = work / "contratto.txt", first = work / "contratto.txt.p7m", second = work / "di nuovo.p7m";
    WriteFile(in, CONTENT);
    elvarisWindows->previews.push_back(Accept);
    ASSERT_EQ(Call(caller, Viewer::Elvaris, "VisualSignFile", {QString::fromStdString(in), 0, 0, QString::fromStdString(first)}),
              (QVariantList{0}));
    EXPECT_EQ(Verified(first), CONTENT);
    // The signed file: its content is shown in the tree with the report, and the envelope is
    // signed again in parallel.
    Logon();
    elvarisWindows->previews.push_back(Accept);
    ASSERT_EQ(Call(caller, Viewer::Elvaris, "VisualSignFile",
                   {QString::fromStdString(first), 0, 1, QString::fromStdString(second)}),
              (QVariantList{0}));
    // seen.back() is the request recorded for the last preview, the one of the second call.
    const PreviewRequest& shown = elvarisWindows->seen.back().request;
    EXPECT_TRUE(shown.tree);
    EXPECT_TRUE(shown.report.contains("SIGNER"));
    // The extracted content existed while the preview was shown, but it is removed by the time the
    // call returns.
    EXPECT_FALSE(std::filesystem::exists(shown.shownPath.toStdString()));  // the content is gone again
    // Verification yields CONTENT rather than the first envelope, so the new signature sits beside
    // the old one over the same content instead of wrapping it.
    EXPECT_EQ(Verified(second), CONTENT);
}

// An envelope made elsewhere, whose signer no shipped engine can check (20127): both viewers
// show its content beside the report, and sign it again in parallel.
TEST_F(ViewerRealServiceTest, OpensslSignedFileIsShownAndSignedAgainByBothViewers)
{
    const std::string in = work / "contratto.txt", theirs = work / "openssl.txt.p7m";
    WriteFile(in, CONTENT);
    int status = -1;
    // Signed with openssl from PEM files, so the envelope does not come from the service.
    RunTool({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in, "-signer",
             SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-out", theirs},
            &status);
    ASSERT_EQ(status, 0);
    // The same envelope goes through both viewers, each with its own scripted windows and output
    // file.
    for (Viewer viewer : {Viewer::Vedrix, Viewer::Elvaris}) {
        SCOPED_TRACE(viewer == Viewer::Vedrix ? "Vedrix" : "Elvaris");
        ScriptedWindows* shown = viewer == Viewer::Vedrix ? windows : elvarisWindows;
        const std::string out = work / (viewer == Viewer::Vedrix ? "vedrix.p7m" : "elvaris.p7m");
        std::string content;
        QString report;
        // The lambda captures by reference and reads the shown file during the preview, since the
        // file is gone once the call returns.
        shown->previews.push_back([&](const PreviewRequest& request, PreviewAnswer&) {
            content = ReadFile(request.shownPath.toStdString());
            report = request.report;
            return true;
        });
        Logon();
        ASSERT_EQ(Call(caller, viewer, "VisualSignFile", {QString::fromStdString(theirs), 0, 1, QString::fromStdString(out)}),
                  (QVariantList{0}));
        EXPECT_EQ(content, CONTENT);
        // The report names exactly one signer, and UncheckedSigners counts that signer as one that
        // was not checked.
        EXPECT_EQ(report.count("<SIGNER "), 1) << report.toStdString();
        EXPECT_EQ(lumadex::testsupport::UncheckedSigners(report), 1) << report.toStdString();
        EXPECT_EQ(Verified(out), CONTENT);
    }
    // Showing and signing through both viewers must leave the client temp folder empty.
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(ViewerRealServiceTest, RefusedPreviewSignsNothing)
{
    const std::string in = work / "contratto.txt", out = work / "contratto.txt.p7m";
    WriteFile(in, CONTENT);
    // No answer is queued, so Preview returns false. The reply is PREVIEW_REFUSED and no output
    // file is written.
    EXPECT_EQ(Call(caller, Viewer::Vedrix, "VisualSignFile", {QString::fromStdString(in), 0, 0, QString::fromStdString(out)}),
              (QVariantList{PREVIEW_REFUSED}));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ViewerRealServiceTest, BatchWithASignedStylesheet)
{
    // The stylesheet and its signed copy on the loopback server; the service opens the copy.
    lumadex::testsupport::HttpPeer peer;
    const std::string xsl = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>";
    WriteFile(work / "s.xsl", xsl);
    int status = -1;
    // -passin gives openssl the test PKI password for the signer key.
    RunTool({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", work / "s.xsl", "-signer",
             SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-passin",
             std::string("pass:") + lumadex::testsupport::TestPki::PASSWORD, "-out", work / "s.xsl.p7m"},
            &status);
    ASSERT_EQ(status, 0);
    const std::string signedCopy = ReadFile(work / "s.xsl.p7m");
    // The peer serves both the plain stylesheet and its signed copy by name. The document below
    // links only the plain name.
    peer.SetNamedBody("s.xsl", {xsl.begin(), xsl.end()});
    peer.SetNamedBody("s.xsl.p7m", {signedCopy.begin(), signedCopy.end()});
    const QByteArray document = QString("<?xml-stylesheet type=\"text/xsl\" href=\"%1\"?>\n<ordine>42</ordine>\n")
                                    .arg(QString::fromStdString(peer.Url("/named/s.xsl")))
                                    .toUtf8();

    // Batch calls run in order: Open, then Write for each document, then Read, then Close.
    ASSERT_EQ(Call(caller, Viewer::Vedrix, "OpenXmlBufferMassiveSign", {1, 3, 2}), (QVariantList{0}));
    // Written before the qualified logon below; the "42" given here comes back in the reply to
    // Read.
    ASSERT_EQ(Call(caller, Viewer::Vedrix, "WriteXmlBufferMassiveSign", {document, "Ordine", "42"}), (QVariantList{0}));
    // The batch is signed with the qualified key.
    Logon("qualified");
    // The review marks each document with status 1 and signs it through run.sign. The first
    // nonzero result ends the review with FRAME_FAILED.
    windows->review = [](BatchRun& run) {
        for (BatchDocument& d : *run.documents) {
            d.status = 1;
            if (run.sign(d) != 0) return int(FRAME_FAILED);
        }
        return int(FRAME_SIGNED);
    };
    const QVariantList read = Call(caller, Viewer::Vedrix, "ReadXmlBufferMassiveSign");
    // Reset right after use so that later tests get FRAME_CLOSED from ReviewBatch.
    windows->review = nullptr;
    ASSERT_EQ(read.size(), 3);
    // The reply holds the base64 envelope, the value "42" passed to Write, and a result code that
    // must be LAST_RESULT.
    ASSERT_EQ(read[2].toInt(), LAST_RESULT);
    EXPECT_EQ(read[1].toString(), "42");
    WriteFile(work / "ordine.p7m", QByteArray::fromBase64(read[0].toByteArray()).toStdString());
    // The envelope must hold the document's exact bytes, processing instruction included.
    EXPECT_EQ(Verified(work / "ordine.p7m"), document.toStdString());
    EXPECT_EQ(Call(caller, Viewer::Vedrix, "CloseXmlBufferMassiveSign"), (QVariantList{0}));
}

}  // namespace
