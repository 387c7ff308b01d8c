// The signature tree, its context menu and marks, the details dialog and the result dialog,
// driven as the user drives them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/MyTreeView.h"
#include "clientkit/widgets/TreeXMLContent.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "platform/CertificateView.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"

namespace dd = dialogdriver;
using clientkit::CMyTreeView;
using clientkit::TreeWidgetReport;

namespace {

// The id the driver uses to find the tree inside the host.
constexpr int TREE_ID = 0xE910;

struct Node {
    std::string text;
    int image;
    bool operator==(const Node&) const = default;
};

// gtest finds this by argument-dependent lookup and prints failing Node vectors as {text, image}.
void PrintTo(const Node& node, std::ostream* out)
{
    *out << "{" << node.text << ", " << node.image << "}";
}

class SignatureTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(widgettest::StartWidgets()); }

    void SetUp() override
    {
        // host_ owns the view through the layout, so deleting it in TearDown deletes both.
        dd::OnGui([this] {
            host_ = new QWidget;
            host_->setObjectName(QStringLiteral("TreeHost"));
            host_->resize(500, 400);
            auto* layout = new QVBoxLayout(host_);
            view_ = new CMyTreeView(host_);
            platform::SetControlId(view_, TREE_ID);
            layout->addWidget(view_);
            host_->show();
        });
        host = host_;
    }
    void TearDown() override
    {
        // The dialog and any pop-up are closed before the host they belong to is deleted.
        dd::CloseAllDialogs();
        dd::ClosePopupMenu();
        dd::OnGui([this] { delete host_; });
    }

    void Show(const QString& report)
    {
        dd::OnGui([&] {
            clientkit::DocumentStruct document;
            document.path = QStringLiteral("/tmp/documento.pdf.p7m");
            // The document is set before the report loads, because marks are stored on it (see
            // Marks). expandAll gives every node a row that a right-click can reach by its index.
            view_->SetDocument(document, 80);
            view_->LoadXml(report);
            view_->expandAll();
        });
    }
    std::vector<Node> Nodes()
    {
        std::vector<Node> nodes;
        dd::OnGui([&] {
            // Depth-first order, the order the image lists in the tests follow.
            for (QTreeWidgetItemIterator it(view_); *it; ++it)
                nodes.push_back({(*it)->text(0).toStdString(), TreeWidgetReport::Image(*it)});
        });
        return nodes;
    }
    // Right-clicks item n and answers its menu with command (0: only reads the menu).
    std::vector<dd::MenuItemSeen> Menu(int item, int command = 0, dd::MenuInput input = dd::MenuInput::Mouse)
    {
        // The items are read before any choice. The wait for no active pop-up lets the next Menu
        // start clean.
        EXPECT_TRUE(dd::RightClickTreeItem(host, TREE_ID, item));
        auto items = dd::PopupMenuItems();
        if (command) {
            EXPECT_TRUE(dd::ChoosePopupCommand(command, input));
        }
        else dd::ClosePopupMenu();
        EXPECT_TRUE(dd::WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        return items;
    }
    // Choosing the mark command again on a marked node removes the mark.
    void Mark(int item) { Menu(item, clientkit::ID_SIGN_MARK); }
    std::pair<int, QList<int32_t>> Marks()
    {
        std::pair<int, QList<int32_t>> marks;
        // signMode and the countersign indexes, both read from the view's document.
        dd::OnGui([&] { marks = {view_->GetDocument()->signMode, view_->GetDocument()->counterSignIndexes}; });
        return marks;
    }

    QWidget* host_ = nullptr;
    CMyTreeView* view_ = nullptr;
    dd::Dialog host;
};

// The returned pointer points into items, so it is valid only while that vector lives; null when
// the command is absent.
const dd::MenuItemSeen* Command(const std::vector<dd::MenuItemSeen>& items, int command)
{
    for (const auto& item : items)
        if (item.command == command) return &item;
    return nullptr;
}

TEST_F(SignatureTreeTest, LibraryReportGivesOneItemPerNodeWithItsImage)
{
    Show(widgettest::SourceFile("library/signature/tests/golden/countersigners.xml"));
    const std::vector<Node> nodes = Nodes();
    // Only the first eight nodes are compared; the report may have more.
    ASSERT_GE(nodes.size(), 8u);
    const std::vector<Node> expected = {
        {"CAdES  : dimensione 1234", 18},
        {"Dati ", 21},  // the content element itself is only a holder
        {"Firmatari :1 ", 4},
        {"Firmatario 1:CN=Nicolò Rossi, O=Lumadex Test, C=IT", 7},
        {"Certificato firmatario valido dal 01/01/2024 00:00:00  GMT  al 01/01/2034 00:00:00  GMT ", 0},
        {"Controfirmatari :2 Almeno un controfirmatario non verificato", 28},
        {"Controfirmatario 1:CN=Anna Bianchi, O=Lumadex Test, C=IT", 23},
        {"Certificato firmatario valido dal 01/01/2024 00:00:00  GMT  al 01/01/2034 00:00:00  GMT ", 0},
    };
    EXPECT_EQ(std::vector<Node>(nodes.begin(), nodes.begin() + 8), expected);
}

// A report node as the library writes it: its outcome row holds its own code (none for a group of
// signers, which tells its outcome in its label only).
QString ReportNode(const char* element, const char* icon, int status, long code, const QString& inner = {})
{
    // A negative code drops the STATUS row. For example, Signer(1, 20127) gives <SIGNER
    // icon="IDISIGNER" label="SIGNER" status="1" level="0"><STATUS label="Esito">20127
    // esito</STATUS></SIGNER>.
    const QString row = code < 0 ? QString() : QStringLiteral("<STATUS label=\"Esito\">%1 esito</STATUS>").arg(code);
    return QStringLiteral("<%1 icon=\"%2\" label=\"%1\" status=\"%3\" level=\"0\">%4%5</%1>")
        .arg(QString::fromLatin1(element), QString::fromLatin1(icon))
        .arg(status)
        .arg(row, inner);
}
QString Envelope(int status, long code, const QString& inner)
{
    return ReportNode("PKCS7SIGNATURE", "IDIP7SIGN", status, code, inner);
}
QString Signers(int status, const QString& inner)
{
    return ReportNode("SIGNERS", "IDISIGNERS", status, -1, inner);
}
QString Signer(int status, long code, const QString& inner = {})
{
    return ReportNode("SIGNER", "IDISIGNER", status, code, inner);
}
QString Certificate(int status, long code)
{
    return ReportNode("SIGNERCERT", "IDICERT", status, code);
}
// A countersigners group with status 1 holding one countersigner with the given code.
QString CounterSigners(long code)
{
    return ReportNode("COUNTERSIGNERS", "IDICOUNTERSIGNERS", 1, -1,
                      ReportNode("COUNTERSIGNER", "IDICOUNTERSIGNER", 1, code));
}

// No shipped engine checks a certificate: a sound signature fails with 20127 on its signer and
// its certificate, 20121 or 20127 on its envelope. Such nodes take the warning image of their
// kind; a signature that failed for anything else keeps the error image, and so does every node
// that sums it up.
TEST_F(SignatureTreeTest, NodesWhoseCertificateAloneWentUncheckedShowTheWarningImage)
{
    constexpr long UNCHECKED = 20127, SOME_SIGNER = 20121, INTEGRITY = 20115, SOME_COUNTERSIGNER = 20126;
    const QString timeStamp =
        ReportNode("TSTTOKEN", "IDITSTAMP", 1, UNCHECKED, ReportNode("TIMESTAMPCERT", "IDICERT", 1, UNCHECKED));
    // An outcome whose text does not start with a number.
    const QString notANumber = QStringLiteral("<STATUS label=\"Esito\">guasto</STATUS>");
    // Checked against the triples below, the first case gives envelope 20, signers 6, signer 9 and
    // certificate 2: each the warned image of its kind.
    const struct {
        const char* what;
        QString report;
        std::vector<int> images;  // depth first
    } cases[] = {
        {"one signer, its certificate unchecked",
         Envelope(1, UNCHECKED, Signers(1, Signer(1, UNCHECKED, Certificate(1, UNCHECKED)))), {20, 6, 9, 2}},
        {"content altered", Envelope(1, INTEGRITY, Signers(1, Signer(1, INTEGRITY, Certificate(1, UNCHECKED)))),
         {19, 5, 8, 2}},
        {"two signers unchecked", Envelope(1, SOME_SIGNER, Signers(1, Signer(1, UNCHECKED) + Signer(1, UNCHECKED))),
         {20, 6, 9, 9}},
        {"one of two altered", Envelope(1, SOME_SIGNER, Signers(1, Signer(1, UNCHECKED) + Signer(1, INTEGRITY))),
         {19, 5, 9, 8}},
        {"time stamp and its authority unchecked", Envelope(1, UNCHECKED, Signers(1, Signer(1, UNCHECKED, timeStamp))),
         {20, 6, 9, 16, 2}},
        {"countersigner unchecked", Envelope(1, UNCHECKED, Signers(1, Signer(1, UNCHECKED, CounterSigners(UNCHECKED)))),
         {20, 6, 9, 29, 25}},
        {"countersignature altered",
         Envelope(1, SOME_COUNTERSIGNER, Signers(1, Signer(1, SOME_COUNTERSIGNER, CounterSigners(INTEGRITY)))),
         {19, 5, 8, 28, 24}},
        {"unknown code", Envelope(1, 99999, Signers(1, Signer(1, 99999))), {19, 5, 8}},
        {"an outcome that is not a code", Signer(1, -1, notANumber), {8}},
        {"a sum without a failed signer", Envelope(1, SOME_SIGNER, Signers(0, Signer(0, 0))), {19, 4, 7}},
        {"a group that failed without signers", Signers(1, {}), {5}},
        {"verified and warned stay", Envelope(2, 22026, Signers(0, Signer(0, 0))), {20, 4, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Show loads each case over the last, so the images come from this report alone.
        Show(c.report);
        std::vector<int> images;
        for (const Node& node : Nodes()) images.push_back(node.image);
        EXPECT_EQ(images, c.images);
    }
}

// Each node kind's three images: verified, failed and warned, each with its own sign.
TEST_F(SignatureTreeTest, EveryNodeKindHasAWarningImageBesideItsErrorImage)
{
    enum class Sign { Green, Red, Amber, Other };
    // The sign in the image's lower right corner, by its prevailing colour.
    auto signOf = [](const QImage& image) {
        // Only the 14×14 lower-right square of a 32×32 image is sampled. Pale or dark pixels are
        // skipped, and hues are counted by band: for example, 31 red pixels beating amber and
        // green give Red.
        int green = 0, red = 0, amber = 0;
        for (int y = 18; y < 32; ++y)
            for (int x = 18; x < 32; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.hsvSaturation() < 128 || c.value() < 110) continue;
                const int hue = c.hsvHue();
                red += hue < 12 || hue >= 340;
                amber += hue >= 28 && hue <= 50;
                green += hue >= 100 && hue <= 150;
            }
        if (red > 30 && red > amber && red > green) return Sign::Red;
        if (amber > 30 && amber > green) return Sign::Amber;
        return green > 30 ? Sign::Green : Sign::Other;
    };
    // verified, failed, warned: certificate, signers, signer, chain, accredited certificate, time
    // stamp, envelope, countersigner, countersigners, XML document, style sheet, style sheets.
    const int triples[][3] = {{0, 1, 2},    {4, 5, 6},    {7, 8, 9},    {10, 17, 30}, {11, 12, 13}, {14, 15, 16},
                              {18, 19, 20}, {23, 24, 25}, {27, 28, 29}, {31, 32, 33}, {34, 35, 36}, {39, 37, 38}};
    // Each triple is verified, failed, warned. The chain's warned image is 30, not next to its
    // other two.
    dd::OnGui([&] {
        for (const auto& triple : triples) {
            auto image = [&](int i) {
                // NodeIconIds turns an image number into a resource id. The icon is drawn at 32×32
                // to match signOf's coordinates.
                return platform::ResourceIcon(clientkit::NodeIconIds()[size_t(triple[i])]).pixmap(32, 32).toImage();
            };
            // The envelope's verified image is the bare envelope.
            if (triple[0] != 18) {
                EXPECT_EQ(signOf(image(0)), Sign::Green) << triple[0];
            }
            EXPECT_EQ(signOf(image(1)), Sign::Red) << triple[1];
            EXPECT_EQ(signOf(image(2)), Sign::Amber) << triple[2];
        }
    });
}

TEST_F(SignatureTreeTest, NodeImagesAreTheFortyIconsInTableOrder)
{
    dd::OnGui([] {
        const auto& ids = clientkit::NodeIconIds();
        EXPECT_EQ(ids[0], 10019);
        EXPECT_EQ(ids[21], 10041);
        EXPECT_EQ(ids[22], 10138);
        EXPECT_EQ(ids[30], 10189);
        EXPECT_EQ(ids[39], 10214);
        QTreeWidget tree;
        TreeWidgetReport nodes(&tree);
        // Each image number inserted into a tree item must draw the same pixels as its resource
        // icon.
        for (int image = 0; image < clientkit::NODE_IMAGE_COUNT; ++image) {
            auto item = nodes.InsertItem(clientkit::ROOT_ITEM, QString::number(image), image);
            const QImage shown = TreeWidgetReport::Item(item)->icon(0).pixmap(32, 32).toImage();
            const QImage wanted = platform::ResourceIcon(ids[size_t(image)]).pixmap(32, 32).toImage();
            EXPECT_FALSE(shown.isNull()) << image;
            EXPECT_EQ(shown, wanted) << "image " << image;
        }
    });
}

TEST_F(SignatureTreeTest, MenuCaptionsAndEnablingFollowTheNode)
{
    Show(widgettest::TwoSignerReport());
    // 0 envelope, 1 signers node, 2 and 3 signers, 4 countersigners node, 5 a signer at level 1.
    struct Case {
        int item;
        const char* signCaption;  // null: disabled
        bool details, certificate, expand;
    } cases[] = {
        {0, "Funzionalità Rifirma", true, false, true},
        {1, "Funzionalità Aggiunta Firma", true, false, true},
        // A signer with rows may carry its certificate: the command is there for every signer.
        {2, "Funzionalità Controfirma", true, true, false},
        {3, "Funzionalità Controfirma", true, true, true},
        {5, nullptr, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        auto items = Menu(c.item);
        // The mark command is in every menu; only its enabling and caption change.
        ASSERT_NE(Command(items, clientkit::ID_SIGN_MARK), nullptr);
        EXPECT_EQ(Command(items, clientkit::ID_SIGN_MARK)->enabled, c.signCaption != nullptr);
        if (c.signCaption) {
            EXPECT_EQ(Command(items, clientkit::ID_SIGN_MARK)->text, c.signCaption);
        }
        EXPECT_EQ(Command(items, clientkit::ID_VIEW_DETAILS)->enabled, c.details);
        EXPECT_EQ(Command(items, clientkit::ID_VIEW_CERTIFICATE)->enabled, c.certificate);
        EXPECT_EQ(Command(items, clientkit::ID_EXPAND_ALL)->enabled, c.expand);
        if (c.expand) {
            EXPECT_EQ(Command(items, clientkit::ID_EXPAND_ALL)->text, "&Chiudi tutto");
        }
    }
    // Once item 0 is marked, its caption turns to the undo form.
    Mark(0);
    EXPECT_EQ(Command(Menu(0), clientkit::ID_SIGN_MARK)->text, "Annulla Rifirma");
}

TEST_F(SignatureTreeTest, MarksAreOfOneKindAndFollowTheDocument)
{
    Show(widgettest::TwoSignerReport());
    // Marks on rows 3 then 2 keep their marking order: {1, 0}, where row 3 is the signer with
    // index 1 in the details test. signMode stays -1.
    Mark(3);
    Mark(2);
    EXPECT_EQ(Marks(), (std::pair<int, QList<int32_t>>{-1, {1, 0}}));
    Mark(3);  // unmarks the first
    EXPECT_EQ(Marks(), (std::pair<int, QList<int32_t>>{-1, {0}}));
    Mark(1);  // the signers node: the signer's mark goes
    // Not compared as a pair: comparing two empty QLists hands memcmp a null pointer in Qt's
    // own header.
    EXPECT_EQ(Marks().first, 2);
    EXPECT_TRUE(Marks().second.isEmpty());
    bool signerMarked = true;
    // The first signer under the signers node, which is under the envelope.
    dd::OnGui([&] { signerMarked = TreeWidgetReport::IsMarked(view_->topLevelItem(0)->child(0)->child(0)); });
    EXPECT_FALSE(signerMarked);
    // Marking the envelope sets mode 1; a second mark on it clears the mode to -1.
    Mark(0);
    EXPECT_EQ(Marks().first, 1);
    Mark(0);
    EXPECT_EQ(Marks().first, -1);
}

// Chosen on the pop-up with a click and with the keys, as a person does: the pop-up is opened on
// its own, so only a connection to that pop-up hears either.
TEST_F(SignatureTreeTest, DetailsShowCopiedRowsLastFirstWithoutCertificates)
{
    // Each input gets a fresh report and dialog; the dialog is closed before the next round.
    for (dd::MenuInput input : {dd::MenuInput::Mouse, dd::MenuInput::Keys}) {
        SCOPED_TRACE(input == dd::MenuInput::Mouse ? "mouse" : "keys");
        Show(widgettest::TwoSignerReport());
        Menu(3, clientkit::ID_VIEW_DETAILS, input);
        dd::Dialog details = dd::WaitForDialog("Firmatario 2's detail");
        ASSERT_TRUE(details);
        // The view shows another document while the dialog is open: its rows were copied.
        Show(QStringLiteral("<A icon=\"IDISIGNER\" label=\"altro\" status=\"0\"/>"));
        // The copied rows are name, a tab, then value, in the order the dialog lists them.
        const std::vector<std::string> rows = {"Algoritmo\tSHA256", "Soggetto\tCN=Due", "Livello\t0", "Indice\t1"};
        EXPECT_EQ(dd::ListItems(details, 10062), rows);
        ASSERT_TRUE(dd::Click(details, 10063));
        EXPECT_TRUE(dd::WaitForClosed(details));
    }
}

TEST_F(SignatureTreeTest, CertificateOfASignerOpensTheCertificateView)
{
    for (dd::MenuInput input : {dd::MenuInput::Mouse, dd::MenuInput::Keys}) {
        SCOPED_TRACE(input == dd::MenuInput::Mouse ? "mouse" : "keys");
        Show(widgettest::SourceFile("library/signature/tests/golden/countersigners.xml"));
        // Row 4 is the first signer's certificate node, as the node list of the first test shows.
        Menu(4, clientkit::ID_VIEW_CERTIFICATE, input);
        dd::Dialog view = dd::WaitForDialog(CERTIFICATE_DIALOG_NAME);
        ASSERT_TRUE(view);
        EXPECT_NE(dd::Text(view, IDC_CERT_SUBJECT).find("CN = Nicolò Rossi"), std::string::npos);
        ASSERT_TRUE(dd::Click(view, 1));
        EXPECT_TRUE(dd::WaitForClosed(view));
    }
}

TEST_F(SignatureTreeTest, ExpandAllOpensOrClosesEverythingFromTheNode)
{
    Show(widgettest::TwoSignerReport());
    // Collapsed first, so the command's effect is visible.
    dd::OnGui([this] { view_->collapseAll(); });
    Menu(0, clientkit::ID_EXPAND_ALL);
    // Every item with children is open afterwards. The second run, by keys, closes the tree from
    // the top item down.
    for (const auto& item : dd::TreeItems(host, TREE_ID))
        if (item.children) {
            EXPECT_TRUE(item.expanded) << item.text;
        }
    Menu(0, clientkit::ID_EXPAND_ALL, dd::MenuInput::Keys);
    EXPECT_FALSE(dd::TreeItems(host, TREE_ID)[0].expanded);
}

TEST_F(SignatureTreeTest, ResultDialogLaysOutItsTreeAndButtonOnResize)
{
    clientkit::CTreeXMLContent* content = nullptr;
    widgettest::GuiCall run([&] {
        clientkit::CTreeXMLContent dialog(widgettest::TwoSignerReport(), nullptr);
        content = &dialog;
        dialog.DoModal();
        content = nullptr;
    });
    dd::Dialog dialog = dd::WaitForDialog("dialog10120");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dd::Text(dialog, 10071), platform::ResourceString(315));
    EXPECT_FALSE(dd::TreeItems(dialog, 10114).empty());
    // The resize and the reads are separate OnGui calls, so the layout is read after the resize
    // has been handled.
    dd::OnGui([&] { dialog->resize(700, 520); });
    dd::OnGui([&] {
        QWidget* tree = platform::FindControl(dialog, 10114);
        QWidget* close = platform::FindControl(dialog, 10061);
        // At 700×520 the tree ends 100 px above the bottom and 20 px from the right, and the
        // button sits 40 px above the bottom.
        EXPECT_EQ(tree->geometry().bottom() + 1, 520 - 100);
        EXPECT_EQ(tree->geometry().right() + 1, 700 - 20);
        EXPECT_EQ(close->y(), 520 - 40);
        EXPECT_FALSE(platform::FindControl(dialog, 10064)->isVisible());
    });
    // A node with rows but no certificate: details only.
    ASSERT_TRUE(dd::RightClickTreeItem(dialog, 10114, 2));
    auto items = dd::PopupMenuItems();
    dd::ClosePopupMenu();
    // On row 2, 10141 is enabled and 10144 is not.
    EXPECT_TRUE(Command(items, 10141)->enabled);
    EXPECT_FALSE(Command(items, 10144)->enabled);
    ASSERT_TRUE(dd::Click(dialog, 10061));
    EXPECT_TRUE(run.Wait());
}

// Built with a document (mode 1): the document's values are kept for the owner, the tree is the
// report's as in mode 0.
TEST_F(SignatureTreeTest, ResultDialogBuiltWithADocumentShowsTheSameReport)
{
    dd::OnGui([] {
        clientkit::CTreeXMLContent fromReport(widgettest::TwoSignerReport(), nullptr);
        clientkit::CTreeXMLContent withDocument({QStringLiteral("/d/contratto.pdf.p7m"), 1, 2, QStringLiteral("testo"), 3},
                                                widgettest::TwoSignerReport(), nullptr);
        // Both dialogs are only created, not shown, and both are destroyed when this OnGui call
        // ends.
        ASSERT_TRUE(fromReport.Create());
        ASSERT_TRUE(withDocument.Create());
        EXPECT_EQ(fromReport.Mode(), 0);
        EXPECT_EQ(withDocument.Mode(), 1);
        EXPECT_EQ(withDocument.Document().path, QStringLiteral("/d/contratto.pdf.p7m"));
        EXPECT_EQ(withDocument.Document().third, 3);
        ASSERT_EQ(withDocument.Tree()->topLevelItemCount(), fromReport.Tree()->topLevelItemCount());
        EXPECT_EQ(withDocument.Tree()->topLevelItem(0)->text(0), fromReport.Tree()->topLevelItem(0)->text(0));
    });
}

// A signer's line with its verdict at the end is read whole without scrolling sideways, in a
// tree pane and in the result dialog alike: it wraps within the tree, its row as tall as its lines.
TEST_F(SignatureTreeTest, LongLinesWrapWithinTheTree)
{
    const QString report = QStringLiteral(
        "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Nicolò Rossi, OU=Ufficio legale e contratti, "
        "O=Lumadex Test, L=Forlì, C=IT\" status=\"1\" level=\"0\" index=\"0\">"
        "<STATUS label=\"Esito\">20115 Errore integrita' verifica firma</STATUS></SIGNER></PKCS7SIGNATURE>");
    auto readWhole = [](QTreeWidget* tree) {
        tree->expandAll();
        // Events are processed so the expanded rows are laid out before anything is measured.
        QApplication::processEvents();
        QTreeWidgetItem* signer = tree->topLevelItem(0)->child(0);
        const QString line = signer->text(0);
        ASSERT_TRUE(line.endsWith(QStringLiteral("Esito 20115 Errore integrita' verifica firma")))
            << line.toStdString();
        // The column fits the viewport, so there is no sideways scroll.
        EXPECT_LE(tree->header()->sectionSize(0), tree->viewport()->width());
        EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
        const QRect row = tree->visualItemRect(signer);
        EXPECT_LE(row.right(), tree->viewport()->width());
        // Too long for one line here: its lines, at the width the text has beside the image.
        const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1;
        // The width the text has beside the image: a 400 px row with a 16 px icon and a margin of
        // 2 leaves 400 − 16 − 8 = 376.
        const int textWidth = row.width() - tree->iconSize().width() - 4 * margin;
        ASSERT_GT(tree->fontMetrics().horizontalAdvance(line), textWidth);
        // A tall rectangle, so the wrapped height is not clipped; the row must be at least that
        // tall.
        const QRect lines = tree->fontMetrics().boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, line);
        EXPECT_GE(row.height(), lines.height()) << line.toStdString();
    };
    Show(report);
    dd::OnGui([&] { readWhole(view_); });

    widgettest::GuiCall run([&] {
        clientkit::CTreeXMLContent dialog(report, nullptr);
        dialog.DoModal();
    });
    dd::Dialog dialog = dd::WaitForDialog("dialog10120");
    ASSERT_TRUE(dialog);
    // The same check runs on the result dialog's tree, 10114.
    dd::OnGui([&] { readWhole(qobject_cast<QTreeWidget*>(platform::FindControl(dialog, 10114))); });
    ASSERT_TRUE(dd::Click(dialog, 10061));
    EXPECT_TRUE(run.Wait());
}

TEST(DetailsTitle, IsTheTextUpToItsFirstColon)
{
    // Up to the first colon, keeping any space before it. Later colons are ignored, and text
    // without a colon comes back whole.
    EXPECT_EQ(clientkit::DetailsTitle(QStringLiteral("Firmatario :CN=Uno")), QStringLiteral("Firmatario "));
    EXPECT_EQ(clientkit::DetailsTitle(QStringLiteral("Firmatario: a:b")), QStringLiteral("Firmatario"));
    EXPECT_EQ(clientkit::DetailsTitle(QStringLiteral("Dati")), QStringLiteral("Dati"));
}

}  // namespace
