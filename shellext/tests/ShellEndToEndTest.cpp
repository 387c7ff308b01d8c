// The helper's commands against the real signing service, started headless by activation on a
// private bus and logged on with a PKCS#12 key; the viewer is the stand-in made from its
// interface file, so that its answers can be scripted. Outputs are checked with openssl.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>

#include "clientkit/core/ClientTempFiles.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"
#include "platform/MessageBox.h"
#include "service/ServiceNames.h"
#include "service/tests/ServiceBus.h"
#include "shellext/helper/ShellCommand.h"
#include "testing/Files.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/UncheckedSigners.h"
#include "testing/peers/TsaPeer.h"

namespace {

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

constexpr const char* ELVARIS = "com.vantorel.Lumadex.Elvaris";

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

struct AnsweringPrompts : shellext::ShellPrompts {
    int answer = platform::IDYES;
    QStringList texts;
    int Box(const QString& text, unsigned flags) override
    {
        texts << text;
        return (flags & 0xf) == platform::MB_OK ? platform::IDOK : answer;
    }
    QString ChooseFile() override { return {}; }
    bool PersonCanAnswer() const override { return true; }
};

class ShellEndToEndTest : public ::testing::Test {
protected:
    static inline lumadex::testsupport::TsaPeer* tsa = nullptr;
    static inline servicetest::ServiceBus* bus = nullptr;
    static inline pid_t viewer = -1;

    static void SetUpTestSuite()
    {
        servicetest::EnsureApplication();
        tsa = new lumadex::testsupport::TsaPeer(SharedTestPki());
        bus = new servicetest::ServiceBus("Plugins\\TSSPlugin\\enabled=1\r\nPlugins\\TSSPlugin\\connectiontype=1\r\n"
                                          "Plugins\\TSSPlugin\\url=" + tsa->HttpUrl() + "\r\n");
        clientkit::CreateClientTempFolder();
        viewer = bus->Spawn({FAKE_SERVICE_PATH, ELVARIS_INTERFACE_XML, "com.vantorel.Lumadex.Elvaris.IIVisualizzatore",
                             "/com/vantorel/Lumadex/IVisualizzatore", ELVARIS});
        QDBusConnection probe = bus->Connect();
        ASSERT_TRUE(servicetest::WaitUntil(
            [&] { return probe.interface()->isServiceRegistered(QLatin1String(ELVARIS)).value(); }));
    }
    static void TearDownTestSuite()
    {
        if (viewer > 0) {
            kill(viewer, SIGTERM);
            waitpid(viewer, nullptr, 0);
        }
        delete bus;
        delete tsa;
    }

    void SetUp() override
    {
        connection = bus->Connect();
        Logon("signer");
    }

    // The service's login with one key of the test PKI, as a program with its own dialog sends it.
    void Logon(const std::string& kind)
    {
        ComVantorelLumadexIQVWrapperComInterface raw(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, connection);
        raw.setTimeout(60000);
        QDBusPendingReply<int> logon = raw.Logon("P12_ENGINE", Q(SharedTestPki().P12(kind)),
                                                 lumadex::testsupport::TestPki::PASSWORD, {});
        logon.waitForFinished();
        ASSERT_FALSE(logon.isError()) << logon.error().message().toStdString();
        ASSERT_EQ(logon.value(), 0);
    }

    // The command to its end; the text of its last box.
    QString RunCommand(int command, const QStringList& paths)
    {
        prompts.texts.clear();
        shellext::RunShellCommand(command, paths, shellext::ShellConfig(), prompts, connection);
        return prompts.texts.isEmpty() ? QString() : prompts.texts.last();
    }

    void Run(int command, const QStringList& paths)
    {
        EXPECT_TRUE(RunCommand(command, paths).endsWith(QStringLiteral("operation completed Successfully!")))
            << prompts.texts.join(u'|').toStdString();
    }

    // An openssl command that must succeed.
    void Openssl(std::vector<std::string> args)
    {
        args.insert(args.begin(), "openssl");
        int status = -1;
        const std::string output = RunTool(args, &status);
        ASSERT_EQ(status, 0) << output;
    }

    // A CAdES envelope of in, made by openssl with the test signer's key.
    void OpensslSign(const std::string& in, const std::string& out)
    {
        Openssl({"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in, "-signer",
                 SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-out", out});
    }

    void PushPreview(int reSignOrAdd, const QJsonArray& counterSigners)
    {
        QDBusInterface control(QLatin1String(ELVARIS), QStringLiteral("/Control"), QStringLiteral("test.Control"),
                               connection);
        const QJsonObject answer{{"i", QJsonArray{0, reSignOrAdd, 0}}, {"ai", QJsonArray{counterSigners}}, {"code", 0}};
        control.call(QStringLiteral("Push"), QStringLiteral("PreviewDocument"),
                     QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
    }

    // openssl cms -verify of a DER envelope against the test CA into out; the exit status.
    int Verify(const std::string& envelope, const std::string& out)
    {
        int status = -1;
        RunTool({"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile",
                 SharedTestPki().CertPem("ca"), "-out", out},
                &status);
        return status;
    }

    // How often part occurs in openssl's printout of the DER envelope.
    size_t Printed(const std::string& envelope, const std::string& part)
    {
        const std::string printed = RunTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", envelope});
        size_t count = 0;
        for (size_t at = 0; (at = printed.find(part, at)) != std::string::npos; ++at) ++count;
        EXPECT_GT(count, 0u) << printed.substr(0, 4000);
        return count;
    }

    TempDir work;
    QDBusConnection connection{QString()};
    AnsweringPrompts prompts;
};

TEST_F(ShellEndToEndTest, SignedFolderVerifiesWithOpensslAndComesBack)
{
    fs::create_directories(work / "data/s");
    WriteFile(work / "data/a.txt", "primo\n");
    WriteFile(work / "data/s/b.txt", "secondo\n");
    Run(1, {Q(work / "data")});
    ASSERT_TRUE(fs::exists(work / "data.vkr.p7m"));
    EXPECT_FALSE(fs::exists(work / "data.vkr"));
    ASSERT_EQ(Verify(work / "data.vkr.p7m", work / "content.zip"), 0);
    const std::string listing = RunTool({"unzip", "-Z1", work / "content.zip"});
    EXPECT_EQ(listing, "data/a.txt\ndata/s/\ndata/s/b.txt\n");

    fs::rename(work / "data", work / "kept");
    Run(0, {Q(work / "data.vkr.p7m")});
    EXPECT_EQ(ReadFile(work / "data/a.txt"), "primo\n");
    EXPECT_EQ(ReadFile(work / "data/s/b.txt"), "secondo\n");
    EXPECT_FALSE(fs::exists(work / "data.vkr"));
}

TEST_F(ShellEndToEndTest, ProtectedGroupOpensBackIntoItsFiles)
{
    Logon("encrypt");
    WriteFile(work / "a.txt", "uno\n");
    WriteFile(work / "b.txt", "due\n");
    Run(3, {Q(work / "a.txt"), Q(work / "b.txt")});
    ASSERT_TRUE(fs::exists(work / "archive.vks.enc"));
    EXPECT_FALSE(fs::exists(work / "archive.vks"));
    fs::remove(work / "a.txt");
    fs::remove(work / "b.txt");
    Run(0, {Q(work / "archive.vks.enc")});
    EXPECT_EQ(ReadFile(work / "a.txt"), "uno\n");
    EXPECT_EQ(ReadFile(work / "b.txt"), "due\n");
}

TEST_F(ShellEndToEndTest, TimeStampVerifiesWithOpenssl)
{
    tsa->ServeTimeStamps();
    WriteFile(work / "a.txt", "marcato\n");
    Run(7, {Q(work / "a.txt")});
    int status = -1;
    RunTool({"openssl", "ts", "-verify", "-data", work / "a.txt", "-in", work / "a.txt.tsr", "-token_in", "-CAfile",
             SharedTestPki().CertPem("ca")},
            &status);
    EXPECT_EQ(status, 0);

    // A folder whose archive's name is a person's link to nothing yet: the link stays as it is,
    // and the run fails naming it, with nothing stamped.
    fs::create_directories(work / "cartella");
    WriteFile(work / "cartella/b.txt", "nella cartella\n");
    fs::create_symlink("non-ancora.vkr", work / "cartella.vkr");
    const QString last = RunCommand(7, {Q(work / "cartella")});
    EXPECT_TRUE(last.contains(QStringLiteral("al nome %1 c'è già qualcosa").arg(Q(work / "cartella.vkr"))))
        << last.toStdString();
    EXPECT_TRUE(fs::is_symlink(work / "cartella.vkr"));
    EXPECT_EQ(fs::read_symlink(work / "cartella.vkr"), "non-ancora.vkr");
    EXPECT_FALSE(fs::exists(work / "cartella.vkr.tsr"));
}

TEST_F(ShellEndToEndTest, ParallelSignatureThenCounterSignaturesOfBothSigners)
{
    WriteFile(work / "a.txt", "firmato\n");
    PushPreview(0, {-1});
    Run(1, {Q(work / "a.txt")});
    ASSERT_EQ(Verify(work / "a.txt.p7m", work / "out1"), 0);

    PushPreview(2, {-1});  // a parallel signature, in place
    Run(1, {Q(work / "a.txt.p7m")});
    PushPreview(0, {0, 1, -1});
    Run(1, {Q(work / "a.txt.p7m")});
    ASSERT_EQ(Verify(work / "a.txt.p7m", work / "out2"), 0);
    EXPECT_EQ(ReadFile(work / "out2"), "firmato\n");
    // Each of the two signers carries a counter-signature among its unsigned attributes.
    EXPECT_EQ(Printed(work / "a.txt.p7m", "countersignature"), 2u);
}

// An envelope made elsewhere, whose signer no shipped engine can check (20127): Decifra/Verifica
// writes its content beside it and shows the report with that signer's text, and Firma adds a
// parallel signature after the preview; both end as done.
TEST_F(ShellEndToEndTest, OpensslSignedFileIsVerifiedAndSignedAgain)
{
    WriteFile(work / "a.txt", "altrove\n");
    OpensslSign(work / "a.txt", work / "b.txt.p7m");
    QDBusInterface control(QLatin1String(ELVARIS), QStringLiteral("/Control"), QStringLiteral("test.Control"),
                           connection);
    control.call(QStringLiteral("Reset"));
    Run(0, {Q(work / "b.txt.p7m")});
    EXPECT_EQ(ReadFile(work / "b.txt"), "altrove\n");
    QString shown;
    const QDBusReply<QStringList> calls = control.call(QStringLiteral("Calls"));
    for (const QString& text : calls.value()) {
        const QJsonArray call = QJsonDocument::fromJson(text.toUtf8()).array();
        if (call.at(0).toString() == u"ViewOperationResult") shown = call.at(1).toString();
    }
    EXPECT_EQ(lumadex::testsupport::UncheckedSigners(shown), 1) << shown.toStdString();

    PushPreview(2, {-1});
    Run(1, {Q(work / "b.txt.p7m")});
    ASSERT_EQ(Verify(work / "b.txt.p7m", work / "out"), 0);
    EXPECT_EQ(ReadFile(work / "out"), "altrove\n");
    EXPECT_EQ(Printed(work / "b.txt.p7m", "signatureAlgorithm"), 2u);  // one per signer
}

// An envelope inside another is opened one level, as openssl opens it: what lies under a ".p7m"
// name is still the signed envelope, never its bare content.
TEST_F(ShellEndToEndTest, NestedEnvelopeOpensOneLevelAsOpensslDoes)
{
    WriteFile(work / "x.txt", "firmato e poi cifrato\n");
    OpensslSign(work / "x.txt", work / "x.signed");
    Openssl({"cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", work / "x.signed", "-out",
             work / "x.txt.p7m.enc", SharedTestPki().CertPem("encrypt")});
    Openssl({"cms", "-decrypt", "-inform", "DER", "-in", work / "x.txt.p7m.enc", "-recip",
             SharedTestPki().CertPem("encrypt"), "-inkey", SharedTestPki().KeyPem("encrypt"), "-out",
             work / "x.openssl"});
    Logon("encrypt");
    Run(0, {Q(work / "x.txt.p7m.enc")});
    EXPECT_EQ(ReadFile(work / "x.txt.p7m"), ReadFile(work / "x.openssl"));
    ASSERT_EQ(Verify(work / "x.txt.p7m", work / "x.out"), 0);
    EXPECT_EQ(ReadFile(work / "x.out"), "firmato e poi cifrato\n");

    WriteFile(work / "y.txt", "firmato due volte\n");
    OpensslSign(work / "y.txt", work / "y.inner");
    OpensslSign(work / "y.inner", work / "y.txt.p7m.p7m");
    Run(0, {Q(work / "y.txt.p7m.p7m")});
    EXPECT_EQ(ReadFile(work / "y.txt.p7m"), ReadFile(work / "y.inner"));
    ASSERT_EQ(Verify(work / "y.txt.p7m", work / "y.out"), 0);
    EXPECT_EQ(ReadFile(work / "y.out"), "firmato due volte\n");
}

// A detached signature and a time-stamp token with their document beside: Decifra/Verifica checks
// them against it, with or without a change made to it since, and neither writes the document nor
// leaves anything else.
TEST_F(ShellEndToEndTest, DetachedSignatureAndTokenAreCheckedAgainstTheDocumentBeside)
{
    tsa->ServeTimeStamps();
    const std::string text = "documento firmato a parte\n";
    WriteFile(work / "doc.txt", text);
    Openssl({"cms", "-sign", "-binary", "-outform", "DER", "-in", work / "doc.txt", "-signer",
             SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-out",
             work / "doc.txt.p7m"});
    Run(7, {Q(work / "doc.txt")});
    ASSERT_TRUE(fs::exists(work / "doc.txt.tsr"));

    const struct {
        const char* envelope;
        std::string document;
        const char* last;
    } rows[] = {
        {"doc.txt.p7m", text, "Decrypt/Verify operation completed Successfully!"},
        {"doc.txt.p7m", "documento firmato a parte, poi cambiato\n", "Codice: 20115;"},
        {"doc.txt.tsr", text, "Decrypt/Verify operation completed Successfully!"},
        {"doc.txt.tsr", "documento firmato a parte, poi cambiato\n", "Codice: 20420;"},  // imprint mismatch
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.envelope + (" with " + row.document));
        WriteFile(work / "doc.txt", row.document);
        const QString last = RunCommand(0, {Q(work / row.envelope)});
        EXPECT_TRUE(last.contains(QLatin1String(row.last))) << prompts.texts.join(u'|').toStdString();
        // No question: the document is only read.
        EXPECT_EQ(prompts.texts.size(), 1) << prompts.texts.join(u'|').toStdString();
        EXPECT_EQ(ReadFile(work / "doc.txt"), row.document);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work.path)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"doc.txt", "doc.txt.p7m", "doc.txt.tsr"}));
    }
}

// An envelope altered after its signature: the failure is told, and nothing lies under the
// document's name afterwards, nor is a file already there touched.
TEST_F(ShellEndToEndTest, TamperedEnvelopeLeavesNoContent)
{
    WriteFile(work / "doc.txt", "documento originale\n");
    OpensslSign(work / "doc.txt", work / "signed.p7m");
    const std::string envelope = ReadFile(work / "signed.p7m");
    std::string contentAltered = envelope;
    const size_t at = contentAltered.find("originale");
    ASSERT_NE(at, std::string::npos);
    contentAltered[at] = 'O';
    std::string signatureAltered = envelope;
    signatureAltered.back() ^= 0x01;
    fs::remove(work / "doc.txt");

    for (const auto& [name, bytes] : {std::pair{"content", contentAltered}, std::pair{"signature", signatureAltered}}) {
        SCOPED_TRACE(name);
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over a file of the person's" : "new");
            WriteFile(work / "doc.txt.p7m", bytes);
            if (existing) WriteFile(work / "doc.txt", "mio\n");
            const QString last = RunCommand(0, {Q(work / "doc.txt.p7m")});
            EXPECT_TRUE(last.startsWith(QStringLiteral("Operazione Decrypt/Verify fallita!"))) << last.toStdString();
            EXPECT_EQ(fs::exists(work / "doc.txt"), existing);
            if (existing) {
                EXPECT_EQ(ReadFile(work / "doc.txt"), "mio\n");
            }
            for (const auto& entry : fs::directory_iterator(work.path))
                EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
            fs::remove(work / "doc.txt");
        }
    }
}

}  // namespace
