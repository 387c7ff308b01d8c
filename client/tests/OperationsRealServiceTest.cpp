// The list's operations in process against the real signing service: a PKCS#12 key, the
// loopback time-stamp authority, a secure-erase engine that deletes, and an address book that
// answers without a window. Outputs checked with openssl and zipinfo.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>

#include <cstdlib>
#include <memory>

#include "client/DocumentPane.h"
#include "client/MainFrame.h"
#include "client/OpeningRoad.h"
#include "client/RowListView.h"
#include "client/SelectedOperations.h"
#include "client/SigningRoad.h"
#include "client/tests/KdlTestSupport.h"
#include "client/tests/ProgramFixture.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/widgets/MyTreeView.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"
#include "platform/MessageBox.h"
#include "service/ServiceNames.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/StagedLibrary.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/UncheckedSigners.h"
#include "testing/peers/TsaPeer.h"

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;

namespace {

// Turns a std::string into a QString, read as UTF-8 by fromStdString, for the Qt calls below.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Runs the program in process against one service bus and one time-stamp authority shared by the
// whole suite. ProgramFixture::SetUp calls BeforeStart before program.Start, so every test begins
// with a fresh bus connection, the client temporary folder created, and the signer's key logged
// on.
class OperationsRealServiceTest : public kdltest::ProgramFixture {
protected:
    // Created in SetUpTestSuite and deleted in TearDownTestSuite; every test in the suite sees the
    // same instance.
    static inline lumadex::testsupport::TsaPeer* tsa = nullptr;
    static inline servicetest::ServiceBus* bus = nullptr;

    static void SetUpTestSuite()
    {
        // Set before the bus and the engines exist, so it is already in place whenever they look
        // it up; the final 1 overwrites any value already there.
        setenv("KDL_TEST_RECIPIENT", SharedTestPki().CertDer("signer").c_str(), 1);
        // The authority must exist before the bus, because its HTTP URL is written into the bus's
        // settings.
        tsa = new lumadex::testsupport::TsaPeer(SharedTestPki());
        // Settings lines are joined with CRLF: the TSS plugin is on and points at the loopback
        // authority, and PABBasePlugin is off.
        bus = new servicetest::ServiceBus("Plugins\\TSSPlugin\\enabled=1\r\nPlugins\\TSSPlugin\\connectiontype=1\r\n"
                                          "Plugins\\TSSPlugin\\url=" + tsa->HttpUrl() + "\r\n"
                                          "Plugins\\PABBasePlugin\\enabled=0\r\n");
        // Both test engines go into the bus's install location, where the service finds its
        // plugins.
        lumadex::testsupport::InstallPlugin(bus->Install(), WIPE_TEST_ENGINE);
        lumadex::testsupport::InstallPlugin(bus->Install(), RECIPIENT_TEST_ENGINE);
    }
    static void TearDownTestSuite()
    {
        // Deleted in the reverse order of creation: the bus is configured with the authority's
        // URL.
        delete bus;
        delete tsa;
    }

    void BeforeStart() override
    {
        // A failed ASSERT here returns from BeforeStart, and ProgramFixture::SetUp then skips
        // program.Start because of HasFatalFailure.
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
        connection = bus->Connect();
        LogOn("signer");
    }

    // The login itself, with the key file, goes as the service's login dialog would send it.
    void LogOn(const std::string& kind)
    {
        // Talks to the service's interface directly, without the client, on this test's own
        // connection.
        ComVantorelLumadexIQVWrapperComInterface raw(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, connection);
        raw.setTimeout(60000);
        // Logs out first so no key from an earlier test or an earlier LogOn stays in the session;
        // the reply is only waited for, not checked.
        raw.Logout().waitForFinished();
        QDBusPendingReply<int> logon =
            raw.Logon("P12_ENGINE", Q(SharedTestPki().P12(kind)), lumadex::testsupport::TestPki::PASSWORD, {});
        logon.waitForFinished();
        ASSERT_FALSE(logon.isError()) << logon.error().message().toStdString();
        // The service answers 0 for a successful logon.
        ASSERT_EQ(logon.value(), 0);
    }
    std::string At(const std::string& name) const { return work.path + "/" + name; }
    // Replaces the selection with the named entries of work.path, adding to the list any name not
    // there yet. For example, Select({"data"}) on a list of two rows with no "data" adds it and
    // selects row 2, the last row.
    void Select(const std::vector<std::string>& names)
    {
        list->Selection()->clearSelection();
        for (const std::string& name : names) {
            const int existing = RowOf(name);
            if (existing < 0) {
                // A failed add ends Select at once, and the message names the entry.
                ASSERT_EQ(list->AddFileItem(Q(work.path), Q(name), kdl::NO_HINT), 0) << name;
            }
            // An added entry is taken to be the list's last row.
            const int row = existing < 0 ? list->Model().rowCount() - 1 : existing;
            list->Selection()->select(list->Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // Compares full paths under work.path; -1 means not listed, which the tests check with < 0.
    int RowOf(const std::string& name) const
    {
        for (int row = 0; row < list->Model().rowCount(); ++row) {
            if (list->PathOf(row) == Q(At(name))) return row;
        }
        return -1;
    }
    // Builds the tree whose archive listing the tests expect: data/a.txt, data/s/ and
    // data/s/b.txt.
    void MakeFolder()
    {
        QDir().mkpath(Q(At("data/s")));
        WriteFile(At("data/a.txt"), "primo\n");
        WriteFile(At("data/s/b.txt"), "secondo\n");
    }
    int Tool(const std::vector<std::string>& argv)
    {
        // Starts at -1, so a status that is never written reads as a failure to the tests, which
        // expect 0.
        int status = -1;
        RunTool(argv, &status);
        return status;
    }
    int DecryptTo(const std::string& envelope, const std::string& out, const std::string& kind = "signer")
    {
        // Opens a DER CMS envelope with the certificate and key of the given kind; 0 means openssl
        // decrypted it.
        return Tool({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip",
                     SharedTestPki().CertPem(kind), "-inkey", SharedTestPki().KeyPem(kind), "-out", out});
    }
    int VerifyToken(const std::string& data, const std::string& token)
    {
        // -token_in reads the file as a bare time-stamp token, checked against the data and the
        // test CA.
        return Tool({"openssl", "ts", "-verify", "-data", data, "-in", token, "-token_in", "-CAfile",
                     SharedTestPki().CertPem("ca")});
    }
    // Every recorded message box text, joined so a failing assertion shows what the program said.
    QString Boxes() const { return program.recorder.Texts().join(" | "); }

    TempDir work;
    // Starts unnamed; BeforeStart replaces it with the bus connection.
    QDBusConnection connection{QString()};
};

TEST_F(OperationsRealServiceTest, ProtectedFolderComesBackWhole)
{
    // Protecting encrypts for the logged-in user's own encryption key.
    LogOn("encrypt");
    MakeFolder();
    Select({"data"});
    // The plain folder and its intermediate archive are both gone; only the envelope is left and
    // listed.
    ASSERT_EQ(kdl::ProcessSelected(*views, 100, kdl::DELETE_PLAIN), 0) << Boxes().toStdString();
    EXPECT_FALSE(QFileInfo::exists(Q(At("data")))) << "the plain folder stays";
    EXPECT_FALSE(QFileInfo::exists(Q(At("data.vkr"))));
    ASSERT_GE(RowOf("data.vkr.enc"), 0);
    EXPECT_LT(RowOf("data"), 0);

    // The envelope holds the folder's archive, named from the folder down.
    ASSERT_EQ(DecryptTo(At("data.vkr.enc"), work.path + "/copia.zip", "encrypt"), 0);
    // zipinfo -1 prints one entry name per line.
    EXPECT_EQ(RunTool({"zipinfo", "-1", work.path + "/copia.zip"}), "data/a.txt\ndata/s/\ndata/s/b.txt\n");

    Select({"data.vkr.enc"});
    // Opening the envelope back restores the tree with its contents and lists it again, and leaves
    // no archive behind.
    ASSERT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), 0) << Boxes().toStdString();
    EXPECT_EQ(ReadFile(At("data/a.txt")), "primo\n");
    EXPECT_EQ(ReadFile(At("data/s/b.txt")), "secondo\n");
    EXPECT_GE(RowOf("data"), 0);
    EXPECT_FALSE(QFileInfo::exists(Q(At("data.vkr"))));
}

TEST_F(OperationsRealServiceTest, TimeStampsOfAFileAndAFolderVerify)
{
    // Until this call the authority does not answer time-stamp requests.
    tsa->ServeTimeStamps();
    WriteFile(At("atto.txt"), "Atto con data certa.\n");
    Select({"atto.txt"});
    ASSERT_EQ(kdl::ProcessSelected(*views, 70, kdl::KEEP_PLAIN), 0) << Boxes().toStdString();
    EXPECT_EQ(VerifyToken(At("atto.txt"), At("atto.txt.tsr")), 0);
    EXPECT_GE(RowOf("atto.txt.tsr"), 0);

    MakeFolder();
    Select({"data"});
    ASSERT_EQ(kdl::ProcessSelected(*views, 70, kdl::KEEP_PLAIN), 0) << Boxes().toStdString();
    // The archive stays beside its token, which certifies it.
    EXPECT_EQ(VerifyToken(At("data.vkr"), At("data.vkr.tsr")), 0);
    // The archive is kept beside its token, and the folder itself stays.
    EXPECT_EQ(RunTool({"zipinfo", "-1", At("data.vkr")}), "data/a.txt\ndata/s/\ndata/s/b.txt\n");
    EXPECT_TRUE(QFileInfo(Q(At("data"))).isDir());
}

TEST_F(OperationsRealServiceTest, SignAndEncryptGivesAnEnvelopeOfASignature)
{
    // Kept, then wiped: the wipe comes after the envelope, which still opens to the document.
    for (const bool wipe : {false, true}) {
        // Removes the envelope left by the first round, so the second one never meets an existing
        // file.
        QFile::remove(Q(At("contratto.txt.p7m.enc")));
        WriteFile(At("contratto.txt"), "Contratto firmato e cifrato.\n");
        Select({"contratto.txt"});
        ASSERT_EQ(kdl::OpenDocument(*views, RowOf("contratto.txt")), 0) << Boxes().toStdString();
        // Clears what opening the document recorded, so the checks below see only the signing's
        // messages.
        program.recorder.boxes.clear();
        // No time stamp; 259: delete the plain document or keep it.
        program.recorder.answers = {platform::IDNO, wipe ? platform::IDYES : platform::IDNO};
        // Answers are taken in order, one for each question the signing asks.
        ASSERT_EQ(kdl::SignSelected(*views, 30), 0) << Boxes().toStdString();
        EXPECT_FALSE(program.recorder.Texts().contains(kdl::CKDLApp::Text(260))) << Boxes().toStdString();

        ASSERT_EQ(DecryptTo(At("contratto.txt.p7m.enc"), At("firmato.p7m")), 0) << wipe;
        EXPECT_EQ(Tool({"openssl", "cms", "-verify", "-inform", "DER", "-in", At("firmato.p7m"), "-CAfile",
                        SharedTestPki().CertPem("ca"), "-out", At("verificato.txt")}),
                  0);
        EXPECT_EQ(ReadFile(At("verificato.txt")), "Contratto firmato e cifrato.\n");
        EXPECT_FALSE(QFileInfo::exists(Q(At("contratto.txt.p7m")))) << "the intermediate stays";
        // No signed or encrypted working copy is left in the client temporary folder.
        EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList({"*.p7m", "*.enc"}, QDir::Files).isEmpty());
        EXPECT_EQ(QFileInfo::exists(Q(At("contratto.txt"))), !wipe);
        // The plain document and its row go away only in the round that wipes it.
        EXPECT_EQ(RowOf("contratto.txt") >= 0, !wipe);
        EXPECT_GE(RowOf("contratto.txt.p7m.enc"), 0) << wipe;
        QFile::remove(Q(At("firmato.p7m")));
        QFile::remove(Q(At("verificato.txt")));
    }
}

// An envelope made elsewhere, whose signer no shipped engine can check (20127): Decifra/Verifica
// writes the content beside it, lists it, and shows the report as the library wrote it.
TEST_F(OperationsRealServiceTest, DecryptVerifyOfAnOpensslSignedFileGivesItsContent)
{
    WriteFile(At("lettera.txt"), "Lettera firmata altrove.\n");
    // -nodetach embeds the content in the signature and -binary keeps its bytes as they are, so
    // the content can be altered in place below.
    ASSERT_EQ(Tool({"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", At("lettera.txt"),
                    "-out", At("firmata.txt.p7m"), "-signer", SharedTestPki().CertPem("signer"), "-inkey",
                    SharedTestPki().KeyPem("signer")}),
              0);
    Select({"firmata.txt.p7m"});
    ASSERT_EQ(kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN), 0) << Boxes().toStdString();
    // No message box is shown for a signer that cannot be checked.
    EXPECT_EQ(Boxes(), "");
    EXPECT_EQ(ReadFile(At("firmata.txt")), "Lettera firmata altrove.\n");
    EXPECT_GE(RowOf("firmata.txt"), 0);
    ASSERT_NE(views->tree.GetDocument(), nullptr);
    const QString report = views->tree.GetDocument()->report;
    EXPECT_EQ(lumadex::testsupport::UncheckedSigners(report), 1) << report.toStdString();

    // A copy altered on its way, opened over an existing content whose overwrite the person
    // allows: the existing file keeps its bytes, nothing altered takes its place.
    WriteFile(At("firmata.txt"), "Versione precedente.\n");
    std::string altered = ReadFile(At("firmata.txt.p7m"));
    // Changes one byte of the embedded content, at the first occurrence of "altrove", so the
    // signature no longer matches it.
    altered[altered.find("altrove")] = 'A';
    WriteFile(At("firmata.txt.p7m"), altered);
    program.recorder.boxes.clear();
    program.recorder.answers = {platform::IDNO};  // "NO  Sovrascrivi il file"
    Select({"firmata.txt.p7m"});
    // Its result is not checked; only the messages and the files are.
    kdl::ProcessSelected(*views, 60, kdl::KEEP_PLAIN);
    EXPECT_TRUE(Boxes().contains("risulta già esistente")) << Boxes().toStdString();
    EXPECT_EQ(ReadFile(At("firmata.txt")), "Versione precedente.\n");
    // Exactly these three files remain, hidden ones included, so no partial output was left beside
    // them.
    EXPECT_EQ(QDir(Q(work.path)).entryList(QDir::Files | QDir::Hidden), (QStringList{"firmata.txt", "firmata.txt.p7m", "lettera.txt"}));
}

TEST_F(OperationsRealServiceTest, SecureDeleteGoesThroughTheWipeEngine)
{
    WriteFile(At("bozza.txt"), "da cancellare\n");
    MakeFolder();
    // Each name is copied into a std::string, so At and RowOf take it as they do everywhere else.
    for (const std::string name : {"bozza.txt", "data"}) {
        Select({name});
        ASSERT_EQ(kdl::ProcessSelected(*views, 90, kdl::WIPE_PLAIN), 0) << name << ": " << Boxes().toStdString();
        EXPECT_FALSE(QFileInfo::exists(Q(At(name)))) << name;
        EXPECT_LT(RowOf(name), 0) << name;
    }
    // After both wipes the working folder holds nothing, not even hidden or system entries.
    EXPECT_TRUE(QDir(Q(work.path)).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
}

}  // namespace
