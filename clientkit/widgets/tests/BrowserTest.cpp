// The browser pane: what each kind of document becomes, the notifications of a navigation and
// the veto, the bounds on what a preview loads, and the description of an unsigned document.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>

#include "clientkit/core/ReportLoader.h"
#include "clientkit/widgets/PreviewDescription.h"
#include "clientkit/widgets/PreviewDialog.h"
#include "platform/DialogControls.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"

namespace dd = dialogdriver;
using clientkit::SimpleBrowser;

namespace {

// The widgets start once for the suite, each test gets a fresh temporary folder, and any dialog
// left open is closed after each test; Write puts a file in that folder and returns its path.
class BrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(widgettest::StartWidgets()); }
    void TearDown() override { dd::CloseAllDialogs(); }
    QString Write(const char* name, const QByteArray& bytes) { return widgettest::WriteFile(folder.path(), name, bytes); }
    QTemporaryDir folder;
};

TEST_F(BrowserTest, EachKindOfDocumentIsShownByItsViewer)
{
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString png = folder.filePath(QStringLiteral("p.png"));
    picture.save(png);
    // The PDF header is there but the rest does not parse, so the PDF viewer is not used.
    const QString pdf = Write("broken.pdf", "%PDF-1.4 not really");
    // Example: big.txt is MAX_TEXT_BYTES + 1 = 8388609 bytes, one over the bound, so it is not
    // shown as text. The missing file gets the same page, and Navigate still returns true because
    // true only means the navigation was not vetoed.
    struct Case {
        QString path;
        SimpleBrowser::Shown shown;
    } cases[] = {
        {Write("a.txt", "Perché no?\n"), SimpleBrowser::Shown::TEXT},
        {Write("latin.txt", "caff\xe8\n"), SimpleBrowser::Shown::TEXT},  // not UTF-8
        {Write("b.html", "<p>ciao <img src=\"http://127.0.0.1:1/x.png\"></p>"), SimpleBrowser::Shown::HTML},
        {png, SimpleBrowser::Shown::IMAGE},
        {pdf, SimpleBrowser::Shown::CANNOT_SHOW},  // does not parse
        {Write("c.bin", QByteArray(64, '\x01')), SimpleBrowser::Shown::CANNOT_SHOW},
        {Write("big.txt", QByteArray(SimpleBrowser::MAX_TEXT_BYTES + 1, 'a')), SimpleBrowser::Shown::CANNOT_SHOW},
        {folder.filePath(QStringLiteral("missing.txt")), SimpleBrowser::Shown::CANNOT_SHOW},
    };
    dd::OnGui([&] {
        // A single browser takes every case in turn, each navigation replacing what was shown
        // before.
        SimpleBrowser browser;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.toStdString());
            EXPECT_TRUE(browser.Navigate(c.path));
            EXPECT_EQ(browser.GetShown(), c.shown);
        }
        // The Latin-1 file again: its byte 0xE8 must come out as the accented letter, not as a
        // replacement character.
        browser.Navigate(cases[1].path);
        EXPECT_EQ(browser.TextView()->toPlainText(), QStringLiteral("caff\u00e8\n"));
    });
}

TEST_F(BrowserTest, NotificationsComeInOrderAndTheFirstCanVeto)
{
    const QString text = Write("a.txt", "testo");
    dd::OnGui([&] {
        SimpleBrowser browser;
        std::vector<int> codes;
        int veto = 0;
        // The sink records every code and answers the veto value only to code 0.
        browser.SetNotifySink([&](const clientkit::SimpleBrowserNotify& n) {
            codes.push_back(n.code);
            if (n.code == 0) {
                EXPECT_TRUE(n.postData.isEmpty());
            }
            return n.code == 0 ? veto : 0;
        });
        EXPECT_TRUE(browser.Navigate(text));
        // Code 3 comes twice and code 1 comes last.
        EXPECT_EQ(codes, (std::vector<int>{0, 2, 3, 3, 4, 5, 6, 7, 1}));
        codes.clear();
        veto = 1;
        // Clear first, so the NOTHING expected below shows that the vetoed navigation loaded
        // nothing.
        browser.Clear();
        EXPECT_FALSE(browser.Navigate(text));
        // After a veto no other notification follows.
        EXPECT_EQ(codes, (std::vector<int>{0}));
        EXPECT_EQ(browser.GetShown(), SimpleBrowser::Shown::NOTHING);
    });
}

TEST_F(BrowserTest, DocumentThatCannotBeShownIsOfferedToTheDesktopProgram)
{
    // The first four bytes are those of a zip archive; the length 24 is given so the zero byte
    // stays in the data.
    const QString binary = Write("c.odt", QByteArray("PK\x03\x04 not a real archive", 24));
    // Navigate runs on the GUI thread and waits in the offer's question while this thread answers
    // it.
    widgettest::GuiCall run([&] {
        clientkit::SimpleBrowser_Example browser;
        browser.Navigate(binary);
    });
    // No, so nothing is started on the desktop.
    auto offer = dd::AnswerMessageBox(QMessageBox::No);
    EXPECT_TRUE(offer.found);
    EXPECT_TRUE(run.Wait());

    // Only documents that are viewed: never programs, packages, scripts, links or desktop entries.
    const QByteArray zip("PK\x03\x04 not a real archive", 24);
    // The same zip bytes are offered as .docx but not as .jar or .zip, so the name of the file
    // decides for those rows.
    const struct {
        QString path;
        bool offered;
    } rows[] = {
        {binary, true},
        {Write("a.pdf", "%PDF-1.4"), true},
        {Write("a.txt", "testo"), true},
        {Write("a.docx", zip), true},
        {Write("x.desktop", "[Desktop Entry]\nExec=/bin/true\n"), false},
        {Write("s.sh", "#!/bin/sh\necho\n"), false},
        {Write("s.py", "print(1)\n"), false},
        {Write("p.jar", zip), false},
        {Write("p.msi", QByteArray("\xd0\xcf\x11\xe0", 4)), false},
        {Write("p.deb", "!<arch>\n"), false},
        {Write("p.flatpakref", "[Flatpak Ref]\n"), false},
        {Write("p.url", "[InternetShortcut]\nURL=file:///bin/sh\n"), false},
        {Write("p.zip", zip), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(clientkit::SimpleBrowser_Example::MayOpenExternally(row.path), row.offered) << row.path.toStdString();
    const QString link = folder.filePath(QStringLiteral("link.pdf"));
    ASSERT_TRUE(QFile::link(rows[1].path, link));
    // A link to a PDF that is offered is refused.
    EXPECT_FALSE(clientkit::SimpleBrowser_Example::MayOpenExternally(link));
}

// The document names a local file: the pane shows a placeholder and reads nothing the document names.
TEST_F(BrowserTest, HtmlLoadsNothingTheDocumentNames)
{
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString png = folder.filePath(QStringLiteral("secret.png"));
    ASSERT_TRUE(picture.save(png));
    const QString css = Write("style.css", "p { color: red; }");
    // The page names the stylesheet and the red picture by plain path and the picture also by file
    // URL.
    const QString page = Write("page.html", QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"></head>"
                                                           "<body><p>x <img src=\"%2\"> <img src=\"file://%2\"></p></body></html>")
                                                .arg(css, png)
                                                .toUtf8());
    dd::OnGui([&] {
        SimpleBrowser browser;
        ASSERT_TRUE(browser.Navigate(page));
        QTextDocument* document = browser.TextView()->document();
        // Under both names the document's image resource is not the red picture from disk.
        for (const QString& name : {png, QStringLiteral("file://") + png}) {
            const QVariant image = document->resource(QTextDocument::ImageResource, QUrl(name));
            const QImage loaded = image.value<QImage>();
            EXPECT_NE(loaded.pixelColor(0, 0), QColor(Qt::red)) << name.toStdString();
        }
        // The stylesheet the page names has no content in the document.
        EXPECT_EQ(document->resource(QTextDocument::StyleSheetResource, QUrl(css)).toString(), QString());
    });
}

TEST(PreviewDescription, NamesTheTypeAndSizeAndCannotAddNodes)
{
    // Example: the path ends in ".txt" and the size is 42, so the label reads "Documento txt",
    // STATUS holds txt and LENGTH holds 42.
    const QString plain = clientkit::PreviewDescription(QStringLiteral("/t/kdltmpA1.tmp.txt"), 42);
    EXPECT_EQ(plain, QStringLiteral("<PKCS7DATA icon=\"IDIP7DATA2\" label=\"Documento txt\" status=\"0\" level=\"1\">"
                                    "<STATUS label=\"Tipo File\">txt</STATUS><LENGTH label=\"dimensione\">42</LENGTH></PKCS7DATA>"));
    // An extension that carries markup: still one well-formed node, no signer.
    const QString hostile = clientkit::PreviewDescription(
        QStringLiteral("/t/kdltmpA1.tmp.x</STATUS><SIGNER icon=\"IDISIGNER\" label=\"Firmatario\" status=\"0\">"), 7);
    EXPECT_EQ(hostile.count(QStringLiteral("<SIGNER")), 0);
    // The loader accepts the text, so the markup in the name did not break the node.
    clientkit::CXMLTreeLoader loader(hostile, 150, QString());
    EXPECT_TRUE(loader.IsLoaded());

    // Letters, digits, hyphen and underscore pass; an empty name, a space, a '<' or 17 characters
    // do not.
    const std::pair<const char*, bool> extensions[] = {
        {"pdf", true}, {"tar-gz_1", true}, {"", false}, {"a b", false}, {"x<y", false}, {"01234567890123456", false}};
    for (auto [extension, plainExtension] : extensions)
        EXPECT_EQ(clientkit::IsPlainExtension(QString::fromUtf8(extension)), plainExtension) << extension;
}

}  // namespace

namespace {

struct PreviewOutcome {
    int answer = 0;
    clientkit::DocumentStruct record;
};

// Run gives the dialog a text file and a two-signer report, runs it modally on the GUI thread,
// lets this thread act on it once it appears under the title "Visualizzatore", then returns
// DoModal's answer and the record read back.
class PreviewDialogTest : public BrowserTest {
protected:
    PreviewOutcome Run(int operation, int kind, uint8_t timeStamp, const std::function<void(const dd::Dialog&)>& act)
    {
        clientkit::DocumentStruct document;
        document.path = Write("anteprima.txt", "Testo da firmare.\n");
        document.operation = operation;
        document.kind = kind;
        document.timeStamp = timeStamp;
        document.report = widgettest::TwoSignerReport();
        PreviewOutcome outcome;
        widgettest::GuiCall run([&] {
            clientkit::SimpleBrowser_Dialog2 dialog;
            dialog.SetItemData(document);
            outcome.answer = dialog.DoModal();
            dialog.GetItemData(outcome.record);
        });
        dd::Dialog dialog = dd::WaitForDialog("Visualizzatore");
        EXPECT_TRUE(dialog);
        if (dialog) act(dialog);
        EXPECT_TRUE(run.Wait());
        return outcome;
    }
    static bool Visible(const dd::Dialog& d, int id)
    {
        bool visible = false;
        // Controls are looked up and read on the GUI thread.
        dd::OnGui([&] { visible = platform::FindControl(d, id)->isVisible(); });
        return visible;
    }
};

TEST_F(PreviewDialogTest, ShowingOnlyOffersClose)
{
    // Operation 70 shows control 10182 and hides the four others; clicking it gives 2, operation
    // -1 and an empty path in the record.
    const PreviewOutcome outcome = Run(70, 0, 0, [](const dd::Dialog& d) {
        EXPECT_TRUE(Visible(d, 10182));
        for (int id : {10181, 10179, 10180, 10173}) EXPECT_FALSE(Visible(d, id)) << id;
        ASSERT_TRUE(dd::Click(d, 10182));
    });
    EXPECT_EQ(outcome.answer, 2);
    EXPECT_EQ(outcome.record.operation, -1);
    EXPECT_TRUE(outcome.record.path.isEmpty());
}

TEST_F(PreviewDialogTest, SigningWithATimeStampAlreadyChosenKeepsIt)
{
    // Timestamp 1 comes in checked and locked and leaves unchanged; 10173 opens the tree dialog of
    // template 10120, whose tree 10114 and close 10061 are those of CTreeXMLContent.
    const PreviewOutcome outcome = Run(10, 1, 1, [](const dd::Dialog& d) {
        EXPECT_FALSE(Visible(d, 10182));
        EXPECT_TRUE(dd::IsChecked(d, 10180));
        EXPECT_FALSE(dd::IsEnabled(d, 10180));
        // The signature details of the signed document, then proceed.
        ASSERT_TRUE(dd::Click(d, 10173));
        dd::Dialog details = dd::WaitForDialog("dialog10120");
        ASSERT_TRUE(details);
        EXPECT_FALSE(dd::TreeItems(details, 10114).empty());
        ASSERT_TRUE(dd::Click(details, 10061));
        ASSERT_TRUE(dd::WaitForClosed(details));
        ASSERT_TRUE(dd::Click(d, 10181));
    });
    EXPECT_EQ(outcome.answer, 1);
    EXPECT_EQ(outcome.record.timeStamp, 1);
    EXPECT_EQ(outcome.record.operation, 10);
}

TEST_F(PreviewDialogTest, ProceedTakesTheTimeStampChoice)
{
    // With operation 30 control 10173 is hidden, and checking 10180 before 10181 puts timestamp 1
    // in the record.
    const PreviewOutcome outcome = Run(30, 0, 0, [](const dd::Dialog& d) {
        EXPECT_FALSE(Visible(d, 10173));
        ASSERT_TRUE(dd::SetChecked(d, 10180, true));
        ASSERT_TRUE(dd::Click(d, 10181));
    });
    EXPECT_EQ(outcome.answer, 1);
    EXPECT_EQ(outcome.record.timeStamp, 1);
}

}  // namespace
