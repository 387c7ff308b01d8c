// The review of a basket in the signing frame and the signing loop, against the stand-in signing
// service on a private bus: previews by kind, accept, skip, accept all, close, the summary and
// the loop's outcomes (signed, stopped by a failure, an existing output replaced or kept).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "clientkit/widgets/DocumentPane.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/MyTreeView.h"
#include "clientkit/widgets/Riepilogo.h"
#include "clientkit/widgets/RowListView.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"
#include "testing/SamplePdf.h"

namespace dd = dialogdriver;
namespace ts = clientkit::testsupport;
using clientkit::CMultipleSignFrame;

namespace {

// An answer for one service call that holds only a return code. Answers pushed for one method are
// taken in push order: the first SignsOne's output lands in the first signed file.
QJsonObject Code(int code)
{
    return {{"code", code}};
}

// One frame serves every test in the suite. It is made once and set as the host frame, so each
// test refills its basket and TearDown puts it back to READY instead of building a new one.
class FrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The widgets and the client temp folder must exist before the frame is created below.
        ASSERT_TRUE(widgettest::StartWidgets());
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
        // Widgets are made, read and deleted through dd::OnGui. The test code reaches the frame
        // only that way.
        dd::OnGui([] {
            frame = new CMultipleSignFrame;
            clientkit::SetHostFrame(frame);
        });
    }
    static void TearDownTestSuite()
    {
        // After the frame is gone, the suite waits until no waiting splash is left, so no window
        // outlives the suite.
        dd::OnGui([] { delete frame; });
        dd::WaitUntil([] { return clientkit::WaitingSplashWindow() == nullptr; });
    }
    void SetUp() override
    {
        // Each test gets a fresh folder holding a one-page PDF, a UTF-8 text with accented letters
        // and a file named like a signed envelope.
        ASSERT_TRUE(folder.isValid());
        ts::Reset();
        pdf = folder.filePath(QStringLiteral("contratto.pdf"));
        lumadex::testsupport::WriteSamplePdf(pdf, QStringLiteral("Pagina uno"));
        text = Write("nota.txt", "Perché sì.\n");
        signedFile = Write("firmato.txt.p7m", "finto p7m");
    }
    void TearDown() override
    {
        // Dialogs left open by a failed test are closed before the reset. READY empties the basket
        // and the list, as BasketEmptiedWhileAPreviewWaitsForTheService checks.
        dd::CloseAllDialogs();
        dd::OnGui([] { frame->ChangeState(CMultipleSignFrame::READY); });
    }
    // Creates or overwrites the file in the test folder and returns its full path. A later test
    // rewrites the PDF this way after its review.
    QString Write(const char* name, const QByteArray& bytes) { return widgettest::WriteFile(folder.path(), name, bytes); }
    static QByteArray Read(const QString& path)
    {
        // An unreadable or missing file reads as empty, so a missing output never equals any
        // expected content.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A basket of files with their kinds (as the basket server found them).
    void Fill(const std::vector<std::tuple<QString, QString, int>>& documents, int opType = 0)
    {
        // OnGui has finished by the time it returns, which is why capturing the caller's temporary
        // vector by reference is enough.
        dd::OnGui([&] {
            clientkit::BasketStruct& basket = frame->Basket();
            // Reset first, so no element from an earlier test or an earlier Fill stays. nDoc is
            // set to the number of elements pushed below.
            basket.Reset();
            basket.docType = 2;
            basket.opType = opType;
            basket.signType = 0;
            basket.nDoc = int(documents.size());
            for (const auto& [path, index, type] : documents) {
                auto element = std::make_unique<clientkit::ElementStruct>();
                element->inputPath = path;
                // The extension is everything after the name's first dot: "firmato.txt.p7m" gives
                // "txt.p7m" and "contratto.pdf" gives "pdf".
                element->extension = path.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 1);
                element->label = path.section(QLatin1Char('/'), -1);
                // The index is text and need not be unique; ClosingTheFrame gives two rows the
                // same "1".
                element->index = index;
                element->type = type;
                basket.elements.push_back(std::move(element));
            }
        });
    }
    // Row images in list order. A row shows 0 until decided, 2 once accepted and 1 once skipped,
    // as the first test traces.
    std::vector<int> Images()
    {
        std::vector<int> images;
        dd::OnGui([&] {
            for (int row = 0; row < frame->ListView()->topLevelItemCount(); ++row)
                images.push_back(frame->ListView()->RowImage(row));
        });
        return images;
    }
    // The frame's state is read on the GUI thread and copied out.
    int State()
    {
        int state = 0;
        dd::OnGui([&] { state = frame->GetState(); });
        return state;
    }
    // Empty when the tree has no top item, which is what an emptied basket leaves.
    std::string TreeTop()
    {
        std::string top;
        dd::OnGui([&] {
            if (QTreeWidgetItem* item = frame->TreeView()->topLevelItem(0)) top = item->text(0).toStdString();
        });
        return top;
    }
    // NOTHING also when the frame has no document pane yet.
    clientkit::SimpleBrowser::Shown Shown()
    {
        auto shown = clientkit::SimpleBrowser::Shown::NOTHING;
        dd::OnGui([&] {
            if (frame->DocumentPane()) shown = frame->DocumentPane()->Browser()->GetShown();
        });
        return shown;
    }
    // Clicks by control id inside the window the test last stored from WaitForDialog.
    bool Press(int id) { return dd::Click(window, id); }
    // The signing service's answer for one signed file: the output written, then the signer.
    static void SignsOne(const char* bytes = "firmato")
    {
        // Each signed document takes one such pair. Signing two documents needs two calls, made
        // before the sign control is pressed.
        ts::Push("P7CreateFile", {{"write", bytes}, {"s", QJsonArray{"<PKCS7SIGNATURE/>"}}});
        ts::Push("UserDN", {{"s", QJsonArray{"CN=Firmatario"}}});
    }

    // Shared by the static suite hooks and every test; owned by the suite and deleted in
    // TearDownTestSuite.
    static inline CMultipleSignFrame* frame = nullptr;
    QTemporaryDir folder;
    QString pdf, text, signedFile;
    dd::Dialog window;
};

TEST_F(FrameTest, ReviewOfThreeDocumentsThenSigningTheAccepted)
{
    // The PDF and the text are plain rows. The third has type 1, so its preview calls P7OpenFile,
    // whose answer is pushed before it is reached.
    Fill({{pdf, "1", 0}, {text, "2", 0}, {signedFile, "3", 1}});
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    window = dd::WaitForDialog("MultipleSignFrame");
    ASSERT_TRUE(window);
    // Each list row reads index, a tab, then label.
    EXPECT_EQ(dd::ListItems(window, 0xE900), (std::vector<std::string>{"1\tcontratto.pdf", "2\tnota.txt", "3\tfirmato.txt.p7m"}));
    // Nothing is decided yet, so every row starts at image 0.
    EXPECT_EQ(Images(), (std::vector<int>{0, 0, 0}));
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::PDF; }));
    EXPECT_EQ(TreeTop(), "Documento pdf");

    ASSERT_TRUE(Press(10156));  // accept: the text is next
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::TEXT; }));
    // The first row is accepted and shows 2; the others still show 0.
    EXPECT_EQ(Images(), (std::vector<int>{2, 0, 0}));
    EXPECT_EQ(TreeTop(), "Documento txt");
    // The text preview puts a single node in the tree.
    const auto nodes = dd::TreeItems(window, 0xE910);
    ASSERT_EQ(nodes.size(), 1u);

    // The signed document: the service opens it, with its content and report.
    ts::Push("P7OpenFile", {{"write", "contenuto"}, {"s", QJsonArray{widgettest::SourceFile("library/signature/tests/golden/one_signer.xml")}}});
    ASSERT_TRUE(Press(10157));  // skip
    // On timeout a message box may be in the way. It is answered and its text goes into the
    // failure, so the cause can be read.
    if (!dd::WaitUntil([&] { return TreeTop().rfind("CAdES", 0) == 0; })) {
        auto box = dd::AnswerMessageBox(QMessageBox::Ok, std::chrono::milliseconds(100));
        FAIL() << TreeTop() << " / " << box.text;
    }
    // The skipped envelope shows 1.
    EXPECT_EQ(Images(), (std::vector<int>{2, 1, 0}));

    ASSERT_TRUE(Press(10156));  // accept the last: the summary
    // 3 documents, 2 accepted: the PDF and the envelope. The skipped text is the one excluded.
    ASSERT_TRUE(dd::WaitUntil([&] {
        return platform::GetControlText(frame, 10166) == "Documenti da firmare: 3\nDocumenti accettati: 2\nDocumenti esclusi o non esaminati: 1";
    }));
    EXPECT_EQ(Images(), (std::vector<int>{2, 1, 2}));

    // Consumed in row order: "uno" becomes the PDF's output and "due" the envelope's.
    SignsOne("uno");
    SignsOne("due");
    ASSERT_TRUE(Press(10167));
    // The question after the sign press is answered No. That is why the call's sixth argument is 0
    // below; FailingDocumentStopsTheLoopWithItsMessage answers Yes and gets 1.
    auto question = dd::AnswerMessageBox(QMessageBox::No);
    EXPECT_EQ(question.text, platform::ResourceString(326));
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(State(), CMultipleSignFrame::SIGNED);
    dd::OnGui([&] {
        const auto& basket = frame->Basket();
        // Two signed. The skipped text keeps an empty outputPath, and the envelope's output is its
        // own name plus ".p7m".
        EXPECT_EQ(basket.pendingResults, 2);
        EXPECT_EQ(basket.elements[0]->outputPath, pdf + QStringLiteral(".p7m"));
        EXPECT_TRUE(basket.elements[1]->outputPath.isEmpty());
        EXPECT_EQ(basket.elements[2]->outputPath, signedFile + QStringLiteral(".p7m"));
        EXPECT_FALSE(frame->isVisible());
    });
    EXPECT_EQ(Read(pdf + QStringLiteral(".p7m")), "uno");
    // Arguments read below: 1 is the input signed, 2 the file written, 5 the time stamp flag.
    const auto calls = ts::Calls("P7CreateFile");
    ASSERT_EQ(calls.size(), 2u);
    // What was reviewed is signed: the private copy taken when the document was shown.
    EXPECT_NE(calls[0].at(1).toString(), pdf);
    EXPECT_TRUE(clientkit::IsInsideClientTempFolder(calls[0].at(1).toString()));
    // Written under a free name beside the output, then moved into place.
    EXPECT_TRUE(calls[0].at(2).toString().startsWith(pdf + QStringLiteral(".p7m.tmp")));
    // After the move, the temporary name no longer exists.
    EXPECT_FALSE(QFile::exists(calls[0].at(2).toString()));
    EXPECT_EQ(calls[0].at(5).toInt(), 0);  // no time stamp
}

TEST_F(FrameTest, ADocumentRewrittenAfterItsReviewIsNotSigned)
{
    Fill({{pdf, "1", 0}, {text, "2", 0}});
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    window = dd::WaitForDialog("MultipleSignFrame");
    ASSERT_TRUE(window);
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::PDF; }));
    ASSERT_TRUE(Press(10156));
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::TEXT; }));
    // Only the file on disk changes. The private copy taken at review time stays as it was.
    Write("contratto.pdf", "%PDF-1.4 un altro contratto");  // after its review, before Accetta
    ASSERT_TRUE(Press(10156));
    // The sign control appears once the last row is decided and the summary is up.
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
    SignsOne("nota firmata");
    ASSERT_TRUE(Press(10167));
    // The time stamp question comes first. The second box names the changed PDF by its full path.
    EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
    auto changed = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_TRUE(changed.found);
    EXPECT_NE(changed.text.find(pdf.toStdString()), std::string::npos) << changed.text;
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(State(), CMultipleSignFrame::SIGNED);
    const auto calls = ts::Calls("P7CreateFile");
    // Only the text reaches P7CreateFile; the changed PDF is dropped before any call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].at(2).toString().startsWith(text + QStringLiteral(".p7m.tmp")));
    EXPECT_EQ(Read(text + QStringLiteral(".p7m")), "nota firmata");
    EXPECT_FALSE(QFile::exists(pdf + QStringLiteral(".p7m")));
    dd::OnGui([] {
        EXPECT_EQ(frame->Basket().pendingResults, 1);
        // The dropped PDF ends with status 0, the value a skipped row has in ClosingTheFrame.
        EXPECT_EQ(frame->Basket().elements[0]->status, 0);
    });
}

// A document that cannot be opened: the pane no longer shows the one before, and the decision
// goes to the failed row, not to the row still on screen.
TEST_F(FrameTest, EachRowIsDecidedOnItsOwnAfterAFailedPreview)
{
    // The text is previewed first. Skipping it makes the envelope the next preview, and the
    // failure for that preview is queued just before.
    Fill({{text, "1", 0}, {signedFile, "2", 1}, {pdf, "3", 0}});
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    window = dd::WaitForDialog("MultipleSignFrame");
    ASSERT_TRUE(window);
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::TEXT; }));
    // Code 20103 fails the envelope's P7OpenFile. The box then shows resource string 269.
    ts::Push("P7OpenFile", Code(20103));
    ASSERT_TRUE(Press(10157));  // skip the text: the envelope cannot be opened
    auto failed = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_EQ(failed.text, platform::ResourceString(269));
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::NOTHING; }));
    // The accept reaches the envelope's row even though its preview failed, shown by image 2 in
    // the middle. The PDF is shown next.
    ASSERT_TRUE(Press(10156));  // accept: the envelope's row
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::PDF; }));
    EXPECT_EQ(Images(), (std::vector<int>{1, 2, 0}));
    // The close is queued, so it runs from the event loop after this OnGui call returns.
    dd::OnGui([] { QMetaObject::invokeMethod(frame, "close", Qt::QueuedConnection); });
    ASSERT_TRUE(run.Wait());
}

// Another client closes the basket while an XML document's preview waits for the service: the
// preview ends without touching the gone document. The document is plain XML, no envelope: that
// answer is the one whose preview goes on to describe the document itself.
TEST_F(FrameTest, BasketEmptiedWhileAPreviewWaitsForTheService)
{
    dd::OnGui([] {
        clientkit::BasketStruct& basket = frame->Basket();
        basket.Reset();
        // The element has content in memory and no inputPath, with docType 1 instead of Fill's 2.
        basket.docType = 1;
        basket.opType = 0;
        basket.nDoc = 1;
        auto element = std::make_unique<clientkit::ElementStruct>();
        element->content = "<?xml version=\"1.0\"?><doc>x</doc>";
        element->extension = QStringLiteral("xml");
        element->label = QStringLiteral("doc.xml");
        element->index = QStringLiteral("1");
        element->type = 4;
        basket.elements.push_back(std::move(element));
    });
    // The delayed answer keeps the preview waiting long enough for the reset below to land during
    // the call.
    ts::Push("P7OpenFile", {{"delay", 500}, {"code", clientkit::NOT_PKCS7}});
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    // Waits only until the call has been made, so the reset happens mid-call.
    ASSERT_TRUE(dd::WaitUntil([] { return !ts::Calls("P7OpenFile").empty(); }));
    dd::OnGui([] { frame->ChangeState(CMultipleSignFrame::READY); });
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(State(), CMultipleSignFrame::READY);
    EXPECT_EQ(TreeTop(), "");
    dd::OnGui([] {
        EXPECT_TRUE(frame->Basket().elements.empty());
        EXPECT_EQ(frame->ListView()->topLevelItemCount(), 0);
    });
    // The preview leaves no temporary file behind even though it ended early.
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList({QStringLiteral("kdltmp*")}, QDir::Files).isEmpty());
}

// Without the signing service the review does not start: string 210 with the frame's caption.
TEST_F(FrameTest, WithoutTheServiceTheReviewStopsWithItsMessage)
{
    CMultipleSignFrame* lonely = nullptr;
    dd::OnGui([&] {
        // A frame of its own on a separate connection to ts::EmptyBusAddress. The shared frame is
        // left untouched.
        lonely = new CMultipleSignFrame(nullptr, nullptr,
                                        QDBusConnection::connectToBus(ts::EmptyBusAddress(), QStringLiteral("no-service")));
        lonely->setWindowTitle(QStringLiteral("Firma di più documenti"));
        lonely->Basket().docType = 2;
    });
    widgettest::GuiCall run([&] { lonely->RunInteractive(); });
    auto message = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_TRUE(message.found);
    // The resource string's %s is replaced by the frame's window title.
    EXPECT_EQ(message.text, QString::fromStdString(platform::ResourceString(210))
                                .replace(QLatin1String("%s"), QStringLiteral("Firma di più documenti"))
                                .toStdString());
    ASSERT_TRUE(run.Wait());
    dd::OnGui([&] {
        // The frame stops as STOPPED and hidden. It is deleted here because the test made it.
        EXPECT_EQ(lonely->GetState(), CMultipleSignFrame::STOPPED);
        EXPECT_FALSE(lonely->isVisible());
        delete lonely;
    });
}

TEST_F(FrameTest, FailingDocumentStopsTheLoopWithItsMessage)
{
    Fill({{pdf, "1", 0}, {text, "2", 0}});
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    window = dd::WaitForDialog("MultipleSignFrame");
    ASSERT_TRUE(window);
    ASSERT_TRUE(Press(10155));  // accept all
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
    // The first document succeeds. The second's P7CreateFile returns 22026, and Error2String
    // supplies the text the failure box must contain.
    SignsOne();
    ts::Push("P7CreateFile", Code(22026));
    ts::Push("Error2String", {{"s", QJsonArray{"Firma non riuscita"}}});
    ASSERT_TRUE(Press(10167));
    // Yes to the time stamp question, so the call's sixth argument is 1.
    EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
    auto failure = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_TRUE(failure.found);
    EXPECT_NE(failure.text.find("Firma non riuscita"), std::string::npos);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(State(), CMultipleSignFrame::STOPPED);
    dd::OnGui([] {
        // A failure empties the basket and the list, and pendingResults is 0 although the first
        // document was signed.
        EXPECT_EQ(frame->Basket().pendingResults, 0);
        EXPECT_TRUE(frame->Basket().elements.empty());
        EXPECT_EQ(frame->ListView()->topLevelItemCount(), 0);
    });
    EXPECT_EQ(ts::Calls("P7CreateFile").back().at(5).toInt(), 1);  // time stamp asked
}

TEST_F(FrameTest, SignedWithoutAnOutputCountsAsFailed)
{
    Fill({{pdf, "1", 0}});
    // SelectAll takes the place of the review, so SignBasket can run on the whole basket.
    dd::OnGui([] { frame->Basket().SelectAll(); });
    ts::Push("P7CreateFile", Code(0));  // success, but nothing written
    // CIRiepilogo is built on the frame and starts the loop directly; run waits for it to end.
    widgettest::GuiCall run([] { clientkit::CIRiepilogo(frame).SignBasket(); });
    // No to the time stamp, then the failure box: a success that wrote nothing still ends the loop
    // as STOPPED.
    EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
    EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Ok).found);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(State(), CMultipleSignFrame::STOPPED);
    EXPECT_FALSE(QFile::exists(pdf + QStringLiteral(".p7m")));
}

TEST_F(FrameTest, ExistingOutputIsReplacedOnlyByACompleteNewOne)
{
    // The name the PDF's signature would take is already taken by an older output.
    const QString output = Write("contratto.pdf.p7m", "vecchio");
    Fill({{pdf, "1", 0}});
    dd::OnGui([] { frame->Basket().SelectAll(); });
    // A failed call: the old output stays, the temporary output goes.
    ts::Push("P7CreateFile", {{"write", "mezzo"}, {"code", 22026}});
    {
        widgettest::GuiCall run([] { clientkit::CIRiepilogo(frame).SignBasket(); });
        EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
        // The existing output brings up the replace dialog, found by caption 311. Here 10195 is
        // chosen.
        dd::Dialog replace = dd::WaitForDialog(platform::ResourceString(311));
        ASSERT_TRUE(replace);
        ASSERT_TRUE(dd::Click(replace, 10195));
        EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Ok).found);
        ASSERT_TRUE(run.Wait());
    }
    EXPECT_EQ(Read(output), "vecchio");
    // The last call's output argument is the temporary name, not the output itself.
    const QString temporary = ts::Calls("P7CreateFile").back().at(2).toString();
    EXPECT_NE(temporary, output);
    EXPECT_FALSE(QFile::exists(temporary));

    // Refilled because the failed run emptied the basket.
    Fill({{pdf, "1", 0}});
    dd::OnGui([] { frame->Basket().SelectAll(); });
    SignsOne("nuovo");
    {
        widgettest::GuiCall run([] { clientkit::CIRiepilogo(frame).SignBasket(); });
        EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
        dd::Dialog replace = dd::WaitForDialog(platform::ResourceString(311));
        ASSERT_TRUE(replace);
        // This time 10196 is chosen, and the complete new output replaces the old one.
        ASSERT_TRUE(dd::Click(replace, 10196));
        ASSERT_TRUE(run.Wait());
    }
    EXPECT_EQ(State(), CMultipleSignFrame::SIGNED);
    EXPECT_EQ(Read(output), "nuovo");
}

TEST_F(FrameTest, ClosingTheFrameCancelsAndEmptiesTheBasket)
{
    Fill({{text, "1", 0}, {pdf, "1", 0}});  // equal index texts: rows keep their own documents
    widgettest::GuiCall run([] { frame->RunInteractive(); });
    window = dd::WaitForDialog("MultipleSignFrame");
    ASSERT_TRUE(window);
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::TEXT; }));
    // Selecting row 1 previews the PDF. The skip below goes to that selected row.
    dd::OnGui([] { frame->ListView()->SelectRow(1); });
    ASSERT_TRUE(dd::WaitUntil([&] { return Shown() == clientkit::SimpleBrowser::Shown::PDF; }));
    ASSERT_TRUE(Press(10157));  // skip the PDF, not the text
    ASSERT_TRUE(dd::WaitUntil([&] { return Images() == std::vector<int>{0, 1}; }));
    dd::OnGui([] {
        // The text, shown but never decided, stays -1; the skipped PDF is 0.
        EXPECT_EQ(frame->Basket().elements[0]->status, -1);
        EXPECT_EQ(frame->Basket().elements[1]->status, 0);
        // A bus call empties the basket meanwhile: the rows find nothing and nothing breaks.
        frame->Basket().elements.clear();
        // With no elements left, the selected row finds no document and the accept changes
        // nothing.
        frame->ListView()->SelectRow(0);
        frame->ListView()->AcceptDocument(false);
    });
    // Its result is ignored; the call only clears the box if one shows.
    dd::AnswerMessageBox(QMessageBox::Ok, std::chrono::milliseconds(200));  // "nothing accepted"
    dd::OnGui([] { QMetaObject::invokeMethod(frame, "close", Qt::QueuedConnection); });
    ASSERT_TRUE(run.Wait());
    // Closing during the review gives CANCELLED, hides the frame, empties the list and sets opType
    // to -1.
    EXPECT_EQ(State(), CMultipleSignFrame::CANCELLED);
    dd::OnGui([] {
        EXPECT_FALSE(frame->isVisible());
        EXPECT_EQ(frame->ListView()->topLevelItemCount(), 0);
        EXPECT_EQ(frame->Basket().opType, -1);
    });
}

TEST(SigningLoopNames, OutputFollowsTheOperation)
{
    // For /d/a.pdf, operations 0 and 3 append .p7m, 1 appends .enc and 2 appends .tsr, while 4 and
    // 7 keep the input name.
    const std::pair<int, const char*> cases[] = {{0, "/d/a.pdf.p7m"}, {3, "/d/a.pdf.p7m"}, {1, "/d/a.pdf.enc"},
                                                 {2, "/d/a.pdf.tsr"}, {4, "/d/a.pdf"}, {7, "/d/a.pdf"}};
    for (auto [operation, output] : cases)
        EXPECT_EQ(clientkit::CIRiepilogo::OutputName(QStringLiteral("/d/a.pdf"), operation), QString::fromUtf8(output));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests runs none, so no bus is started for it.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // One private bus serves all suites; it is stopped after the last test.
    ts::StartTestBus();
    const int result = RUN_ALL_TESTS();
    ts::StopTestBus();
    return result;
}
