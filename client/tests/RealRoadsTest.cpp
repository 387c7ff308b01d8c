// KDL's opening and signing roads against the real signing service (started by activation on a
// private bus, logged on with a PKCS#12 key, time stamps from the loopback authority): what the
// tree and the pane show, envelopes that openssl accepts, and the faults and bad files as rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "client/DocumentPane.h"
#include "client/KdlTreeView.h"
#include "client/MainFrame.h"
#include "client/OpeningRoad.h"
#include "client/RowListView.h"
#include "client/SigningRoad.h"
#include "client/tests/ProgramFixture.h"
#include "clientkit/core/ClientTempFiles.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/SamplePdf.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/UncheckedSigners.h"
#include "testing/peers/TsaPeer.h"

using kdl::CKDLApp;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Node images of the tree: envelope, signers group, signer, certificate, time stamp. The suite
// ships no certificate-verification engine, so the library reports every certificate, the
// signer's and the time-stamp authority's, with 20127, and each node takes its warning image.
constexpr int ENVELOPE = 20, SIGNERS = 6, SIGNER = 9, CERTIFICATE = 2, TIME_STAMP = 16;

class KdlRealRoadsTest : public kdltest::ProgramFixture {
protected:
    static inline lumadex::testsupport::TsaPeer* tsa = nullptr;
    static inline servicetest::ServiceBus* bus = nullptr;

    static inline std::string engine = "P12_ENGINE";  // of the logins the test makes

    static void SetUpTestSuite()
    {
        tsa = new lumadex::testsupport::TsaPeer(SharedTestPki());
        bus = new servicetest::ServiceBus("Plugins\\TSSPlugin\\enabled=1\r\nPlugins\\TSSPlugin\\connectiontype=1\r\n"
                                          "Plugins\\TSSPlugin\\url=" + tsa->HttpUrl() + "\r\n");
        // The program talks to the service on its session bus: this one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus->Address()));
    }
    static void TearDownTestSuite()
    {
        delete bus;
        delete tsa;
    }

    void BeforeStart() override
    {
        caller = bus->Connect();
        Logon("signer");
    }

    // The key is chosen by the test, as the service's login dialog would let the user do.
    void Logon(const std::string& kind)
    {
        ASSERT_EQ(servicetest::LogonWithKeyFile(caller, SharedTestPki().P12(kind), lumadex::testsupport::TestPki::PASSWORD,
                                                engine),
                  0);
    }
    std::string File(const std::string& name) const { return work.path + "/" + name; }
    // The file's row, added when the list does not hold it yet (a signature adds its output).
    int Row(const std::string& name)
    {
        program.recorder.boxes.clear();
        for (int row = 0; row < list->Model().rowCount(); ++row)
            if (list->PathOf(row) == Q(File(name))) return row;
        EXPECT_EQ(list->AddFileItem(Q(work.path), Q(name), kdl::NO_HINT), 0) << name;
        program.recorder.boxes.clear();
        return list->Model().rowCount() - 1;
    }
    int Open(const std::string& name)
    {
        list->Roads().closeDocuments();
        return kdl::OpenDocument(*views, Row(name));
    }
    // Images of the tree's items, depth first.
    std::vector<int> Images()
    {
        std::vector<int> images;
        for (QTreeWidgetItemIterator it(tree); *it; ++it) images.push_back(clientkit::TreeWidgetReport::Image(*it));
        return images;
    }
    QTreeWidgetItem* FirstWithImage(int image)
    {
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if (clientkit::TreeWidgetReport::Image(*it) == image) return *it;
        return nullptr;
    }
    // openssl cms -verify of a DER envelope against the test CA: the content it holds.
    std::string Verified(const std::string& envelope)
    {
        int status = -1;
        RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile",
                 SharedTestPki().CertPem("ca"), "-out", File("verified")},
                &status);
        EXPECT_EQ(status, 0) << "openssl cms -verify refused " << envelope;
        return status == 0 ? ReadFile(File("verified")) : std::string();
    }
    // An envelope made by openssl around input.
    void OpensslSign(const std::string& input, const std::string& output)
    {
        int status = -1;
        RunTool({"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", input, "-out", output,
                 "-signer", SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer")},
                &status);
        ASSERT_EQ(status, 0);
    }
    // Overwrites the existing output once KDL's replace dialog asks.
    void OverwriteWhenAsked()
    {
        auto* timer = new QTimer(list);
        QObject::connect(timer, &QTimer::timeout, [timer] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible() || window->windowTitle() != CKDLApp::Text(311)) continue;
                timer->stop();
                timer->deleteLater();
                qobject_cast<QPushButton*>(platform::FindControl(window, 10195))->click();
            }
        });
        timer->start(20);
    }
    QStringList TempEntries()
    {
        return QDir(clientkit::ClientTempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    TempDir work;
    QDBusConnection caller{QString()};
};

TEST_F(KdlRealRoadsTest, SignedPdfOpensWithItsTreeAndTakesACounterSignature)
{
    tsa->ServeTimeStamps();
    lumadex::testsupport::WriteSamplePdf(Q(File("a.pdf")));
    const std::string pdf = ReadFile(File("a.pdf"));
    ASSERT_EQ(Open("a.pdf"), 0);
    program.recorder.answers = {platform::IDYES, platform::IDNO};  // a time stamp, no further signature
    ASSERT_EQ(kdl::SignSelected(*views, 10), 0) << program.recorder.Texts().join(" | ").toStdString();
    EXPECT_EQ(Verified(File("a.pdf.p7m")), pdf);
    EXPECT_EQ(ReadFile(File("a.pdf")), pdf);

    // Opened: the PDF in the pane, envelope, signers, signer, certificate and time stamp in the tree.
    ASSERT_EQ(Open("a.pdf.p7m"), 0) << program.recorder.Texts().join(" | ").toStdString();
    EXPECT_EQ(tree->GetMode(), kdl::MODE_OPENED);
    ASSERT_FALSE(pane->GetDocument()->tempFiles.isEmpty());
    EXPECT_EQ(ReadFile(pane->GetDocument()->tempFiles.first().toStdString()), pdf);
    const std::vector<int> images = Images();
    for (int image : {ENVELOPE, SIGNERS, SIGNER, CERTIFICATE, TIME_STAMP})
        EXPECT_NE(std::find(images.begin(), images.end(), image), images.end())
            << "image " << image << " of " << testing::PrintToString(images);

    // The signer marked, then "Firma": a counter-signature written over the envelope.
    tree->setCurrentItem(FirstWithImage(SIGNER));
    tree->OnSign();
    ASSERT_EQ(tree->GetDocument()->counterSignIndexes, QList<int32_t>{0});
    program.recorder.answers = {platform::IDNO};
    OverwriteWhenAsked();
    ASSERT_EQ(kdl::SignSelected(*views, 10), 0) << program.recorder.Texts().join(" | ").toStdString();
    EXPECT_EQ(Verified(File("a.pdf.p7m")), pdf);
    int status = -1;
    const std::string printed =
        RunTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", File("a.pdf.p7m")}, &status);
    EXPECT_NE(printed.find("countersignature (1.2.840.113549.1.9.6)"), std::string::npos);
    list->Roads().closeDocuments();
    EXPECT_EQ(TempEntries(), QStringList());
}

// An envelope made elsewhere, whose signer no shipped engine can check (20127): its content in
// the pane, and the report in the tree as the library wrote it.
TEST_F(KdlRealRoadsTest, OpensslSignedFileOpensWithItsContentAndReport)
{
    WriteFile(File("nota.txt"), "firmata altrove\n");
    OpensslSign(File("nota.txt"), File("firmata.txt.p7m"));
    ASSERT_EQ(Open("firmata.txt.p7m"), 0) << program.recorder.Texts().join(" | ").toStdString();
    EXPECT_EQ(program.recorder.Texts(), QStringList());
    EXPECT_EQ(tree->GetMode(), kdl::MODE_OPENED);
    ASSERT_FALSE(pane->GetDocument()->tempFiles.isEmpty());
    EXPECT_EQ(ReadFile(pane->GetDocument()->tempFiles.first().toStdString()), "firmata altrove\n");
    const QString report = tree->GetDocument()->report;
    EXPECT_EQ(report.count(QStringLiteral("<SIGNER ")), 1) << report.toStdString();
    EXPECT_EQ(lumadex::testsupport::UncheckedSigners(report), 1) << report.toStdString();
    list->Roads().closeDocuments();
    EXPECT_EQ(TempEntries(), QStringList());
}

TEST_F(KdlRealRoadsTest, QualifiedSignatureVerifies)
{
    WriteFile(File("b.txt"), "Contratto.\n");
    Logon("qualified");
    ASSERT_EQ(Open("b.txt"), 0);
    program.recorder.answers = {platform::IDNO, platform::IDNO};
    ASSERT_EQ(kdl::SignSelected(*views, 40), 0) << program.recorder.Texts().join(" | ").toStdString();
    EXPECT_EQ(Verified(File("b.txt.p7m")), "Contratto.\n");
    const std::string printed = RunTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", File("b.txt.p7m")});
    EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos) << "the signer digests with SHA-256";
    EXPECT_EQ(printed.find("algorithm: sha1 "), std::string::npos);
    ASSERT_EQ(Open("b.txt.p7m"), 0);
    EXPECT_NE(FirstWithImage(SIGNER), nullptr);
}

TEST_F(KdlRealRoadsTest, FilesOfEveryKindOpenOrGiveAMessageAndNothingIsLost)
{
    WriteFile(File("nota.txt"), "testo in chiaro\n");
    // A name with markup in it ('/' cannot be part of a name here).
    WriteFile(File("nota \"><a>.txt"), "nome con markup\n");
    OpensslSign(File("nota.txt"), File("doppia.txt.p7m.tmp"));
    OpensslSign(File("doppia.txt.p7m.tmp"), File("doppia.txt.p7m.p7m"));
    int status = -1;
    RunTool({"openssl", "cms", "-encrypt", "-binary", "-outform", "DER", "-in", File("nota.txt"), "-out",
             File("cifrata.txt.p7e"), SharedTestPki().CertPem("encrypt")},
            &status);
    ASSERT_EQ(status, 0);
    WriteFile(File("falsa.p7m"), "questa non è una busta");
    // Seventeen envelopes, one inside the other.
    std::string nested = File("nota.txt");
    for (int level = 1; level <= 17; ++level) {
        const std::string next = File("annidata" + std::to_string(level));
        OpensslSign(nested, next);
        nested = next;
    }
    QFile::rename(Q(nested), Q(File("annidata.txt.p7m")));

    struct Case {
        const char* name;
        int result;        // of the opening
        int mode;          // of the tree; 0: nothing shown
        int message;       // the box shown; 0 none
    } cases[] = {
        {"nota.txt", 0, kdl::MODE_DESCRIPTION, 0},
        {"nota \"><a>.txt", 0, kdl::MODE_DESCRIPTION, 0},
        // The service opens envelope after envelope down to the text.
        {"doppia.txt.p7m.p7m", 0, kdl::MODE_OPENED, 0},
        // Envelope shown; the content, still enciphered, is no document another program may be
        // offered, so nothing is asked.
        {"cifrata.txt.p7e", 0, kdl::MODE_OPENED, 0},
        {"falsa.p7m", 0, kdl::MODE_DESCRIPTION, 0},
        // Opened no further than the bound: what is left inside is another envelope.
        {"annidata.txt.p7m", 0, kdl::MODE_OPENED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = ReadFile(File(c.name));
        EXPECT_EQ(Open(c.name), c.result) << program.recorder.Texts().join(" | ").toStdString();
        EXPECT_EQ(tree->GetMode(), c.mode);
        EXPECT_EQ(program.recorder.Texts(), c.message ? QStringList{CKDLApp::Text(c.message)} : QStringList());
        if (c.mode == kdl::MODE_DESCRIPTION) {
            ASSERT_EQ(tree->topLevelItemCount(), 1);
            EXPECT_EQ(tree->topLevelItem(0)->childCount(), 0);
        }
        list->Roads().closeDocuments();
        EXPECT_EQ(ReadFile(File(c.name)), before);
        EXPECT_EQ(TempEntries(), QStringList());
    }
}

TEST_F(KdlRealRoadsTest, FaultsLeaveTheUserFilesAsTheyWere)
{
    WriteFile(File("c.txt"), "versione 1\n");
    // Changed while a question of the signature is open: 260 and no output.
    ASSERT_EQ(Open("c.txt"), 0);
    program.recorder.answers = {platform::IDNO};
    program.recorder.onBox = [this] {
        if (program.recorder.boxes.back().text == CKDLApp::Text(228)) WriteFile(File("c.txt"), "versione 2\n");
    };
    EXPECT_EQ(kdl::SignSelected(*views, 10), -1);
    EXPECT_TRUE(program.recorder.Texts().contains(CKDLApp::Text(260)));
    EXPECT_FALSE(QFile::exists(Q(File("c.txt.p7m"))));
    program.recorder.onBox = nullptr;

    // A folder that cannot be written when the counter-signature is copied back: the envelope
    // stays as it was and the user is told.
    ASSERT_EQ(Open("c.txt"), 0);
    program.recorder.answers = {platform::IDNO, platform::IDNO};
    ASSERT_EQ(kdl::SignSelected(*views, 10), 0);
    const std::string envelope = ReadFile(File("c.txt.p7m"));
    ASSERT_EQ(Open("c.txt.p7m"), 0);
    tree->setCurrentItem(FirstWithImage(SIGNER));
    tree->OnSign();
    chmod(work.path.c_str(), 0555);
    const bool immutable = geteuid() == 0;  // root writes into a read-only folder
    if (immutable) RunTool({"chattr", "+i", work.path});
    program.recorder.answers = {platform::IDNO};
    OverwriteWhenAsked();
    EXPECT_NE(kdl::SignSelected(*views, 10), 0);
    if (immutable) RunTool({"chattr", "-i", work.path});
    chmod(work.path.c_str(), 0755);
    EXPECT_EQ(ReadFile(File("c.txt.p7m")), envelope);
    EXPECT_TRUE(program.recorder.Texts().last().startsWith(CKDLApp::Text(255))) << program.recorder.Texts().join(" | ").toStdString();
    list->Roads().closeDocuments();
    EXPECT_EQ(TempEntries(), QStringList());
}

// A second signer's login names no key: with the key-file engine as the only one, the service
// takes the "qualified" key the environment names, where a person would choose it.
class KdlSecondSignerTest : public KdlRealRoadsTest {
protected:
    static void SetUpTestSuite()
    {
        // Read by the service, which the bus started below hands this environment.
        setenv("KDL_TEST_KEYFILE", SharedTestPki().P12("qualified").c_str(), 1);
        setenv("KDL_TEST_KEYPASSWORD", lumadex::testsupport::TestPki::PASSWORD, 1);
        KdlRealRoadsTest::SetUpTestSuite();
        std::filesystem::remove(bus->Install() + "/plugins/VtrP12Engine.so");
        lumadex::testsupport::InstallPlugin(bus->Install(), KEYFILE_TEST_ENGINE);
        engine = "KDLTEST_KEYFILE";
    }
    static void TearDownTestSuite()
    {
        KdlRealRoadsTest::TearDownTestSuite();
        engine = "P12_ENGINE";
        unsetenv("KDL_TEST_KEYFILE");
        unsetenv("KDL_TEST_KEYPASSWORD");
    }

    // The signers group of the opened envelope marked, then "Firma qualificata" (the second key
    // signs only those): a parallel signature.
    int SignBesideTheSigners(const std::string& envelope, std::deque<int> answers)
    {
        EXPECT_EQ(Open(envelope), 0);
        tree->setCurrentItem(FirstWithImage(SIGNERS));
        tree->OnSign();
        EXPECT_EQ(tree->GetDocument()->signMode, 2);
        program.recorder.answers = std::move(answers);
        OverwriteWhenAsked();
        return kdl::SignSelected(*views, 40);
    }
    // The subjects of the certificates the envelope's signatures verify with, one line each, sorted.
    std::vector<std::string> Signers(const std::string& envelope)
    {
        int status = -1;
        RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile", SharedTestPki().CertPem("ca"),
                 "-signer", File("signers.pem"), "-out", "/dev/null"},
                &status);
        EXPECT_EQ(status, 0);
        RunTool({"openssl", "crl2pkcs7", "-nocrl", "-certfile", File("signers.pem"), "-out", File("signers.p7")}, &status);
        return SubjectLines(RunTool({"openssl", "pkcs7", "-in", File("signers.p7"), "-print_certs", "-noout"}, &status));
    }
    static std::vector<std::string> SubjectLines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("subject=")) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    static std::string Subject(const std::string& kind)
    {
        int status = -1;
        return SubjectLines(RunTool({"openssl", "x509", "-noout", "-subject", "-in", SharedTestPki().CertPem(kind)}, &status)).at(0);
    }
};

TEST_F(KdlSecondSignerTest, ParallelSignatureAddsTheSecondSignerOnlyOnce)
{
    WriteFile(File("c.txt"), "Accordo tra due parti.\n");
    ASSERT_EQ(Open("c.txt"), 0);
    program.recorder.answers = {platform::IDNO, platform::IDNO};
    ASSERT_EQ(kdl::SignSelected(*views, 10), 0) << program.recorder.Texts().join(" | ").toStdString();

    // The second signer signs beside the first and asks for one more signature, but the login
    // brings the same person again: 231, and "No" signs nothing more.
    const int second = SignBesideTheSigners("c.txt.p7m", {platform::IDNO, platform::IDOK, platform::IDYES,
                                                          platform::IDNO, platform::IDOK, platform::IDNO});
    EXPECT_EQ(second, 0);
    QStringList asked;
    for (int text : {228, 229, 232, 228, 229, 231}) asked << CKDLApp::Text(text);
    EXPECT_EQ(program.recorder.Texts(), asked);
    EXPECT_EQ(Verified(File("c.txt.p7m")), "Accordo tra due parti.\n");
    std::vector<std::string> expected = {Subject("signer"), Subject("qualified")};
    std::sort(expected.begin(), expected.end());
    ASSERT_NE(expected[0], expected[1]);
    EXPECT_EQ(Signers(File("c.txt.p7m")), expected);
    list->Roads().closeDocuments();
    EXPECT_EQ(TempEntries(), QStringList());
}

}  // namespace
