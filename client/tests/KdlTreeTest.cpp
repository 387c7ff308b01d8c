// KDL's signature tree in the running program: what a report shows, which commands the context
// menu offers on each node, the marks it writes into the document, the details dialog, reports
// that cannot be read, and KDL's replace dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QScrollBar>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

#include "client/DocumentViews.h"
#include "client/KdlTreeView.h"
#include "client/MainFrame.h"
#include "client/ReplaceFileDialog.h"
#include "client/tests/ProgramFixture.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/DialogControls.h"
#include "platform/MenuBuilder.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using namespace kdltest;
using kdl::CKDLApp;

namespace {

// 0 envelope, 1 signers group, 2 signer, 3 its certificate, 4 a second signer.
const char* const REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
    "<LENGTH label=\"Lunghezza\">12</LENGTH>"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :2 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Nicolò\" status=\"0\" level=\"0\" index=\"0\">"
    "<ALGOR label=\"Algoritmo\">SHA256</ALGOR>"
    "<SIGNINGTIME label=\"Data firma\">10/06/2024</SIGNINGTIME>"
    "<SIGNERCERT icon=\"IDICERT\" label=\"Certificato firmatario\" status=\"0\">"
    "<SUBJECT label=\"Soggetto\">CN=Nicolò</SUBJECT><CERT label=\"Cert.\">QUJD</CERT></SIGNERCERT>"
    "</SIGNER>"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.2:CN=Due\" status=\"0\" level=\"0\" index=\"1\"/>"
    "</SIGNERS></PKCS7SIGNATURE>";

// Runs steps in order from the event loop, each until it answers true: the test's hand on the
// windows that the code under test opens modally.
class Script {
public:
    // The timer fires only while an event loop runs, so the steps run inside the modal loops that
    // the code under test opens. Each tick retries the front step and drops it once it answers
    // true.
    explicit Script(QObject* owner) : timer_(owner)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (!steps_.empty() && steps_.front()()) steps_.erase(steps_.begin());
            if (steps_.empty()) timer_.stop();
        });
    }
    // Steps must be added before the modal call starts. Restarting an already running timer only
    // resets its interval.
    void Then(std::function<bool()> step)
    {
        steps_.push_back(std::move(step));
        timer_.start(10);
    }
    // Tests check this after the modal call returns: true means every step got its window.
    bool Done() const { return steps_.empty(); }

private:
    QTimer timer_;
    std::vector<std::function<bool()>> steps_;
};

// Returns the first visible top-level window of that type whose title or object name matches; an
// empty name matches any such window.
template <typename Window>
Window* Shown(const QString& titleOrName = {})
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(w); window && window->isVisible()
            && (titleOrName.isEmpty() || w->windowTitle() == titleOrName || w->objectName() == titleOrName))
            return window;
    return nullptr;
}

class KdlTreeTest : public ProgramFixture {
protected:
    void BeforeStart() override { Reset(); }

    // The document gets a fixed path with the given kind and detached flag, and is set in
    // MODE_OPENED before its report is shown. Expanding all lets Item and visualItemRect reach
    // every node.
    void Show(const QString& report, int kind = 1, int detached = 0)
    {
        clientkit::DocumentStruct document;
        document.path = QStringLiteral("/tmp/lettera.pdf.p7m");
        document.kind = kind;
        document.detached = detached;
        tree->SetDocument(document, kdl::MODE_OPENED);
        tree->ShowReport(report);
        tree->expandAll();
    }
    // Counts in the iterator's pre-order, matching REPORT's numbering: 0 envelope, 1 signers
    // group, 2 signer, 3 certificate, 4 second signer. Returns null past the end.
    QTreeWidgetItem* Item(int n)
    {
        QTreeWidgetItemIterator it(tree);
        for (int i = 0; i < n && *it; ++i) ++it;
        return *it;
    }
    // A right click on item n with the counter-signature setting as given; the menu closes unused.
    QMenu* RightClick(int n, bool counterSign = true)
    {
        Reset();  // an answer left unused by an earlier click goes
        Push("GetConfValue", {{"code", 0}, {"s", QJsonArray{counterSign ? "1" : "0"}}});
        Script script(tree);
        script.Then([] {
            QWidget* popup = QApplication::activePopupWidget();
            if (popup) popup->close();
            return popup != nullptr;
        });
        // OnRClick returns only after the script has closed its menu, which is why Done must
        // already be true. The menu kept by the tree still has its actions' states.
        tree->OnRClick(tree->visualItemRect(Item(n)).center());
        EXPECT_TRUE(script.Done());
        return tree->ContextMenu();
    }
    void Mark(int n)
    {
        // OnSign then acts on item n. Marking the same item again removes its mark, as the marks
        // test relies on.
        RightClick(n);
        tree->OnSign();
    }
    static QAction* Command(QMenu* menu, int id) { return platform::FindCommand(menu, id); }

};

TEST_F(KdlTreeTest, ReportShowsLabelsAsWrittenAndDetailsInReportOrder)
{
    Show(QString::fromUtf8(REPORT));
    QStringList texts;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) texts << (*it)->text(0);
    // "n." stays; LENGTH and the one-attribute rows give no items.
    EXPECT_EQ(texts, (QStringList{"CAdES  : dimensione 12", "Firmatari :2 ", "Firmatario n.1:CN=Nicolò",
                                  "Certificato firmatario", "Firmatario n.2:CN=Due"}));

    struct Case {
        int item;
        QString title;
        QStringList rows;
    } cases[] = {
        {2, "Firmatario n.1's Details", {"Algoritmo\tSHA256", "Data firma\t10/06/2024"}},
        {3, "Certificato firmatario's Details", {"Soggetto\tCN=Nicolò"}},
        // Only index and level rows: an empty list.
        {4, "Firmatario n.2's Details", {}},
    };
    // Each details window stays open while the next is opened, so all three are open when
    // CloseDocument runs. Titles take the label up to its colon, for example "Firmatario
    // n.1:CN=Nicolò" gives "Firmatario n.1's Details".
    for (const Case& c : cases) {
        tree->setCurrentItem(Item(c.item));
        tree->OnViewDetails();
        auto* details = Shown<QDialog>(c.title);
        ASSERT_TRUE(details) << c.title.toStdString();
        // Control 10062 is the two-column list; each row is joined as label, tab, value.
        auto* list = qobject_cast<QTreeWidget*>(platform::FindControl(details, 10062));
        QStringList rows;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            rows << list->topLevelItem(i)->text(0) + "\t" + list->topLevelItem(i)->text(1);
        EXPECT_EQ(rows, c.rows) << c.title.toStdString();
    }
    // Closing the document closes its details windows.
    tree->CloseDocument();
    for (const Case& c : cases) EXPECT_EQ(Shown<QDialog>(c.title), nullptr) << c.title.toStdString();
    EXPECT_EQ(tree->GetMode(), 0);
    EXPECT_EQ(tree->GetDocumentPath(), QString());
}

TEST_F(KdlTreeTest, MenuOffersWhatTheNodeAndTheDocumentAllow)
{
    struct Case {
        const char* what;
        int item;
        int kind, detached;
        bool counterSign;
        int signCaption;  // string id; 0: "Firma" disabled
        bool details, certificate;
        int expandCaption;  // 0: disabled
    } cases[] = {
        {"envelope", 0, 1, 0, true, 319, true, false, 324},
        {"signers group", 1, 1, 0, true, 321, true, false, 324},
        {"signer", 2, 1, 0, true, 323, true, false, 324},
        {"certificate with its row", 3, 1, 0, true, 0, true, true, 0},
        {"counter-signatures off in the settings", 0, 1, 0, false, 0, true, false, 324},
        {"detached signature", 1, 1, 1, true, 0, true, false, 324},
        {"signed PDF: the signers group", 1, 7, 0, true, 321, true, false, 324},
        {"signed PDF: a signer", 2, 7, 0, true, 0, true, false, 324},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Show(QString::fromUtf8(REPORT), c.kind, c.detached);
        QMenu* menu = RightClick(c.item, c.counterSign);
        EXPECT_EQ(Command(menu, clientkit::ID_SIGN_MARK)->isEnabled(), c.signCaption != 0);
        if (c.signCaption) {
            EXPECT_EQ(Command(menu, clientkit::ID_SIGN_MARK)->text(), CKDLApp::Text(c.signCaption));
        }
        EXPECT_EQ(Command(menu, clientkit::ID_VIEW_DETAILS)->isEnabled(), c.details);
        EXPECT_EQ(Command(menu, clientkit::ID_VIEW_CERTIFICATE)->isEnabled(), c.certificate);
        EXPECT_EQ(Command(menu, clientkit::ID_EXPAND_ALL)->isEnabled(), c.expandCaption != 0);
        if (c.expandCaption) {
            EXPECT_EQ(Command(menu, clientkit::ID_EXPAND_ALL)->text(), CKDLApp::Text(c.expandCaption));
        }
    }
    // The tree still holds the last case's document. Collapsing the envelope turns the expand
    // caption from 324 to 325.
    Item(0)->setExpanded(false);
    EXPECT_EQ(Command(RightClick(0), clientkit::ID_EXPAND_ALL)->text(), CKDLApp::Text(325));
}

TEST_F(KdlTreeTest, MarksAreOfOneKindAndTheDocumentFollowsThem)
{
    Show(QString::fromUtf8(REPORT));
    EXPECT_FALSE(tree->HasMarks());
    // Marking the signers group sets signMode to 2, and the group's caption turns to 320.
    Mark(1);
    EXPECT_EQ(tree->GetDocument()->signMode, 2);
    EXPECT_EQ(Command(RightClick(1), clientkit::ID_SIGN_MARK)->text(), CKDLApp::Text(320));
    // A signer marked after the group: the group's mark goes, the signer is counter-signed.
    Mark(4);
    Mark(2);
    EXPECT_FALSE(clientkit::TreeWidgetReport::IsMarked(Item(1)));
    EXPECT_EQ(tree->GetDocument()->signMode, -1);
    // The indexes follow the order of marking: item 4 carries index 1, item 2 index 0.
    EXPECT_EQ(tree->GetDocument()->counterSignIndexes, (QList<int32_t>{1, 0}));
    // Un-marking one signer keeps the other's counter-signature.
    Mark(4);
    EXPECT_EQ(tree->GetDocument()->counterSignIndexes, QList<int32_t>{0});
    EXPECT_TRUE(tree->HasMarks());
    Mark(2);
    EXPECT_FALSE(tree->HasMarks());
    EXPECT_TRUE(tree->GetDocument()->counterSignIndexes.isEmpty());
}

TEST_F(KdlTreeTest, UnreadableReportsLeaveTheTreeEmptyWithAMessage)
{
    QString deep;
    for (int i = 0; i < 200; ++i) deep += "<SIGNER icon=\"IDISIGNER\" label=\"x\">";
    for (int i = 0; i < 200; ++i) deep += "</SIGNER>";
    // Entity c would expand to a thousand letters through b and a; the report is refused instead.
    const QString laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                           "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                           "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"&c;\" status=\"0\"/>";
    struct Case {
        const char* what;
        QString report;
    } cases[] = {
        {"a DOCTYPE with entities", laughs},
        {"nesting past the limit", deep},
        {"not XML", "busta non valida"},
    };
    for (const Case& c : cases) {
        // Boxes are cleared per case, so each case must give exactly one message.
        program.recorder.boxes.clear();
        Show(c.report);
        EXPECT_EQ(tree->topLevelItemCount(), 0) << c.what;
        EXPECT_EQ(program.recorder.Texts(), QStringList{CKDLApp::Text(kdl::IDS_REPORT_UNREADABLE)}) << c.what;
    }
}

TEST(KdlReplaceNames, AnotherNameKeepsTheExistingExtensionAtTheEnd)
{
    struct Case {
        const char *chosen, *existing, *wanted;
    } cases[] = {
        {"/x/b.txt", "/x/a.pdf", "/x/b.txt.pdf"},
        {"/y/b.pdf", "/x/a.pdf", "/y/b.pdf"},
        {"/x/b", "/x/a.pdf.p7m", "/x/b.p7m"},
        {"/x/b.txt", "/x/senza", "/x/b.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kdl::CKdlConfermaSostituzioneFile::AppendingExtensionOf(c.chosen, c.existing), QString(c.wanted));
}

TEST_F(KdlTreeTest, ReplaceDialogAsksUnderKdlAndTakesTheChosenExistingFileAsOverwrite)
{
    TempDir dir;
    const QString existing = QString::fromStdString(dir.path + "/a.pdf");
    const QString other = QString::fromStdString(dir.path + "/b.txt.pdf");
    lumadex::testsupport::WriteFile(dir.path + "/a.pdf", "a");
    lumadex::testsupport::WriteFile(dir.path + "/b.txt.pdf", "b");

    struct Case {
        QString chosen;
        QString newPath;
    } cases[] = {{QString::fromStdString(dir.path + "/b.txt"), other}, {existing, QString()}};
    for (const Case& c : cases) {
        kdl::CKdlConfermaSostituzioneFile dialog(existing, program.app->Caption(), nullptr);
        QString caption;
        bool overwriteAllShown = true;
        Script script(tree);
        // The steps run in order inside DoModal: read control 10196's state and post a click on
        // 10197, fill in and accept the file chooser, then answer Yes on the confirmation box.
        script.Then([&] {
            QDialog* window = dialog.Window();
            if (!window || !window->isVisible()) return false;
            overwriteAllShown = platform::FindControl(window, 10196)->isEnabled();
            // Posted: the file dialog it opens runs its own loop, in which the next steps run.
            QTimer::singleShot(0, qobject_cast<QPushButton*>(platform::FindControl(window, 10197)), &QPushButton::click);
            return true;
        });
        script.Then([&] {
            auto* chooser = Shown<QFileDialog>("ReplaceFileChooser");
            if (!chooser) return false;
            chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(c.chosen);
            static_cast<QDialog*>(chooser)->accept();  // the file dialog's own accept, as its button
            return true;
        });
        script.Then([&] {
            auto* box = Shown<QMessageBox>();
            if (!box) return false;
            caption = box->windowTitle();
            box->button(QMessageBox::Yes)->click();
            return true;
        });
        // The dialog ends with IDOK and a result of -1 in both cases, after the box was captioned
        // "KDL" and control 10196 was disabled.
        EXPECT_EQ(dialog.DoModal(), platform::IDOK);
        EXPECT_TRUE(script.Done());
        EXPECT_FALSE(overwriteAllShown);
        EXPECT_EQ(caption, "KDL");
        EXPECT_EQ(dialog.GetResult(), -1);
        EXPECT_EQ(dialog.GetNewPath(), c.newPath);
    }
}

// A status of 2 is a warning: the signer's certificate that no engine verified, as a signature's
// own report gives it, shows the warning sign; 1, an error, the red cross.
TEST_F(KdlTreeTest, StatusImagesTellWarningsFromErrors)
{
    struct Case {
        const char* icon;
        int status;
        bool red;
    };
    const Case cases[] = {
        {"IDICERT", 1, true}, {"IDICERT", 2, false}, {"IDISIGNER", 1, true}, {"IDISIGNER", 2, false},
        {"IDITSTAMP", 1, true}, {"IDITSTAMP", 2, false}, {"IDICHAIN", 2, false},
    };
    // Each case shows a one-node report with the given icon and status. Only status 1 must turn
    // the badge pixel's green below 90, while its red stays above 150 for both statuses.
    for (const Case& c : cases) {
        Show(QStringLiteral("<CERTIFICATE icon=\"%1\" label=\"Certificato\" status=\"%2\"><SUBJECT label=\"Soggetto\">"
                            "CN=Uno</SUBJECT></CERTIFICATE>").arg(c.icon).arg(c.status));
        ASSERT_EQ(tree->topLevelItemCount(), 1);
        // Inside the badge in the lower right corner, clear of its sign.
        const QRgb badge = tree->topLevelItem(0)->icon(0).pixmap(32).toImage().pixel(20, 26);
        EXPECT_EQ(qGreen(badge) < 90, c.red) << c.icon << " " << c.status << ": " << qRed(badge) << ","
                                             << qGreen(badge) << "," << qBlue(badge);
        EXPECT_GT(qRed(badge), 150) << c.icon << " " << c.status;
    }
}


// A signer's line with its verdict at the end is read without scrolling sideways: it wraps within
// the tree, its row as tall as its lines.
TEST_F(KdlTreeTest, LongLinesWrapWithinTheTree)
{
    Show(QStringLiteral("<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
                        "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Nicolò Rossi, OU=Ufficio legale e "
                        "contratti, OU=Sede di Forlì, O=Rossi, Bianchi &amp; C. S.p.A., L=Forlì, ST=FC, C=IT\" "
                        "status=\"1\" level=\"0\" index=\"0\">"
                        "<STATUS label=\"Esito\">20127 Verifica certificato non abilitata</STATUS></SIGNER>"
                        "</PKCS7SIGNATURE>"));
    tree->expandAll();
    // processEvents lets the wrapped layout settle before the sizes are read.
    QApplication::processEvents();
    QTreeWidgetItem* signer = tree->topLevelItem(0)->child(0);
    // The STATUS row's label and value are appended to the signer's text after " : ".
    ASSERT_TRUE(signer->text(0).endsWith(QStringLiteral(" : Esito 20127 Verifica certificato non abilitata")));
    EXPECT_LE(tree->header()->sectionSize(0), tree->viewport()->width());
    EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
    const QRect row = tree->visualItemRect(signer);
    // The text is wider than its row, so equal heights would mean no wrapping; a row at least two
    // lines tall shows it wrapped.
    ASSERT_GT(tree->fontMetrics().horizontalAdvance(signer->text(0)), row.width());
    EXPECT_GE(row.height(), 2 * tree->fontMetrics().lineSpacing());
}

}  // namespace
