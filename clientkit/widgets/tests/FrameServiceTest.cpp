// The signing frame with the real signing service on a private bus and a PKCS#12 key: a basket
// of a PDF, a text file and an envelope made by the library is signed to state 50, and every
// output verifies with openssl; a document the service cannot sign stops the loop.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/MyTreeView.h"
#include "clientkit/widgets/Riepilogo.h"
#include "clientkit/widgets/RowListView.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/TestPki.h"
#include "testing/UncheckedSigners.h"
#include "testing/peers/PeerProcess.h"
#include "testing/SamplePdf.h"

namespace dd = dialogdriver;
using clientkit::CMultipleSignFrame;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;

namespace {

// Bus, frame and logon are made once and shared by every test in the suite; the frame lives on the
// GUI thread with its own named connection to the private bus.
class FrameServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(widgettest::StartWidgets());
        bus = new servicetest::ServiceBus();
        // The client's temporary folder is made before the frame that uses it.
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
        dd::OnGui([] {
            const QDBusConnection connection =
                QDBusConnection::connectToBus(QString::fromStdString(bus->Address()), QStringLiteral("frame"));
            frame = new CMultipleSignFrame(nullptr, nullptr, connection);
        });
        // The service has one login for every client: the test gives it with the key's file.
        QDBusConnection control = bus->Connect();
        QDBusMessage logon = QDBusMessage::createMethodCall(
            QString::fromLatin1(clientkit::WRAPPER_SERVICE_NAME), QString::fromLatin1(clientkit::WRAPPER_OBJECT_PATH),
            QStringLiteral("com.vantorel.Lumadex.IQVWrapperCom"), QStringLiteral("Logon"));
        // The login is given through a separate control connection before any test signs.
        logon << QStringLiteral("P12_ENGINE") << QString::fromStdString(SharedTestPki().P12("signer"))
              << QString::fromLatin1(lumadex::testsupport::TestPki::PASSWORD) << QString();
        // A blocking call with a 60 second bound; the reply must be a reply, not an error, and its
        // first value must be 0.
        const QDBusMessage reply = control.call(logon, QDBus::Block, 60000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        ASSERT_EQ(reply.arguments().value(0).toInt(), 0);
    }
    static void TearDownTestSuite()
    {
        dd::OnGui([] { delete frame; });
        // The splash closes through a queued call, so the bus waits until the splash is really
        // gone.
        dd::WaitUntil([] { return clientkit::WaitingSplashWindow() == nullptr; });
        // The bus goes last, after the frame that is connected to it.
        delete bus;
    }
    void TearDown() override { dd::CloseAllDialogs(); }

    QString Write(const char* name, const QByteArray& bytes) { return widgettest::WriteFile(QString::fromStdString(work.path), name, bytes); }
    // Each call empties the shared basket; every element gets its file name, the text after the
    // last '/', as label and index.
    void Fill(const std::vector<std::tuple<QString, QString, int>>& documents)
    {
        dd::OnGui([&] {
            clientkit::BasketStruct& basket = frame->Basket();
            basket.Reset();
            basket.docType = 2;
            basket.opType = 0;
            basket.signType = 0;
            basket.nDoc = int(documents.size());
            for (const auto& [path, extension, type] : documents) {
                auto element = std::make_unique<clientkit::ElementStruct>();
                element->inputPath = path;
                element->extension = extension;
                element->label = path.section(QLatin1Char('/'), -1);
                element->index = element->label;
                element->type = type;
                basket.elements.push_back(std::move(element));
            }
        });
    }
    // openssl cms -verify against the test CA; the content the envelope holds.
    std::string Verified(const QString& envelope)
    {
        // Each check writes the verified content to the same file, replacing the one before.
        const std::string content = work.path + "/verified.bin";
        int status = -1;
        RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope.toStdString(), "-CAfile",
                 SharedTestPki().CertPem("ca"), "-out", content},
                &status);
        EXPECT_EQ(status, 0) << "openssl cms -verify refused " << envelope.toStdString();
        // A refused envelope gives an empty string, so the checks for non-empty content fail too.
        return status == 0 ? lumadex::testsupport::ReadFile(content) : std::string();
    }

    static inline servicetest::ServiceBus* bus = nullptr;
    static inline CMultipleSignFrame* frame = nullptr;
    TempDir work;
};

TEST_F(FrameServiceTest, ReviewedBasketIsSignedAndEveryOutputVerifies)
{
    const QString pdf = QString::fromStdString(work.path + "/contratto.pdf");
    lumadex::testsupport::WriteSamplePdf(pdf, QStringLiteral("Pagina uno"));
    const QString text = Write("nota.txt", "Perché sì.\n");
    // The envelope the library makes of another text, through the same service.
    const QString inner = Write("lettera.txt", "Lettera firmata.\n");
    QString envelope;
    dd::OnGui([&] {
        QString signer, xml, err;
        // The envelope is written next to the text with ".p7m" added; 0 is the success result
        // expected here.
        EXPECT_EQ(frame->Client().P7CreateFile(0, inner, inner + QStringLiteral(".p7m"), QString(), false, 0, false, signer, xml, err), 0) << err.toStdString();
        envelope = inner + QStringLiteral(".p7m");
    });
    ASSERT_TRUE(QFile::exists(envelope));

    // The envelope is the only element of type 1.
    Fill({{pdf, "pdf", 0}, {text, "txt", 0}, {envelope, "txt.p7m", 1}});
    // RunInteractive runs on the GUI thread until its window closes; this thread drives the window
    // meanwhile.
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    dd::Dialog window = dd::WaitForDialog("MultipleSignFrame");
    ASSERT_TRUE(window);
    // The first node reads "Documento pdf" once the preview of the first row, the PDF, is in the
    // tree.
    ASSERT_TRUE(dd::WaitUntil([&] {
        const auto items = dd::TreeItems(window, 0xE910);
        return !items.empty() && items[0].text == "Documento pdf";
    }));
    // The envelope's preview: no engine shipped with the suite checks its signer's certificate,
    // and its content and report are shown all the same, with no message.
    widgettest::GuiCall preview([] { frame->ListView()->SelectRow(2); });
    const bool previewed = preview.Wait();
    // A zero wait checks only that no message box is open right now.
    EXPECT_FALSE(dd::AnswerMessageBox(QMessageBox::Ok, std::chrono::milliseconds(0)).found);
    ASSERT_TRUE(previewed);
    QString report;
    dd::OnGui([&] { report = frame->TreeView()->GetDocument()->report; });
    EXPECT_EQ(lumadex::testsupport::UncheckedSigners(report), 1) << report.toStdString();
    std::vector<dd::TreeItemSeen> nodes = dd::TreeItems(window, 0xE910);
    ASSERT_FALSE(nodes.empty());
    // The tree no longer shows the PDF's description, so the envelope's report replaced it.
    EXPECT_NE(nodes[0].text, "Documento pdf");
    ASSERT_TRUE(dd::Click(window, 10155));  // accept all
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
    ASSERT_TRUE(dd::Click(window, 10167));
    // No answers the question that follows the click on 10167.
    EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
    ASSERT_TRUE(run.Wait());

    int state = 0, pending = 0;
    dd::OnGui([&] {
        state = frame->GetState();
        pending = frame->Basket().pendingResults;
    });
    EXPECT_EQ(state, CMultipleSignFrame::SIGNED);
    // One pending result for each of the three documents.
    EXPECT_EQ(pending, 3);
    // The text must come back byte for byte, accented letter included.
    EXPECT_EQ(Verified(text + QStringLiteral(".p7m")), "Perché sì.\n");
    EXPECT_FALSE(Verified(pdf + QStringLiteral(".p7m")).empty());
    EXPECT_FALSE(Verified(envelope + QStringLiteral(".p7m")).empty());
}

TEST_F(FrameServiceTest, DocumentTheServiceCannotSignStopsTheLoop)
{
    const QString text = Write("primo.txt", "uno\n");
    // The second file does not exist, so the service cannot sign it.
    Fill({{text, "txt", 0}, {QString::fromStdString(work.path + "/sparito.txt"), "txt", 0}});
    dd::OnGui([] { frame->Basket().SelectAll(); });
    widgettest::GuiCall run([] { clientkit::CIRiepilogo(frame).SignBasket(); });
    // The first box is answered No, the second is the failure message, which must carry text.
    EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
    const auto failure = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_TRUE(failure.found);
    EXPECT_FALSE(failure.text.empty());
    ASSERT_TRUE(run.Wait());
    int state = 0;
    dd::OnGui([&] { state = frame->GetState(); });
    EXPECT_EQ(state, CMultipleSignFrame::STOPPED);
    // The first document was signed before the stop, so its envelope verifies.
    EXPECT_FALSE(Verified(text + QStringLiteral(".p7m")).empty());  // signed before the stop, left on disk
}

}  // namespace
