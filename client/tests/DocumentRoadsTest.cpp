// Opening and signing documents in process against the fake service: what each kind of file
// shows in the tree and the pane, the refusals, and the signing road's file handling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include "client/DocumentPane.h"
#include "client/MainFrame.h"
#include "client/OpeningRoad.h"
#include "client/RowListView.h"
#include "client/SigningRoad.h"
#include "client/tests/ProgramFixture.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "client/KdlTreeView.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using namespace kdltest;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QJsonObject Kind(int kind, int detached = 0) { return {{"code", 0}, {"i", QJsonArray{0, kind, detached}}}; }

const char* const REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :1 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Uno\" status=\"0\" level=\"0\" index=\"0\">"
    "<STATUS label=\"Esito\">(0)</STATUS></SIGNER></SIGNERS></PKCS7SIGNATURE>";

QStringList TempEntries()
{
    return QDir(clientkit::ClientTempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
}

class DocumentRoadsTest : public ProgramFixture {
protected:
    void BeforeStart() override { Reset(); }
    // Adds the file as a row; the service's answers for the row's icon are used up here.
    int Row(const std::string& name, const std::string& content)
    {
        WriteFile(dir.path + "/" + name, content);
        EXPECT_EQ(list->AddFileItem(Q(dir.path), Q(name), kdl::NO_HINT), 0);
        Reset();
        program.recorder.boxes.clear();
        return list->Model().rowCount() - 1;
    }
    void OnReplaceDialog(int button) { PressOnReplaceDialog(list, button); }
    QString Path(const std::string& name) { return Q(dir.path + "/" + name); }

    TempDir dir;
};

TEST_F(DocumentRoadsTest, PlainFileShowsItsDescriptionAndAPrivateCopy)
{
    // A name holding markup stays one label: it cannot add nodes to the tree.
    const std::string name = "nota \"><SIGNER label=\"x\">.txt";
    const int row = Row(name, "testo in chiaro");
    Push("GetFileTypeP7", Kind(0));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);

    EXPECT_EQ(tree->GetMode(), kdl::MODE_DESCRIPTION);
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 0);
    EXPECT_TRUE(tree->topLevelItem(0)->text(0).contains(Q(name))) << tree->topLevelItem(0)->text(0).toStdString();
    EXPECT_EQ(pane->GetDocumentPath(), Path(name));
    ASSERT_EQ(pane->GetDocument()->tempFiles.size(), 1);
    const QString copy = pane->GetDocument()->tempFiles.first();
    EXPECT_TRUE(copy.startsWith(clientkit::ClientTempFolder() + "/kdltmp") && copy.endsWith(".txt"));
    EXPECT_EQ(ReadFile(copy.toStdString()), "testo in chiaro");
    struct stat st;
    ASSERT_EQ(stat(copy.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tree->GetDocument()->digest.size(), 20);

    // The same row again changes nothing and asks the service nothing.
    const size_t asked = Calls("GetFileTypeP7").size();
    EXPECT_EQ(kdl::OpenDocument(*views, row), 3);
    EXPECT_EQ(Calls("GetFileTypeP7").size(), asked);
    list->Roads().closeDocuments();
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(program.recorder.boxes.empty());
}

TEST_F(DocumentRoadsTest, RefusalsLeaveNoWorkingFiles)
{
    const int a = Row("a.txt", "a");
    const int b = Row("b.txt.p7m", "busta");
    struct Case {
        const char* what;
        int row;
        QJsonObject fileType;
        std::deque<int> answers;
        int result;
        QString box;  // what the last box says
    };
    const Case cases[] = {
        {"file type failed", a, {{"code", 20001}}, {}, 20001, kdl::CKDLApp::Text(248)},
        {"kind unknown", a, {{"code", 0}, {"i", QJsonArray{0, -1, 0}}}, {}, 4, QString()},
        {"kind out of range", a, Kind(9), {}, 5, "Errore non definito (0)"},
        {"detached content missing, not looked for", b, Kind(1, 1), {platform::IDNO}, -1, kdl::CKDLApp::Text(251)},
        {"detached content not chosen", b, Kind(1, 1), {platform::IDYES}, -1, kdl::CKDLApp::Text(238)},
    };
    for (const Case& c : cases) {
        Reset();
        program.recorder.boxes.clear();
        program.recorder.answers = c.answers;
        Push("GetFileTypeP7", c.fileType);
        EXPECT_EQ(kdl::OpenDocument(*views, c.row), c.result) << c.what;
        EXPECT_EQ(program.recorder.boxes.empty() ? QString() : program.recorder.boxes.back().text, c.box) << c.what;
        EXPECT_TRUE(Calls("P7OpenFile").empty()) << c.what;
        EXPECT_EQ(TempEntries(), QStringList()) << c.what;
    }

    list->Selection()->select(list->Model().index(a, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->Selection()->select(list->Model().index(b, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    program.recorder.boxes.clear();
    EXPECT_EQ(kdl::OpenDocument(*views, -1), 2);
    EXPECT_EQ(program.recorder.Texts(), QStringList{kdl::CKDLApp::Text(244)});
}

TEST_F(DocumentRoadsTest, SignedFileShowsItsReportAndItsContent)
{
    const int row = Row("lettera.txt.p7m", "busta");
    WriteFile(dir.path + "/contenuto", "testo firmato");
    Push("GetFileTypeP7", Kind(1));
    Push("P7OpenFile", {{"copyFrom", Path("contenuto")}, {"s", QJsonArray{REPORT}}});
    Push("GetFileTypeP7", Kind(0));  // the content is plain
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    EXPECT_EQ(tree->GetMode(), kdl::MODE_OPENED);
    EXPECT_GE(tree->topLevelItemCount(), 1);
    ASSERT_FALSE(pane->GetDocument()->tempFiles.isEmpty());
    EXPECT_EQ(ReadFile(pane->GetDocument()->tempFiles.first().toStdString()), "testo firmato");
    EXPECT_EQ(tree->GetDocumentPath(), Path("lettera.txt.p7m"));
}

TEST_F(DocumentRoadsTest, SigningWritesTheEnvelopeOnlyFromAnUnchangedDocument)
{
    struct Case {
        const char* what;
        bool editAfterOpening;
        bool editDuringTheCall;
        bool signed_;
    };
    const Case cases[] = {
        {"unchanged", false, false, true},
        {"edited after opening", true, false, false},
        {"edited while the service worked", false, true, false},
    };
    for (const Case& c : cases) {
        QFile::remove(Path("a.pdf.p7m"));
        while (list->Model().rowCount() > 0) list->Model().removeRow(0);
        const int row = Row("a.pdf", "pdf");
        Push("GetFileTypeP7", Kind(6));
        ASSERT_EQ(kdl::OpenDocument(*views, row), 0) << c.what;
        if (c.editAfterOpening) WriteFile(dir.path + "/a.pdf", "pdf cambiato");
        QJsonObject answer{{"code", 0}, {"write", "busta"}, {"s", QJsonArray{REPORT}}};
        if (c.editDuringTheCall) answer["alter"] = Path("a.pdf");
        Push("P7CreateFile", answer);
        Push("UserDN", {{"s", QJsonArray{"CN=Uno"}}});
        program.recorder.answers = {platform::IDNO, platform::IDNO};  // no time stamp, no further signature
        const int result = kdl::SignSelected(*views, 10);

        EXPECT_EQ(result, c.signed_ ? 0 : -1) << c.what;
        EXPECT_EQ(QFileInfo::exists(Path("a.pdf.p7m")), c.signed_) << c.what;
        EXPECT_EQ(list->FindItem(Path("a.pdf.p7m")), c.signed_) << c.what;
        EXPECT_EQ(program.recorder.Texts().contains(kdl::CKDLApp::Text(260)), !c.signed_) << c.what;
        EXPECT_EQ(Calls("P7CreateFile").size(), c.editAfterOpening ? 0u : 1u) << c.what;
        if (c.signed_) {
            EXPECT_EQ(ReadFile(dir.path + "/a.pdf.p7m"), "busta");
            // The service wrote a private file, never the user's folder directly.
            EXPECT_TRUE(Calls("P7CreateFile")[0][2].toString().startsWith(clientkit::ClientTempFolder()));
            EXPECT_EQ(tree->GetMode(), kdl::MODE_OPERATION);
            EXPECT_TRUE(tree->GetDocument()->tempFiles.isEmpty());
        }
        EXPECT_EQ(TempEntries(), QStringList()) << c.what;
    }
}

TEST_F(DocumentRoadsTest, InPlaceSignatureReplacesTheDocumentWholeOrNotAtAll)
{
    const int row = Row("b.pdf", "pdf");
    chmod((dir.path + "/b.pdf").c_str(), 0640);
    Push("GetFileTypeP7", Kind(6));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    // A read-only folder: the signed file cannot take the document's place.
    if (geteuid() != 0) {
        chmod(dir.path.c_str(), 0555);
        Push("P7CreateFile", {{"code", 0}, {"write", "pdf firmato"}, {"s", QJsonArray{REPORT}}});
        program.recorder.answers = {platform::IDNO};
        OnReplaceDialog(10195);
        EXPECT_EQ(kdl::SignSelected(*views, 130), -1);
        chmod(dir.path.c_str(), 0755);
        EXPECT_EQ(ReadFile(dir.path + "/b.pdf"), "pdf");
        EXPECT_TRUE(program.recorder.Texts().last().startsWith(kdl::CKDLApp::Text(255)));
        EXPECT_EQ(TempEntries(), QStringList());
    }
    list->Roads().closeDocuments();
    Reset();
    Push("GetFileTypeP7", Kind(6));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    Push("P7CreateFile", {{"code", 0}, {"write", "pdf firmato"}, {"s", QJsonArray{REPORT}}});
    program.recorder.answers = {platform::IDNO};
    OnReplaceDialog(10195);
    EXPECT_EQ(kdl::SignSelected(*views, 130), 0);
    EXPECT_EQ(ReadFile(dir.path + "/b.pdf"), "pdf firmato");
    struct stat st;
    ASSERT_EQ(stat((dir.path + "/b.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(list->Model().rowCount(), 1);  // signed in place: no new row

    // Stopping at the replace dialog signs nothing.
    list->Roads().closeDocuments();
    Reset();
    Push("GetFileTypeP7", Kind(6));
    ASSERT_EQ(kdl::OpenDocument(*views, row), 0);
    program.recorder.answers = {platform::IDNO};
    OnReplaceDialog(10200);
    EXPECT_EQ(kdl::SignSelected(*views, 130), -1);
    EXPECT_TRUE(Calls("P7CreateFile").empty());
}

}  // namespace
