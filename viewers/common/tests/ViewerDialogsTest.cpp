// Elvaris's signature tree and preview dialogs, driven as the person drives them: what may be
// marked, the status lines, what "Procedi" hands back, and which buttons each operation shows.
#include <gtest/gtest.h>

#include <QDialog>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>

#include <QFileInfo>

#include <atomic>
#include <map>

#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/ElencoFiles.h"
#include "viewers/common/DetailsPolicies.h"
#include "viewers/common/ElvarisPreview.h"
#include "viewers/common/ElvarisTreeContent.h"
#include "viewers/common/VedrixBatchFrame.h"
#include "viewers/common/ViewerCodes.h"
#include "clientkit/core/ClientTempFiles.h"

namespace dd = dialogdriver;
using clientkit::DocumentStruct;

namespace {

// Envelope, signers node, signers "Indice" 1 and 3 that verified, signer 2 that did not, with a
// countersigner at level 1 below the first.
QString Report()
{
    return QStringLiteral(
        "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
        "<LENGTH label=\"Lunghezza\">12</LENGTH>"
        "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :3 \" status=\"0\" level=\"0\">"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\" level=\"0\" index=\"1\">"
        "<STATUS label=\"Esito\">(0)</STATUS>"
        "<COUNTERSIGNERS icon=\"IDICOUNTERSIGNERS\" label=\"Controfirmatari :1 \" status=\"0\" level=\"1\">"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Quattro\" status=\"0\" level=\"1\" index=\"0\">"
        "<STATUS label=\"Esito\">(0)</STATUS>"
        "</SIGNER>"
        "</COUNTERSIGNERS>"
        "</SIGNER>"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.2:CN=Due\" status=\"1\" level=\"0\" index=\"2\">"
        "<STATUS label=\"Esito\">(1)</STATUS>"
        "</SIGNER>"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.3:CN=Tre\" status=\"0\" level=\"0\" index=\"3\">"
        "<STATUS label=\"Esito\">(0)</STATUS>"
        "</SIGNER>"
        "</SIGNERS>"
        "</PKCS7SIGNATURE>");
}

// Items in the driver's order once everything is expanded.
constexpr int ENVELOPE = 0, SIGNERS = 1, SIGNER_1 = 2, COUNTERSIGNER = 4, SIGNER_2 = 5, SIGNER_3 = 6;
// These are the control ids the driver and FindControl look up inside the tree dialog. They must
// match the dialog's own resource layout, or each lookup finds nothing.
constexpr int TREE = 10114, STATUS = 10053, PROCEED = 10054, CLOSE = 10058, VIEW_DOCUMENT = 10115, TIME_STAMP = 10116;
constexpr int FIRMA = 10128;

// Expected texts come from the same resource library the dialogs load their strings from. The
// tests therefore compare against the loaded text, not a copy kept here.
std::string Str(int id)
{
    return platform::ResourceString(id);
}

// The widget is read on the GUI thread through OnGui. A null dialog or a control that is not found
// leaves the result false, so a false result does not tell a hidden control from an absent one.
bool Visible(const dd::Dialog& dialog, int id)
{
    bool visible = false;
    dd::OnGui([&] {
        if (QWidget* w = dialog ? platform::FindControl(dialog, id) : nullptr) visible = w->isVisible();
    });
    return visible;
}

// Linear search that returns the first menu item with the given command, or nullptr. Callers that
// dereference the result directly rely on the menu always listing that command.
const dd::MenuItemSeen* Command(const std::vector<dd::MenuItemSeen>& items, int command)
{
    for (const auto& item : items)
        if (item.command == command) return &item;
    return nullptr;
}

// Each test runs the modal tree dialog inside a GuiCall so the test thread stays free to drive it.
// result_ and ended_ are filled on the GUI side only after DoModal returns, so they are read only
// after Finish.
class ElvarisTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(widgettest::StartWidgets()); }
    // Any open popup is closed first, then every dialog, so that DoModal returns before Wait is
    // called. run_ is null once Finish has reset it, so a finished test is not waited on twice.
    void TearDown() override
    {
        dd::ClosePopupMenu();
        dd::CloseAllDialogs();
        if (run_) run_->Wait();
    }

    // A default timeStamp of -1 becomes 255 after the uint8_t cast. Passing 1 instead, as the
    // parallel-signature test does, makes the dialog hide its TIME_STAMP box.
    void Open(int kind, int operation, int timeStamp = -1, const QString& report = Report())
    {
        DocumentStruct document;
        document.path = QStringLiteral("/tmp/documento.pdf.p7m");
        document.report = report;
        document.kind = kind;
        document.operation = operation;
        document.timeStamp = uint8_t(timeStamp);
        // The document is captured by value because Open returns while the modal dialog is still
        // running. GetDocument copies the outcome into result_ once DoModal has ended.
        run_ = std::make_unique<widgettest::GuiCall>([this, document] {
            viewers::ElvarisTreeContent tree;
            tree.SetDocument(document);
            ended_ = tree.DoModal();
            tree.GetDocument(result_);
        });
        // The dialog is found by its object name, because it is created on the GUI thread and this
        // thread has no handle to it.
        dialog = dd::WaitForDialog("dialog10120");
        ASSERT_TRUE(dialog);
        // The tree is expanded so that row indices count collapsed children too. Without this the
        // countersigner at item 4 could not be right-clicked, and the positions after it would
        // shift.
        dd::OnGui([this] {
            if (auto* tree = dialog->findChild<QTreeWidget*>()) tree->expandAll();
        });
    }
    // The popup is opened on the item and its entries are recorded before a command is chosen or
    // the popup is dismissed. The wait for no active popup ensures the next right click opens a
    // fresh menu rather than landing on the old one.
    std::vector<dd::MenuItemSeen> Menu(int item, int command = 0)
    {
        EXPECT_TRUE(dd::RightClickTreeItem(dialog, TREE, item));
        auto items = dd::PopupMenuItems();
        if (command) EXPECT_TRUE(dd::ChoosePopupCommand(command));
        else dd::ClosePopupMenu();
        EXPECT_TRUE(dd::WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        return items;
    }
    // Choosing FIRMA on an already marked node unmarks it, as the status steps in
    // MarksStayOfOneClassAndTheStatusFollows show.
    void Mark(int item) { Menu(item, FIRMA); }
    // Returns the value DoModal gave. Resetting run_ makes TearDown skip its own wait.
    int Finish()
    {
        EXPECT_TRUE(run_->Wait());
        run_.reset();
        return ended_;
    }

    dd::Dialog dialog;
    std::unique_ptr<widgettest::GuiCall> run_;
    int ended_ = 0;
    DocumentStruct result_;
};

// Each verified node at level 0 gets a caption for its class: 319 for the envelope, 321 for the
// signers group, 323 for a signer. The countersigner at level 1 and the failed signer 2 both get a
// disabled item.
TEST_F(ElvarisTreeTest, FirmaIsOfferedOnlyForVerifiedTopLevelNodesWithItsCaption)
{
    Open(1, 10);
    struct Case {
        int item;
        // Only when the caption is non-zero is the menu text also checked.
        int caption;  // 0: disabled
    } cases[] = {{ENVELOPE, 319}, {SIGNERS, 321}, {SIGNER_1, 323}, {SIGNER_3, 323}, {COUNTERSIGNER, 0}, {SIGNER_2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        auto items = Menu(c.item);
        const dd::MenuItemSeen* firma = Command(items, FIRMA);
        ASSERT_NE(firma, nullptr);
        EXPECT_EQ(firma->enabled, c.caption != 0);
        if (c.caption) {
            EXPECT_EQ(firma->text, Str(c.caption));
        }
    }
    // The disabled item of the last node is enabled afresh for the next one, with the unmark caption.
    Mark(ENVELOPE);
    // Every Menu call opens and closes its own popup. After the envelope is marked its FIRMA
    // caption changes from 319 to 318 and the item stays enabled, while command 10107 reads 324.
    EXPECT_EQ(Command(Menu(ENVELOPE), FIRMA)->text, Str(318));
    EXPECT_TRUE(Command(Menu(ENVELOPE), FIRMA)->enabled);
    EXPECT_EQ(Command(Menu(ENVELOPE), 10107)->text, Str(324));
}

// Two signers as the library reports them when no engine checks certificates: the envelope and
// the signers fail with 20121, each signer with 20127, or one of them with a signature that does
// not match (20107).
QString UncheckedReport(const char* secondSignerOutcome)
{
    // The placeholders are filled in order: %1 the signer number, %2 its CN, %3 its index
    // attribute and %4 the STATUS text. Signer 1 gets index 0 and signer 2 gets index 1, and both
    // carry status 1.
    const QString signer = QStringLiteral(
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.%1:CN=%2\" status=\"1\" level=\"0\" index=\"%3\">"
        "<STATUS label=\"Esito\">%4</STATUS></SIGNER>");
    // The outer %1 and %2 take the two filled-in signer elements. The envelope and the signers
    // group also carry status 1 with outcome 20121.
    return QStringLiteral(
               "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"1\" level=\"0\">"
               "<STATUS label=\"Esito\">20121 Firmatario non verificato</STATUS>"
               "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :2 Firmatario non verificato\" status=\"1\" level=\"0\">"
               "<SIGNERNUM label=\"Numero firmatari\">2</SIGNERNUM>%1%2</SIGNERS></PKCS7SIGNATURE>")
        .arg(signer.arg(1).arg("Uno").arg(0).arg("20127 Verifica certificato non abilitata"),
             signer.arg(2).arg("Due").arg(1).arg(QString::fromUtf8(secondSignerOutcome)));
}

TEST_F(ElvarisTreeTest, SignaturesWhoseCertificateAloneWentUncheckedMayBeMarked)
{
    // This report has no countersigners, so the second signer comes directly after the first, at
    // item 3.
    constexpr int SIGNER_TWO = 3;
    struct Case {
        const char* secondSigner;
        int envelope, signers, signerOne, signerTwo;  // the Firma caption, 0 when disabled
    } cases[] = {
        {"20127 Verifica certificato non abilitata", 319, 321, 323, 323},
        {"20107 Firma non valida", 0, 0, 323, 0},
    };
    // In the first case both signers fail only with 20127, and all four rows are markable. In the
    // second case a 20107 on signer two disables the envelope, the group and signer two, while
    // signer one stays markable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondSigner);
        Open(1, 10, -1, UncheckedReport(c.secondSigner));
        const std::pair<int, int> rows[] = {{ENVELOPE, c.envelope}, {SIGNERS, c.signers}, {SIGNER_1, c.signerOne},
                                            {SIGNER_TWO, c.signerTwo}};
        for (const auto& [item, caption] : rows) {
            SCOPED_TRACE(item);
            const std::vector<dd::MenuItemSeen> menu = Menu(item);
            const dd::MenuItemSeen* firma = Command(menu, FIRMA);
            ASSERT_NE(firma, nullptr);
            EXPECT_EQ(firma->enabled, caption != 0);
            if (caption) {
                EXPECT_EQ(firma->text, Str(caption));
            }
        }
        // The unchecked envelope or, when that is refused, the unchecked signer goes back as chosen.
        Mark(c.envelope ? ENVELOPE : SIGNER_1);
        // The status line and the PROCEED button update after the popup command, so the test waits
        // for the button before clicking it.
        ASSERT_TRUE(dd::WaitUntil([this] { return dd::IsEnabled(dialog, PROCEED); }));
        ASSERT_TRUE(dd::Click(dialog, PROCEED));
        EXPECT_EQ(Finish(), platform::IDOK);
        // In the first case the envelope is marked, giving signMode 1 and no indexes. In the
        // second case SIGNER_1 is marked, giving signMode 0 and {0}, which is the index attribute
        // of the first signer.
        EXPECT_EQ(result_.signMode, c.envelope ? 1 : 0);
        EXPECT_EQ(result_.counterSignIndexes, c.envelope ? QList<int32_t>{} : QList<int32_t>{0});
    }
}

// Tracing the steps: with nothing marked the status is 282 and PROCEED is disabled. Marking signer
// 3 gives 280; adding signer 1 gives 279; unmarking signer 1 gives 280; unmarking signer 3 gives
// 281 with PROCEED disabled. Marking signer 1 again gives 280, then SIGNERS gives 278 and the
// envelope 277. Each mark of a new class replaces the old marks, so only the envelope goes back.
TEST_F(ElvarisTreeTest, MarksStayOfOneClassAndTheStatusFollows)
{
    Open(1, 10);
    EXPECT_EQ(dd::Text(dialog, STATUS), Str(282));
    EXPECT_FALSE(dd::IsEnabled(dialog, PROCEED));
    struct Step {
        int item;
        int status;
        bool proceed;
    } steps[] = {{SIGNER_3, 280, true}, {SIGNER_1, 279, true}, {SIGNER_1, 280, true}, {SIGNER_3, 281, false},
                 {SIGNER_1, 280, true}, {SIGNERS, 278, true},  {ENVELOPE, 277, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.item);
        Mark(s.item);
        EXPECT_EQ(dd::Text(dialog, STATUS), Str(s.status));
        EXPECT_EQ(dd::IsEnabled(dialog, PROCEED), s.proceed);
    }
    ASSERT_TRUE(dd::Click(dialog, PROCEED));
    EXPECT_EQ(Finish(), platform::IDOK);
    EXPECT_EQ(result_.signMode, 1);
    EXPECT_TRUE(result_.counterSignIndexes.isEmpty());
}

// Signer 3 is marked before signer 1, so the indexes come back as {3, 1}. That is marking order,
// not tree order. With the box checked the result carries timeStamp 1, and signMode 0 goes with
// countersigning.
TEST_F(ElvarisTreeTest, CounterSignersGoBackInMarkingOrderWithTheTimeStampChoice)
{
    Open(1, 10);
    Mark(SIGNER_3);
    Mark(SIGNER_1);
    ASSERT_TRUE(dd::SetChecked(dialog, TIME_STAMP, true));
    ASSERT_TRUE(dd::Click(dialog, PROCEED));
    EXPECT_EQ(Finish(), platform::IDOK);
    EXPECT_EQ(result_.counterSignIndexes, (QList<int32_t>{3, 1}));
    EXPECT_EQ(result_.signMode, 0);
    EXPECT_EQ(result_.timeStamp, 1);
}

// A preset timeStamp of 1 hides the box. Marking SIGNERS gives signMode 2, and the returned
// timeStamp is expected to be 0 even though 1 was preset.
TEST_F(ElvarisTreeTest, SignersGroupAsksForParallelSignatureAndPresetTimeStampStaysHidden)
{
    Open(1, 10, 1);
    EXPECT_FALSE(Visible(dialog, TIME_STAMP));
    Mark(SIGNERS);
    ASSERT_TRUE(dd::Click(dialog, PROCEED));
    EXPECT_EQ(Finish(), platform::IDOK);
    EXPECT_EQ(result_.signMode, 2);
    EXPECT_EQ(result_.timeStamp, 0);
}

TEST_F(ElvarisTreeTest, ProcediWithNothingMarkedWarnsAndStaysOpen)
{
    Open(1, 10);
    // Enabled by hand: the warning is the guard when the button is reached anyway.
    dd::OnGui([this] { platform::FindControl(dialog, PROCEED)->setEnabled(true); });
    ASSERT_TRUE(dd::Click(dialog, PROCEED));
    // Answering Yes must still leave the tree dialog open with nothing marked. It is then rejected
    // through QDialog, so DoModal ends with IDCANCEL.
    const auto box = dd::AnswerMessageBox(QMessageBox::Yes);
    EXPECT_EQ(box.caption, "Shell dei comandi");
    EXPECT_EQ(box.text, Str(276));
    EXPECT_TRUE(dd::WaitUntil([this] { return dialog && dialog->isVisible(); }));
    dd::OnGui([this] { static_cast<QDialog*>(dialog.data())->reject(); });
    EXPECT_EQ(Finish(), platform::IDCANCEL);
}

// With kind 0, PROCEED is enabled before anything is marked. The result carries reserved 1 and
// signMode 0 even though SIGNERS was marked.
TEST_F(ElvarisTreeTest, UnsignedDocumentReturnsNotSignedWhateverIsMarked)
{
    Open(0, 10);
    EXPECT_TRUE(dd::IsEnabled(dialog, PROCEED));
    Mark(SIGNERS);
    ASSERT_TRUE(dd::Click(dialog, PROCEED));
    EXPECT_EQ(Finish(), platform::IDOK);
    EXPECT_EQ(result_.reserved, 1);
    EXPECT_EQ(result_.signMode, 0);
}

// With operation 80 the status is 283, and only CLOSE is visible among the four buttons. FIRMA
// stays disabled even on the verified envelope, and CLOSE ends the dialog with IDCANCEL.
TEST_F(ElvarisTreeTest, ViewOnlyShowsCloseAloneAndNeverOffersFirma)
{
    Open(1, 80);
    EXPECT_EQ(dd::Text(dialog, STATUS), Str(283));
    for (int id : {PROCEED, VIEW_DOCUMENT, TIME_STAMP}) EXPECT_FALSE(Visible(dialog, id)) << id;
    EXPECT_TRUE(Visible(dialog, CLOSE));
    EXPECT_FALSE(Command(Menu(ENVELOPE), FIRMA)->enabled);
    ASSERT_TRUE(dd::Click(dialog, CLOSE));
    EXPECT_EQ(Finish(), platform::IDCANCEL);
}

TEST_F(ElvarisTreeTest, ViewDocumentWithoutContentFilesSaysSo)
{
    // The Report document lists no content files. Clicking VIEW_DOCUMENT shows the message and
    // leaves the tree open, so TearDown closes the dialog and waits for run_.
    Open(1, 10);
    ASSERT_TRUE(dd::Click(dialog, VIEW_DOCUMENT));
    const auto box = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_EQ(box.caption, "Visualizzatore");
    EXPECT_EQ(box.text, Str(274));
}

// Unlike the tree fixture, Run blocks until the preview ends. All driving therefore happens inside
// the act callback, which runs once the dialog named dialog10171 has appeared.
class ElvarisPreviewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(widgettest::StartWidgets()); }
    void TearDown() override { dd::CloseAllDialogs(); }

    // Opens the preview of a small text file; the driver then acts on the dialog.
    int Run(int kind, int operation, int timeStamp, int signMode, const std::function<void(dd::Dialog)>& act)
    {
        // The temporary folder lives until Run returns, so the text file exists for the whole
        // modal run and is removed afterwards.
        QTemporaryDir folder;
        DocumentStruct document;
        document.path = widgettest::WriteFile(folder.path(), "documento.txt", "testo");
        document.kind = kind;
        document.operation = operation;
        document.timeStamp = uint8_t(timeStamp);
        document.signMode = int16_t(signMode);
        int ended = 0;
        widgettest::GuiCall run([&] {
            viewers::ElvarisPreview preview;
            preview.SetDocument(document);
            ended = preview.DoModal();
            preview.GetDocument(result);
        });
        dd::Dialog dialog = dd::WaitForDialog("dialog10171");
        EXPECT_TRUE(dialog);
        if (dialog) act(dialog);
        EXPECT_TRUE(run.Wait());
        return ended;
    }
    DocumentStruct result;
};

// Operation 10 shows 10177, 10016 and the box 10176. Operation 40 with a preset timeStamp of 1
// keeps 10177 and 10016 but hides the box. Operation 80 shows only 10175.
TEST_F(ElvarisPreviewTest, ButtonsFollowTheOperationAndThePresetTimeStamp)
{
    struct Case {
        int operation, timeStamp;
        bool proceed, box, close;
    } cases[] = {{10, -1, true, true, false}, {40, 1, true, false, false}, {80, -1, false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const int ended = Run(0, c.operation, c.timeStamp, 0, [&](dd::Dialog d) {
            EXPECT_EQ(Visible(d, 10177), c.proceed);
            EXPECT_EQ(Visible(d, 10016), c.proceed);
            EXPECT_EQ(Visible(d, 10176), c.box);
            EXPECT_EQ(Visible(d, 10175), c.close);
            // Leaving by 10175 or 10016 must end with IDCANCEL. The result then carries operation
            // -1 and an empty path.
            dd::Click(d, c.close ? 10175 : 10016);
        });
        EXPECT_EQ(ended, platform::IDCANCEL);
        EXPECT_EQ(result.operation, -1);
        EXPECT_TRUE(result.path.isEmpty());
    }
}

// A document the preview cannot show: the viewers' own question offers the desktop's program,
// and the page names the person's document, not the private copy that is shown.
TEST_F(ElvarisPreviewTest, ADocumentThatCannotBeShownIsOfferedWithTheViewersQuestion)
{
    QTemporaryDir folder;
    DocumentStruct document;
    document.path = widgettest::WriteFile(folder.path(), "kdltmpQ1w2e3.odt", QByteArray("PK\x03\x04 non un archivio"));
    // shownName is the name the page must use, while path is the copy the preview actually loads.
    document.shownName = "contratto.odt";
    document.kind = 0;
    document.operation = 80;
    widgettest::GuiCall run([&] {
        viewers::ElvarisPreview preview;
        preview.SetDocument(document);
        preview.DoModal();
    });
    // The question comes before the preview dialog appears. Answering No keeps the document inside
    // the preview, which then shows its page.
    const auto offer = dd::AnswerMessageBox(QMessageBox::No);
    EXPECT_TRUE(offer.found);
    EXPECT_EQ(offer.text, viewers::OPEN_EXTERNALLY_QUESTION);
    dd::Dialog dialog = dd::WaitForDialog("dialog10171");
    ASSERT_TRUE(dialog);
    QString page;
    dd::OnGui([&] {
        if (auto* text = dialog->findChild<QTextBrowser*>()) page = text->toPlainText();
    });
    EXPECT_EQ(page.toStdString(), "Il documento contratto.odt non può essere mostrato qui.");
    dd::Click(dialog, 10175);
    EXPECT_TRUE(run.Wait());
}

// Kinds 0 and 4 never ask and return reserved 1 with signMode 0. Kind 1 with signMode 0 asks 272,
// where Yes gives 1 and No gives 2. Kind 1 with a preset signMode of 2 does not ask and keeps 2.
// The box is checked in every case, so timeStamp is always 1.
TEST_F(ElvarisPreviewTest, ProcediAsksTheQuestionOnlyForSignedKindsWithoutAnAnswer)
{
    struct Case {
        int kind, signMode;
        bool asks;
        QMessageBox::StandardButton answer;
        int wantSignMode, wantNotSigned;
    } cases[] = {{0, 0, false, QMessageBox::NoButton, 0, 1},
                 {4, 0, false, QMessageBox::NoButton, 0, 1},
                 {1, 0, true, QMessageBox::Yes, 1, 0},
                 {1, 0, true, QMessageBox::No, 2, 0},
                 {1, 2, false, QMessageBox::NoButton, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 10 + c.signMode);
        const int ended = Run(c.kind, 10, -1, c.signMode, [&](dd::Dialog d) {
            dd::SetChecked(d, 10176, true);
            dd::Click(d, 10177);
            if (c.asks) {
                EXPECT_EQ(dd::AnswerMessageBox(c.answer).text, Str(272));
            }
        });
        EXPECT_EQ(ended, platform::IDOK);
        EXPECT_EQ(result.signMode, c.wantSignMode);
        EXPECT_EQ(result.reserved, c.wantNotSigned);
        EXPECT_EQ(result.timeStamp, 1);
    }
}

// Five rows are added in the order A, Certificato, C, Indice, Livello and shown last first. One
// policy drops only Certificato, giving Livello, Indice, C, A. The other also drops Indice and
// Livello, giving C, A, and builds its title differently.
TEST_F(ElvarisPreviewTest, DetailsListRowsLastFirstWithoutEachViewersSkippedRows)
{
    clientkit::StrutturaDati rows;
    const char* names[] = {"A", "Certificato", "C", "Indice", "Livello"};
    for (const char* name : names) {
        // Each name and value is written at index count before count is incremented, so row i
        // holds the i-th name.
        rows.names[size_t(rows.count)] = QString::fromUtf8(name);
        rows.values[size_t(rows.count)] = QStringLiteral("v") + QString::fromUtf8(name);
        ++rows.count;
    }
    struct Case {
        viewers::Viewer viewer;
        const char* title;
        std::vector<std::string> shown;
    } cases[] = {{viewers::Viewer::Vedrix, "Dettagli per Firmatario", {"Livello\tvLivello", "Indice\tvIndice", "C\tvC", "A\tvA"}},
                 {viewers::Viewer::Elvaris, "Firmatario's Details", {"C\tvC", "A\tvA"}}};
    for (const Case& c : cases) {
        QPointer<QDialog> window;
        dd::OnGui([&] {
            // The dialog has no parent, so nothing else owns it. The QPointer is deleted
            // explicitly on the GUI thread at the end of each case.
            window = clientkit::OpenDetailsDialog(QStringLiteral("Firmatario"), rows, nullptr, viewers::DetailsPolicyOf(c.viewer));
            window->show();
        });
        dd::Dialog dialog = window.data();
        EXPECT_EQ(dd::Title(dialog), c.title);
        EXPECT_EQ(dd::ListItems(dialog, 10062), c.shown);
        dd::OnGui([&] { delete window.data(); });
    }
}

// The files a, b, c are listed as c, b, a. Clicking 10148 with nothing selected brings message 208
// and keeps the list open. Row 1 of the reversed list is b, so choosing it returns IDOK with b.
TEST_F(ElvarisPreviewTest, FileListShowsTheLastFileFirstAndAsksForAChoice)
{
    QString chosen;
    int ended = 0;
    widgettest::GuiCall run([&] {
        clientkit::CElencoFiles list({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, nullptr);
        ended = list.DoModal();
        chosen = list.GetChosen();
    });
    dd::Dialog dialog = dd::WaitForDialog("dialog10146");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dd::ListItems(dialog, 10149), (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_TRUE(dd::Click(dialog, 10148));
    const auto box = dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_EQ(box.text, Str(208));
    EXPECT_EQ(box.caption, "Visualizzatore");
    ASSERT_TRUE(dd::SelectTreeItem(dialog, 10149, 1));
    ASSERT_TRUE(dd::Click(dialog, 10148));
    EXPECT_TRUE(run.Wait());
    EXPECT_EQ(ended, platform::IDOK);
    EXPECT_EQ(chosen, QStringLiteral("b"));
}

// The frame reads batch through the run.documents pointer and writes signedContent back into it.
// frame is atomic because it is set and cleared on the GUI thread but read by the test thread.
class VedrixFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(widgettest::StartWidgets());
        // The client temp folder must exist before the tests that build file names with
        // MakeClientTempName.
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
    }
    void TearDown() override { dd::CloseAllDialogs(); }

    // shown: wait until the first document is shown (else only for the frame).
    void Start(int documents, bool shown = true)
    {
        for (int i = 0; i < documents; ++i)
            batch.append({QStringLiteral("<doc>%1</doc>").arg(i).toUtf8(), {}, QStringLiteral("Documento %1").arg(i),
                          QString::number(i), -1});
        run.documents = &batch;
        if (!run.fileKind)
            run.fileKind = [](const QString&, int& kind) {
                kind = 0;
                return 0;
            };
        if (!run.sign)
            run.sign = [this](viewers::BatchDocument& d) {
                signedDocuments << d.index;
                if (d.index == failOn) return 77;
                d.signedContent = "firmato:" + d.content;
                return 0;
            };
        // The frame is a local on the GUI thread's stack. The frame pointer is exposed only while
        // RunInteractive runs and is cleared as soon as it returns.
        call = std::make_unique<widgettest::GuiCall>([this] {
            viewers::VedrixBatchFrame window(run);
            frame = &window;
            ended = window.RunInteractive();
            frame = nullptr;
        });
        ASSERT_TRUE(dd::WaitUntil([this] { return frame.load() && frame.load()->isVisible(); }));
        window = frame.load();
        // Passing shown as false lets a test answer a message box that comes up before the first
        // row is shown.
        if (shown) {
            ASSERT_TRUE(dd::WaitUntil([this] { return ShownRow() == 0; }));
        }
    }
    int Finish()
    {
        EXPECT_TRUE(call->Wait());
        return ended;
    }
    // The row shown once the frame's handler has ended; -1 before.
    int ShownRow()
    {
        int row = -1;
        dd::OnGui([&] {
            if (!frame.load()->Busy()) row = frame.load()->List()->indexOfTopLevelItem(frame.load()->List()->currentItem());
        });
        return row;
    }
    // Each click accepts the shown row. The test waits for the next row before clicking again, and
    // after the last click waits until control 10167 exists.
    void AcceptAll(int documents)
    {
        for (int i = 0; i < documents; ++i) {
            ASSERT_TRUE(dd::Click(window, 10156));
            if (i + 1 < documents) {
                ASSERT_TRUE(dd::WaitUntil([&] { return ShownRow() == i + 1; }));
            }
        }
        ASSERT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10167); }));
    }

    QList<viewers::BatchDocument> batch;
    viewers::BatchRun run;
    QStringList signedDocuments;
    QString failOn;
    std::atomic<viewers::VedrixBatchFrame*> frame{nullptr};
    std::unique_ptr<widgettest::GuiCall> call;
    dd::Dialog window;
    int ended = 0;
};

// Five documents: accepting 0 moves to row 1, and excluding 1 moves to row 2. Row 4 is then
// selected and accepted, which returns the view to the first pending row, 2. Accepting 2 moves to
// row 3. The summary therefore counts 3 to sign and 2 discarded, namely the excluded row 1 and the
// still pending row 3.
TEST_F(VedrixFrameTest, ReviewAcceptsExcludesWrapsAroundAndSignsOnlyTheAccepted)
{
    Start(5);
    bool onTop = false;
    dd::OnGui([&] { onTop = frame.load()->windowFlags().testFlag(Qt::WindowStaysOnTopHint); });
    EXPECT_TRUE(onTop);
    EXPECT_EQ(dd::Title(window), "Visualizzatore per la firma massiva");
    dd::OnGui([&] {
        const QTreeWidget* list = frame.load()->findChild<QTreeWidget*>();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->headerItem()->text(0), "Stato");
        EXPECT_EQ(list->headerItem()->text(1), "Nome File");
    });
    EXPECT_EQ(ShownRow(), 0);
    // The document pane fills the frame's right side from its first showing.
    dd::OnGui([&] {
        // The checks place 10156 at 100 pixels above the form's bottom and 10160's bottom edge at
        // 150 above it.
        QWidget* form = platform::FindControl(window, 10156)->parentWidget();
        EXPECT_GT(form->height(), 500);
        EXPECT_EQ(platform::FindControl(window, 10156)->y(), form->height() - 100);
        EXPECT_EQ(platform::FindControl(window, 10160)->geometry().bottom() + 1, form->height() - 150);
    });
    EXPECT_FALSE(dd::IsEnabled(window, 10170));  // a plain document has no signatures
    ASSERT_TRUE(dd::Click(window, 10156));        // accept 0
    EXPECT_TRUE(dd::WaitUntil([&] { return ShownRow() == 1; }));
    ASSERT_TRUE(dd::Click(window, 10157));        // exclude 1
    EXPECT_TRUE(dd::WaitUntil([&] { return ShownRow() == 2; }));
    dd::OnGui([&] { frame.load()->SelectRow(4); });
    ASSERT_TRUE(dd::Click(window, 10156));        // accept 4: back to the first pending, row 2
    EXPECT_TRUE(dd::WaitUntil([&] { return ShownRow() == 2; }));
    ASSERT_TRUE(dd::Click(window, 10156));        // accept 2; row 3 stays pending
    EXPECT_TRUE(dd::WaitUntil([&] { return ShownRow() == 3; }));
    ASSERT_TRUE(dd::Click(window, 10155));
    EXPECT_TRUE(dd::WaitUntil([&] { return dd::Exists(window, 10166); }));
    EXPECT_NE(dd::Text(window, 10166).find("documenti totali: 5\ndocumenti da firmare: 3\ndocumenti scartati: 2"),
              std::string::npos);
    EXPECT_NE(dd::Text(window, 10166).find("art. 35 comma 2 e 3 del D.Leg. 82/2005"), std::string::npos);
    ASSERT_TRUE(dd::Click(window, 10167));
    EXPECT_EQ(Finish(), viewers::FRAME_SIGNED);
    // Signing goes in row order, 0, 2, 4, even though row 4 was accepted before row 2.
    EXPECT_EQ(signedDocuments, (QStringList{"0", "2", "4"}));
    EXPECT_TRUE(batch[1].signedContent.isEmpty());
    EXPECT_TRUE(batch[3].signedContent.isEmpty());
}

// Excluding both documents brings the same message on the second exclusion and on 10155, while the
// state stays FRAME_RUNNING. Only closing the window ends the run, with FRAME_CLOSED.
TEST_F(VedrixFrameTest, NothingAcceptedKeepsTheReviewGoing)
{
    Start(2);
    ASSERT_TRUE(dd::Click(window, 10157));
    EXPECT_TRUE(dd::WaitUntil([&] { return ShownRow() == 1; }));
    ASSERT_TRUE(dd::Click(window, 10157));
    EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Ok).text, "Non ci sono elementi da firmare");
    ASSERT_TRUE(dd::Click(window, 10155));
    EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Ok).text, "Non ci sono elementi da firmare");
    dd::OnGui([&] { EXPECT_EQ(frame.load()->GetState(), viewers::FRAME_RUNNING); });
    dd::OnGui([&] { frame.load()->close(); });
    EXPECT_EQ(Finish(), viewers::FRAME_CLOSED);
    EXPECT_TRUE(signedDocuments.isEmpty());
}

// With failOn set to 1, signing stops at document 1, so document 2 is never passed to the
// callback. Document 0's signed content is not kept either.
TEST_F(VedrixFrameTest, AFailedSignatureEndsAtThirtyAndAbandonEndsAtForty)
{
    failOn = QStringLiteral("1");
    Start(3);
    AcceptAll(3);
    ASSERT_TRUE(dd::Click(window, 10167));
    dd::AnswerMessageBox(QMessageBox::Ok);
    EXPECT_EQ(Finish(), viewers::FRAME_FAILED);
    EXPECT_EQ(signedDocuments, (QStringList{"0", "1"}));
    EXPECT_TRUE(batch[0].signedContent.isEmpty());  // nothing handed out after a failure

    // The callbacks installed by the first Start remain set. In the second run 10158 ends the
    // frame with FRAME_CLOSED before anything is signed.
    batch.clear();
    signedDocuments.clear();
    Start(2);
    ASSERT_TRUE(dd::Click(window, 10158));
    EXPECT_EQ(Finish(), viewers::FRAME_CLOSED);
    EXPECT_TRUE(signedDocuments.isEmpty());
}

// The callback writes signedContent for documents 0 and 1, yet every document is expected to come
// back empty. The sign calls also end at document 1.
TEST_F(VedrixFrameTest, AWindowClosedWhileSigningHandsNothingOut)
{
    run.sign = [this](viewers::BatchDocument& d) {
        signedDocuments << d.index;
        // The close arrives while the service signs; the signature comes back after it.
        if (d.index == "1") frame.load()->close();
        d.signedContent = "firmato:" + d.content;
        return 0;
    };
    Start(3);
    AcceptAll(3);
    ASSERT_TRUE(dd::Click(window, 10167));
    EXPECT_EQ(Finish(), viewers::FRAME_CLOSED);
    EXPECT_EQ(signedDocuments, (QStringList{"0", "1"}));
    for (const viewers::BatchDocument& d : batch) EXPECT_TRUE(d.signedContent.isEmpty()) << d.index.toStdString();
}

// Four cases: fileKind returning 77, and kind 2, both give the unknown-type message. Kind 1 with
// openSigned returning 20 after producing a file, and kind 1 returning 0 with no files, both give
// the not-opened message. In every case the row is still shown and the state stays FRAME_RUNNING.
TEST_F(VedrixFrameTest, DocumentsThatCannotBeShownSaySoAndTheReviewGoesOn)
{
    const QString unknown = QStringLiteral("Tipo di file non riconosciuto");
    const QString notOpened = QStringLiteral("Non è possibile visualizzare il contenuto della busta di firma selezionata");
    struct Case {
        int typed, kind, opened;
        bool produces;
        QString message;
    } cases[] = {{77, 0, 0, false, unknown}, {0, 2, 0, false, unknown}, {0, 1, 20, true, notOpened},
                 {0, 1, 0, false, notOpened}};
    for (const Case& c : cases) {
        // The trace value is the kind times 100 plus the fileKind result, so the cases read 77,
        // 200, 100 and 100.
        SCOPED_TRACE(c.kind * 100 + c.typed);
        batch.clear();
        QString written, produced;
        // The path the frame writes the document to is kept so that the test can check it and its
        // .p7m and .xml siblings are removed afterwards.
        run.fileKind = [&](const QString& path, int& kind) {
            written = path;
            kind = c.kind;
            return c.typed;
        };
        run.openSigned = [&](const QString&, QStringList& files, QString&, QString&) {
            // The produced file is real and listed in files, so its removal after the failure can
            // be checked.
            if (c.produces && clientkit::MakeClientTempName(QStringLiteral(".xml"), produced)) {
                widgettest::WriteFile(QFileInfo(produced).path(), qPrintable(QFileInfo(produced).fileName()), "x");
                files << produced;
            }
            return c.opened;
        };
        Start(1, false);
        // The message comes before the first row is shown, which is why Start was called with
        // shown set to false.
        EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Ok).text, c.message.toStdString());
        EXPECT_TRUE(dd::WaitUntil([&] { return ShownRow() == 0; }));
        dd::OnGui([&] { EXPECT_EQ(frame.load()->GetState(), viewers::FRAME_RUNNING); });
        // Nothing of the document is left behind.
        for (const QString& path : {written, written + ".p7m", written + ".xml", produced})
            if (!path.isEmpty()) {
                EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
            }
        dd::OnGui([&] { frame.load()->close(); });
        EXPECT_EQ(Finish(), viewers::FRAME_CLOSED);
    }
}

// The report has an envelope, a signers group and two signers, giving the 4 tree items. The
// envelope offers only 10142. The signer with a Certificato row enables 10141 and 10144. The
// signer with only an error code enables 10141 alone.
TEST_F(VedrixFrameTest, SignatureTreeMenuFollowsTheNodeAndChiudiVistaLetsTheDocumentGo)
{
    const QString report = QStringLiteral(
        "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"Busta\" status=\"0\">"
        "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari\" status=\"0\">"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\">"
        "<SIGNERCERTIFICATE label=\"Certificato\">QUJD</SIGNERCERTIFICATE></SIGNER>"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.2:CN=Due\" status=\"0\">"
        "<STATUS label=\"Codice errore\">0</STATUS></SIGNER>"
        "</SIGNERS></PKCS7SIGNATURE>");
    QString produced;
    run.fileKind = [](const QString&, int& kind) {
        kind = 1;
        return 0;
    };
    // openSigned creates an XML file through MakeClientTempName and returns the report as xml. It
    // returns -1 when no name can be made.
    run.openSigned = [&](const QString&, QStringList& files, QString& xml, QString&) {
        if (!clientkit::MakeClientTempName(QStringLiteral(".xml"), produced)) return -1;
        widgettest::WriteFile(QFileInfo(produced).path(), qPrintable(QFileInfo(produced).fileName()), "<doc/>");
        files << produced;
        xml = report;
        return 0;
    };
    Start(1);
    ASSERT_TRUE(dd::Click(window, 10170));
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::TreeItems(window, 10114).size() == 4; }));
    EXPECT_EQ(dd::TreeItems(window, 10114)[2].text, "Firmatario n.1:CN=Uno");  // Vedrix keeps the label
    struct Case {
        int item;
        bool details, certificate, expand;
    } cases[] = {{0, false, false, true}, {2, true, true, false}, {3, true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        ASSERT_TRUE(dd::RightClickTreeItem(window, 10114, c.item));
        const auto items = dd::PopupMenuItems();
        dd::ClosePopupMenu();
        std::map<int, bool> enabled;
        for (const auto& item : items) enabled[item.command] = item.enabled;
        EXPECT_EQ(enabled[10141], c.details);
        EXPECT_EQ(enabled[10144], c.certificate);
        EXPECT_EQ(enabled[10142], c.expand);
        ASSERT_TRUE(dd::WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    }
    ASSERT_TRUE(dd::RightClickTreeItem(window, 10114, 3));
    ASSERT_TRUE(dd::ChoosePopupCommand(10141));
    const dd::Dialog details = dd::WaitForDialog("Dettagli per Firmatario n.2");
    ASSERT_TRUE(details);
    // The Codice errore value 0 is listed as Ok in the details dialog.
    EXPECT_EQ(dd::ListItems(details, 10062), (std::vector<std::string>{"Codice errore\tOk"}));

    ASSERT_TRUE(dd::RightClickTreeItem(window, 10114, 0));
    // Command 10143 on the envelope empties the tree, closes the open details dialog, hides
    // control 3333 and removes produced plus .xml.
    ASSERT_TRUE(dd::ChoosePopupCommand(10143));
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::TreeItems(window, 10114).empty(); }));
    EXPECT_TRUE(dd::WaitForClosed(details));
    bool closeShown = true;
    dd::OnGui([&] { closeShown = platform::FindControl(window, 3333)->isVisible(); });
    EXPECT_FALSE(closeShown);
    EXPECT_FALSE(QFile::exists(produced + ".xml"));
    dd::OnGui([&] { frame.load()->close(); });
    EXPECT_EQ(Finish(), viewers::FRAME_CLOSED);
}

// Each image index is paired with its expected class: 4 and 6 map to Signers, 18 and 20 to
// Envelope, 7 and 9 to Signer. Their neighbours 5, 19 and 8, and also 0, map to None.
TEST(MarkClass, OnlyVerifiedNodesOfTheThreeClassesMayBeMarked)
{
    using viewers::MarkClass;
    const std::pair<int, MarkClass> cases[] = {
        {4, MarkClass::Signers}, {6, MarkClass::Signers}, {5, MarkClass::None},    {18, MarkClass::Envelope},
        {20, MarkClass::Envelope}, {19, MarkClass::None}, {7, MarkClass::Signer}, {9, MarkClass::Signer},
        {8, MarkClass::None},      {0, MarkClass::None}};
    for (const auto& [image, expected] : cases) EXPECT_EQ(viewers::MarkClassOfImage(image), expected) << image;
}

}  // namespace
