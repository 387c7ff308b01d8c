// The service client against a fake signing service made from the service's interface file:
// result mapping and texts, output names, opening in every mode, wiping, and the bus failing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <QKeyEvent>

#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>

#include "clientkit/core/ClientResources.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "clientkit/widgets/DefaultPrompts.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "platform/ResourceLibrary.h"
#include "service/BusFailure.h"
#include "platform/AtomicOutputHook.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TempDir.h"
#include "clientkit/core/tests/ZipTool.h"
#include "testing/TestPki.h"

using namespace clientkit;
using namespace clientkit::testsupport;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
using Answer = ClientPrompts::Answer;
namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QJsonObject Code(int code) { return {{"code", code}}; }

class ClientTest : public ::testing::Test {
 protected:
  // SetUp creates the client's temporary folder before Create, and a failure there stops the test.
  // Reset runs after Create, so each test starts from a cleared fake service and its Calls() lists
  // only what the test itself caused.
  void SetUp() override {
    ASSERT_TRUE(CreateClientTempFolder());
    ASSERT_EQ(client.Create(), 0);
    Reset();
  }
  // Only the entries inside the temporary folder are removed, not the folder itself, so the next
  // test's SetUp finds it and TempEntries starts again from "".
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(ClientTempFolder().toStdString())) fs::remove_all(entry.path());
  }
  // Each name is followed by one space, so an empty folder gives exactly "" and tests compare
  // against that string.
  std::string TempEntries() {
    std::string names;
    for (const auto& entry : fs::directory_iterator(ClientTempFolder().toStdString()))
      names += entry.path().filename().string() + " ";
    return names;
  }

  TempDir dir;
  // prompts is declared before client, so it is constructed before the client that receives its
  // address. Tests that reassign it keep the same object the client points to.
  ScriptedPrompts prompts;
  CQVWrapperClient client{&prompts};
  QString err;
};

// CheckResult counts 20102 as success with no text, and fails on 20103 with that code's text from
// the fake service.
TEST_F(ClientTest, ResultCheckTextsAndSession) {
  EXPECT_TRUE(client.CheckResult(20102, err));
  EXPECT_TRUE(err.isEmpty());
  EXPECT_FALSE(client.CheckResult(20103, err));
  EXPECT_EQ(err, "Testo del codice 20103");
  // Reset drops the calls made by the text lookups above, so the next two checks show that
  // Error2String(0) answers empty without calling the service.
  Reset();
  EXPECT_TRUE(client.Error2String(0).isEmpty());
  EXPECT_TRUE(Calls().empty());

  // Logon hands back the service's code and text on failure, and the logged-on flag stays false.
  // 20101 is then mapped to 0 and sets the flag.
  Push("Logon", Code(20103));
  EXPECT_EQ(client.Logon(err), 20103);
  EXPECT_EQ(err, "Testo del codice 20103");
  EXPECT_FALSE(client.IsLoggedOn());
  Push("Logon", Code(20101));
  EXPECT_EQ(client.Logon(err), 0);
  EXPECT_TRUE(client.IsLoggedOn());
  // All four strings go out empty, so the service does the asking.
  EXPECT_EQ(Calls("Logon").back(), (QJsonArray{"Logon", "", "", "", ""}));  // the service asks the user

  bool logged = false;
  Push("IsLogged", Code(1));
  EXPECT_EQ(client.IsLogged(logged, err), 0);
  EXPECT_TRUE(logged);
  QString name = "precedente";
  Push("UserDN", {{"s", QJsonArray{""}}});  // an empty answer leaves the name alone
  EXPECT_EQ(client.UserDN(name, err), 0);
  EXPECT_EQ(name, "precedente");
  Push("UserDN", {{"s", QJsonArray{QString::fromUtf8("CN=Niccolò Rossi")}}});
  EXPECT_EQ(client.UserDN(name, err), 0);
  EXPECT_EQ(name, QString::fromUtf8("CN=Niccolò Rossi"));

  // Close sends Logout, because the client is logged on, and then Release. A second Close sends
  // nothing, so closing twice is harmless.
  Reset();
  EXPECT_EQ(client.Close(), 0);
  EXPECT_FALSE(client.IsLoggedOn());
  EXPECT_EQ(Calls().size(), 2u);  // Logout, Release
  EXPECT_EQ(Calls("Logout").size(), 1u);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_EQ(Calls().size(), 2u);
}

// GetFileTypeP7 reads its three outputs from the "i" array in order. Packing them as encoding*100
// + kind*10 + detached turns 2, 1, 1 into 211.
TEST_F(ClientTest, FileTypeAndMembersWithoutCode) {
  int encoding = 9, kind = 9, detached = 9;
  Push("GetFileTypeP7", {{"i", QJsonArray{2, 1, 1}}});
  EXPECT_EQ(client.GetFileTypeP7("/x/a.p7m", encoding, kind, detached, err), 0);
  EXPECT_EQ(encoding * 100 + kind * 10 + detached, 211);
  // A failing code still has its text looked up, even though the answer also carries values.
  Push("GetFileTypeP7", {{"code", 20007}, {"i", QJsonArray{2, 1, 1}}});
  EXPECT_EQ(client.GetFileTypeP7("/x/missing.p7m", encoding, kind, detached, err), 20007);
  EXPECT_EQ(err, "Testo del codice 20007");

  // ShowUserCertsList and ShowAddressBook return 0 with nothing queued. RequestCerts maps the
  // service's 1 to 0.
  EXPECT_EQ(client.ShowUserCertsList(err), 0);
  EXPECT_EQ(client.ShowAddressBook(err), 0);
  Push("RequestCerts", Code(1));
  EXPECT_EQ(client.RequestCerts(err), 0);
  Push("InstallCerts", Code(0));
  EXPECT_EQ(client.InstallCerts(err), 0);
  ASSERT_FALSE(LoadResString(266).isEmpty());
  // Across these members, the only message shown to the person is resource string 266.
  EXPECT_EQ(prompts.messages, QStringList{LoadResString(266)});
}

// Every byte value 0 to 255 is sent and received as a Latin-1 string on the bus, and must come
// back unchanged.
TEST_F(ClientTest, BufferMembersCarryEveryByteValue) {
  QByteArray all;
  for (int b = 0; b < 256; ++b) all.append(char(b));
  const QString latin1 = QString::fromLatin1(all);
  // Two answers are queued, the envelope first and then the signer name the client asks for
  // afterwards.
  Push("P7CreateBuffer", {{"ay", QJsonArray{latin1}}, {"s", QJsonArray{"<PKCS7SIGNATURE/>"}}});
  Push("UserDN", {{"s", QJsonArray{"CN=Firmatario"}}});
  QByteArray envelope;
  QString signer, xml;
  EXPECT_EQ(client.P7CreateBuffer(0, all, QByteArray(), true, 0, true, envelope, 2, signer, xml, err), 0);
  EXPECT_EQ(envelope, all);
  EXPECT_EQ(signer, "CN=Firmatario");
  EXPECT_EQ(xml, "<PKCS7SIGNATURE/>");
  const QJsonArray sent = Calls("P7CreateBuffer").at(0);
  // The data goes out as Latin-1 text, the empty options as "", and the booleans as 1 or 0.
  EXPECT_EQ(sent, (QJsonArray{"P7CreateBuffer", latin1, 0, "", 1, 1, 0, 2}));

  // No envelope although the service said 0: nothing is handed out.
  envelope = "prima";
  Push("P7CreateBuffer", Code(0));
  // A success code with no "ay" in the answer becomes 20101, and the caller's envelope keeps its
  // old value.
  EXPECT_EQ(client.P7CreateBuffer(0, all, "opzioni", false, 0, false, envelope, 1, signer, xml, err), 20101);
  EXPECT_EQ(envelope, "prima");

  // The explicit length of 13 keeps the embedded NUL byte, which must reach the service intact as
  // the third element of the call.
  QByteArray content = QByteArray("dati\0staccati", 13);
  Push("P7OpenBuffer", {{"code", 20121}, {"ay", QJsonArray{latin1}}});
  // Code 20121 is returned as it is and is not turned into 0, yet the content from the answer is
  // still handed out.
  EXPECT_EQ(client.P7OpenBuffer(all, content, xml), 20121);  // unmapped
  EXPECT_EQ(content, all);
  EXPECT_EQ(Calls("P7OpenBuffer").at(0).at(2), QString::fromLatin1(QByteArray("dati\0staccati", 13)));
  Push("P7OpenBuffer", Code(0));
  EXPECT_EQ(client.P7OpenBuffer(all, content, xml), 0);
  EXPECT_EQ(content, all);  // an empty answer keeps the content
}

// The client estimates the size of the output and returns BUS_TOO_LARGE with a text before sending
// anything. Neither fake method records a call.
TEST_F(ClientTest, ABufferWhoseOutputCouldNotComeBackOverTheBusIsRefusedBeforeTheCall) {
  struct Case {
    const char* what;
    qsizetype size;
    int format;
  };
  // DER grows by the envelope around the content; base64 by a third besides.
  for (const Case& c : {Case{"DER just under the array limit", (qsizetype(64) << 20) - 100, 1},
                        Case{"base64 of 50 MB", 50'000'000, 2}}) {
    QByteArray envelope = "prima";
    QString signer, xml;
    err.clear();
    EXPECT_EQ(client.P7CreateBuffer(0, QByteArray(c.size, 'x'), {}, false, 0, false, envelope, c.format, signer, xml,
                                    err),
              wrapperbus::BUS_TOO_LARGE)
        << c.what;
    EXPECT_FALSE(err.isEmpty()) << c.what;
    EXPECT_EQ(envelope, "prima") << c.what;
  }
  QString xml;
  QByteArray content;
  // An input one byte over 64 MiB is refused for opening as well.
  EXPECT_EQ(client.P7OpenBuffer(QByteArray((qsizetype(64) << 20) + 1, 'x'), content, xml), wrapperbus::BUS_TOO_LARGE);
  EXPECT_TRUE(Calls("P7CreateBuffer").empty());
  EXPECT_TRUE(Calls("P7OpenBuffer").empty());
}

// SignFile writes the signature, then asks UserDN for the signer's name. Both answers are queued
// in that order.
TEST_F(ClientTest, SigningNamesTheSignerAndKeepsAFinishedSignature) {
  const QString in = Q(dir / "contratto.pdf"), out = Q(dir / "contratto.pdf.p7m");
  WriteFile(dir / "contratto.pdf", "pdf");
  QString signer, xml;
  Push("P7CreateFile", {{"write", "firmato"}, {"s", QJsonArray{"<r/>"}}});
  Push("UserDN", {{"s", QJsonArray{"CN=Firmatario"}}});
  EXPECT_EQ(client.SignFile(in, "", false, 1, true, true, out, 2, signer, xml, err), 0);
  EXPECT_EQ(signer, "CN=Firmatario");
  EXPECT_EQ(xml, "<r/>");
  // Besides the paths, the recorded call shows how SignFile's flags and format travel as integers.
  EXPECT_EQ(Calls("P7CreateFile").at(0), (QJsonArray{"P7CreateFile", in, out, 3, "", 1, 0, 1, 2}));

  // The name cannot be read (the service dies after signing): the signature still stands.
  Push("P7CreateFile", {{"write", "firmato"}});
  Push("UserDN", {{"exit", true}});
  EXPECT_EQ(client.SignFile(in, "", false, 1, false, false, out, 1, signer, xml, err), 0);
  EXPECT_TRUE(signer.isEmpty());

  xml.clear();
  // On failure the report from "s" is still handed back, along with the code and its text.
  Push("P7CreateFile", {{"code", 20103}, {"s", QJsonArray{"<errore/>"}}});
  EXPECT_EQ(client.P7CreateFile(0, in, out, "", true, 0, false, signer, xml, err), 20103);
  EXPECT_EQ(err, "Testo del codice 20103");
  EXPECT_EQ(xml, "<errore/>");  // the report comes back whatever the code
  EXPECT_EQ(Calls("P7CreateFile").back().at(6), 1);  // addSign
  EXPECT_EQ(Calls("P7CreateFile").back().at(8), 1);  // DER

  // A counter-signature of the third signer travels as its mode.
  Push("P7CreateFile", {{"write", "firmato"}});
  // The third argument is an int, not a flag: 12 goes out unchanged as element 6.
  EXPECT_EQ(client.SignFile(in, "", 12, 0, false, false, out, 1, signer, xml, err), 0);
  EXPECT_EQ(Calls("P7CreateFile").back().at(6), 12);
}

// An output name is derived by adding or removing an extension. Where that is impossible,
// NO_OUTPUT_NAME comes back before the service is called.
TEST_F(ClientTest, OutputNamesEncryptionAndTimeStamp) {
  const std::string readme = dir / "README";
  WriteFile(readme, "x");
  QString out, xml;
  EXPECT_EQ(client.EncryptFile(Q(readme), 1, out, xml, err), NO_OUTPUT_NAME);
  // The dot is in the folder name, not in the file name, so no extension can be cut.
  EXPECT_EQ(client.TimeStampFile(Q(dir / "no.ext/README"), out, err), NO_OUTPUT_NAME);
  QStringList temporary;
  EXPECT_EQ(client.OpenSignedFile(Q(readme), "", 0, temporary, xml, err), NO_OUTPUT_NAME);
  // A name that is only an extension: cut, it would name its folder. Refused without a question.
  WriteFile(dir / ".p7m", "busta");
  EXPECT_EQ(client.OpenSignedFile(Q(dir / ".p7m"), "", 0, temporary, xml, err), NO_OUTPUT_NAME);
  EXPECT_TRUE(err.endsWith(Q(dir / ".p7m"))) << err.toStdString();
  // No temporary folder: no temporary name, and it is not made here.
  fs::remove_all(ClientTempFolder().toStdString());
  EXPECT_EQ(client.OpenSignedFile(Q(dir / "a.pdf.p7m"), "", 1, temporary, xml, err), NO_OUTPUT_NAME);
  EXPECT_FALSE(fs::exists(ClientTempFolder().toStdString()));
  ASSERT_TRUE(CreateClientTempFolder());
  // None of the refusals above reached the service.
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(temporary.isEmpty());

  const std::string input = dir / "a.txt";
  WriteFile(input, "chiaro");
  // Encryption adds ".enc". Mode 1 deletes the input locally once the output is in place.
  Push("P7CreateFile", {{"write", "cifrato"}});
  EXPECT_EQ(client.EncryptFile(Q(input), 1, out, xml, err), 0);
  EXPECT_EQ(out, Q(input + ".enc"));
  EXPECT_FALSE(fs::exists(input));  // wiped by mode 1
  // Written under a free name beside the output, which takes the output's name once written.
  const QString written = Calls("P7CreateFile").at(0).at(2).toString();
  EXPECT_TRUE(written.startsWith(out + ".tmp") && written.endsWith(".enc")) << written.toStdString();
  EXPECT_EQ(Calls("P7CreateFile").at(0), (QJsonArray{"P7CreateFile", Q(input), written, 1, "", 0, 0, 0, 1}));
  EXPECT_EQ(ReadFile(input + ".enc"), "cifrato");

  WriteFile(input, "chiaro");
  Push("P7CreateFile", {{"write", "marca"}});
  EXPECT_EQ(client.TimeStampFile(Q(input), out, err), 0);
  EXPECT_EQ(out, Q(input + ".tsr"));
  // Time-stamping uses the same service call, with 2 as element 3 where encryption sent 1.
  EXPECT_EQ(Calls("P7CreateFile").at(1).at(3), 2);

  // Only where nothing stands: a link there, or a file put there while the service works, stays
  // as it is, and the input with it.
  fs::remove(input + ".tsr");
  // A dangling symlink already stands at the output name. The client refuses to replace it, names
  // it in err, and leaves the link as it was.
  fs::create_symlink("non-ancora.tsr", input + ".tsr");
  Push("P7CreateFile", {{"write", "marca"}});
  EXPECT_EQ(client.TimeStampFile(Q(input), out, err), OUTPUT_NOT_OPENED);
  EXPECT_TRUE(err.contains(Q(input + ".tsr"))) << err.toStdString();
  EXPECT_EQ(fs::read_symlink(input + ".tsr"), "non-ancora.tsr");
  fs::remove(input + ".enc");
  // "alter" makes the fake put a file with "!" at the final name while the call runs. The client
  // leaves that file and does not wipe the input.
  Push("P7CreateFile", {{"write", "cifrato"}, {"alter", Q(input + ".enc")}});
  EXPECT_EQ(client.EncryptFile(Q(input), 1, out, xml, err), OUTPUT_NOT_OPENED);
  EXPECT_TRUE(err.contains(Q(input + ".enc"))) << err.toStdString();
  EXPECT_EQ(ReadFile(input + ".enc"), "!");
  EXPECT_EQ(ReadFile(input), "chiaro");
  fs::remove(input + ".tsr");
  fs::remove(input + ".enc");

  // Sign, encrypt the signed file (wiping it), then wipe the input.
  Push("P7CreateFile", {{"write", "firmato"}});
  Push("P7CreateFile", {{"write", "cifrato"}});
  EXPECT_EQ(client.SignAndEncryptFile(Q(input), "", 0, false, 1, false, out, xml, err), 0);
  EXPECT_EQ(out, Q(input + ".p7m.enc"));
  EXPECT_FALSE(fs::exists(input));
  EXPECT_FALSE(fs::exists(input + ".p7m"));
  EXPECT_EQ(ReadFile(input + ".p7m.enc"), "cifrato");
}

// 20101 (nothing written) and a missing output used to count as success, after which the input
// was wiped: the user's only copy gone and no ciphertext.
TEST_F(ClientTest, EncryptionWithoutOutputKeepsTheInput) {
  const std::string input = dir / "unico.txt";
  // Each row is a service answer that leaves no usable ciphertext, and the code the client must
  // return for it. Code 0 with nothing written becomes 20101.
  struct Row {
    const char* name;
    QJsonObject answer;
    int expected;
  } rows[] = {{"20101", Code(20101), 20101},
              {"0 without output", Code(0), 20101},
              {"20121 with output", {{"code", 20121}, {"write", "x"}}, 20121}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(input, "unica copia");
    fs::remove(input + ".enc");
    QString out = "non toccato", xml;
    Push("P7CreateFile", row.answer);
    // Wipe mode 2 would ask the service's WipeFile. With no output, that call never happens, and
    // out keeps its old value.
    EXPECT_EQ(client.EncryptFile(Q(input), 2, out, xml, err), row.expected);
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(out, "non toccato");
    EXPECT_EQ(ReadFile(input), "unica copia");
    EXPECT_TRUE(Calls("WipeFile").empty());

    Push("P7CreateFile", row.answer);
    EXPECT_EQ(client.SignAndEncryptFile(Q(input), "", 0, false, 2, false, out, xml, err), row.expected);
    EXPECT_EQ(ReadFile(input), "unica copia");
    EXPECT_TRUE(Calls("WipeFile").empty());
    // Reset clears the recorded calls, so the checks on WipeFile apply to each row alone.
    Reset();
  }
}

// Mode 0 and an unknown mode such as 7 do nothing and call nothing. Mode 2 asks the service and
// returns its code. Mode 1 deletes locally.
TEST_F(ClientTest, WipeModes) {
  const std::string file = dir / "f.txt";
  WriteFile(file, "x");
  EXPECT_EQ(client.WipeFile(0, Q(file), err), 0);
  EXPECT_EQ(client.WipeFile(7, Q(file), err), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(Calls().empty());
  Push("WipeFile", Code(20103));
  EXPECT_EQ(client.WipeFile(2, Q(file), err), 20103);
  EXPECT_EQ(err, "Testo del codice 20103");
  EXPECT_EQ(client.WipeFile(2, Q(file), err), 0);
  EXPECT_EQ(Calls("WipeFile").at(1), (QJsonArray{"WipeFile", Q(file)}));
  EXPECT_EQ(client.WipeFile(1, Q(file), err), 0);
  EXPECT_FALSE(fs::exists(file));
  // Deleting a file that is already gone returns the errno value ENOENT, with a fixed text.
  EXPECT_EQ(client.WipeFile(1, Q(file), err), ENOENT);
  EXPECT_EQ(err, "Si è verificato un'errore durante la cancellazione del file");
}

// The deletion after an encryption removes only the file the service was given: another file
// renamed onto its name meanwhile stays, and the person is told that the plain file was kept.
TEST_F(ClientTest, DeletionAfterEncryptionRemovesOnlyTheFileEncrypted) {
  const std::string input = dir / "a.txt";
  struct Row {
    const char* what;
    // Signature plus encryption makes two writing calls, so two answers are queued.
    int creations;         // the service's calls that write
    std::string envelope;  // placed as the input is replaced
    std::function<int(QString& out, QString& xml)> encrypt;
  } rows[] = {
      {"encryption", 1, input + ".enc",
       [&](QString& out, QString& xml) { return client.EncryptFile(Q(input), 1, out, xml, err); }},
      {"signature and encryption", 2, input + ".p7m.enc",
       [&](QString& out, QString& xml) {
         return client.SignAndEncryptFile(Q(input), "", 0, false, 1, false, out, xml, err);
       }},
  };
  // The hook runs a callback at a named step of the atomic writer for one path. Here it swaps
  // another file onto the input's name just as the envelope takes its final name.
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : fs::directory_iterator(dir.path)) fs::remove_all(entry.path());
    WriteFile(input, "chiaro");
    for (int i = 0; i < row.creations; ++i) Push("P7CreateFile", {{"write", "cifrato"}});
    // The input is then a different file from the one encrypted. The client returns EEXIST, keeps
    // that file, and says in err that it was not deleted, while the envelope stays written.
    hook.At(LUMADEX_WRITER_REPLACES, row.envelope, [&] {
      WriteFile(dir / "altro.txt", "d'altri");
      fs::rename(dir / "altro.txt", input);
    });
    QString out, xml;
    err.clear();
    EXPECT_EQ(row.encrypt(out, xml), EEXIST);
    // Cancelling the hook inside the loop keeps it from firing on the next row's paths.
    hook.Cancel();
    EXPECT_EQ(ReadFile(input), "d'altri");
    EXPECT_EQ(ReadFile(row.envelope), "cifrato");
    EXPECT_TRUE(err.contains(Q(input) + " non è stato eliminato")) << err.toStdString();
  }
}

// Mode 0 opens beside the input, cutting ".p7m". The first run has no existing content, so it asks
// nothing.
TEST_F(ClientTest, OpenBesideTheInputAsksBeforeOverwriting) {
  fs::create_directories(dir / "dati");
  fs::create_directories(dir / "altro");
  const std::string input = dir / "dati/contratto.pdf.p7m";
  WriteFile(input, "busta");
  QStringList temporary;
  QString xml;
  Push("P7OpenFile", {{"write", "contenuto"}, {"s", QJsonArray{"<PKCS7SIGNATURE/>"}}});
  EXPECT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), 0);
  EXPECT_EQ(temporary, QStringList{Q(dir / "dati/contratto.pdf")});
  EXPECT_EQ(ReadFile(dir / "dati/contratto.pdf"), "contenuto");
  EXPECT_EQ(xml, "<PKCS7SIGNATURE/>");
  // Written under a free name beside the content's, one level opened.
  const QJsonArray sent = Calls("P7OpenFile").at(0);
  EXPECT_EQ(sent.at(1), Q(input));
  EXPECT_TRUE(sent.at(2).toString().startsWith(Q(dir / "dati/contratto.pdf.tmp"))) << sent.at(2).toString().toStdString();
  EXPECT_TRUE(sent.at(2).toString().endsWith(".pdf"));
  // Element 3 is 1, so only one envelope level is opened, unlike the 0 sent for mode 2 in
  // PlainFileReportOnly.
  EXPECT_EQ(sent.at(3), 1);

  // Each row answers the overwrite question. Yes leads to the save dialog, which returns picked.
  // No overwrites in place. Cancel, or Yes with the dialog closed empty, gives -1 with no service
  // call.
  struct Row {
    std::vector<Answer> answers;
    QString picked;
    QString expected;  // empty: given up
  } rows[] = {{{Answer::Yes}, Q(dir / "altro/copia"), Q(dir / "altro/copia.pdf")},
              {{Answer::Yes}, Q(dir / "altro/copia.pdf"), Q(dir / "altro/copia.pdf")},
              {{Answer::No}, "", Q(dir / "dati/contratto.pdf")},
              {{Answer::Cancel}, "", ""},
              {{Answer::Yes}, "", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.toStdString() + " " + row.picked.toStdString());
    Reset();
    fs::remove(dir / "altro/copia.pdf");
    WriteFile(dir / "dati/contratto.pdf", "contenuto");
    // prompts is rebuilt for every row, so the recorded questions, filters and messages hold only
    // that row's.
    prompts = ScriptedPrompts();
    prompts.answers.assign(row.answers.begin(), row.answers.end());
    if (!row.picked.isEmpty()) prompts.paths.push_back(row.picked);
    temporary.clear();
    Push("P7OpenFile", {{"write", "nuovo"}});
    const int result = client.OpenSignedFile(Q(input), "", 0, temporary, xml, err);
    ASSERT_EQ(prompts.questions.size(), 1);
    EXPECT_TRUE(prompts.questions[0].contains("risulta già esistente")) << prompts.questions[0].toStdString();
    if (row.expected.isEmpty()) {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(Calls("P7OpenFile").empty());
      EXPECT_EQ(ReadFile(dir / "dati/contratto.pdf"), "contenuto");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(temporary, QStringList{row.expected});
      EXPECT_EQ(ReadFile(row.expected.toStdString()), "nuovo");
      if (row.answers[0] == Answer::Yes) {
        EXPECT_EQ(prompts.filters, QStringList{"File .pdf (*.pdf);;Tutti i file (*)"});
      }
    }
  }
  // Since prompts is rebuilt each row, this is the last row's message alone: resource 238, shown
  // when the save dialog gives no name.
  EXPECT_EQ(prompts.messages, QStringList{LoadResString(238)});  // the cancelled save dialog

  // The content takes its name only where nothing stands, or over the file the person agreed to
  // overwrite, still that very file: a file put there while the envelope is opened, or put in the
  // place of the one agreed to, stays, and the opening fails naming it.
  struct Taken {
    const char* what;
    std::vector<Answer> answers;
    QJsonObject opening;
    // placing runs through the writer hook when the content is about to replace the file at its
    // final name.
    std::function<void()> placing;  // just before the content takes its name
  };
  const std::string content = dir / "dati/contratto.pdf";
  // In the first row nothing stands there and nothing is asked, but the fake writes "!" during the
  // call. In the second row the person agrees to overwrite, and the file is then moved away and
  // another put in its place.
  const Taken taken[] = {
      {"a file put there while the envelope is opened", {}, {{"write", "nuovo"}, {"alter", Q(content)}}, {}},
      {"another file in place of the one agreed to", {Answer::No}, {{"write", "nuovo"}},
       [&] {
         fs::rename(content, dir / "altro/via.pdf");
         WriteFile(content, "!");
       }},
  };
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  for (const Taken& row : taken) {
    SCOPED_TRACE(row.what);
    Reset();
    fs::remove(content);
    // The question only comes when a file stands there, so that file is written only for rows that
    // carry an answer.
    if (!row.answers.empty()) WriteFile(content, "contenuto");
    prompts = ScriptedPrompts();
    prompts.answers.assign(row.answers.begin(), row.answers.end());
    temporary.clear();
    Push("P7OpenFile", row.opening);
    if (row.placing) hook.At(LUMADEX_WRITER_REPLACES, content, row.placing);
    EXPECT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), OUTPUT_NOT_OPENED);
    hook.Cancel();
    EXPECT_TRUE(err.contains(Q(content))) << err.toStdString();
    EXPECT_EQ(ReadFile(content), "!");
    EXPECT_TRUE(temporary.isEmpty());
    // Only the envelope and the "!" file remain, so no temporary file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dati"), {}), 2);  // the envelope and that file
  }
}

// The program's own prompts: the question box and the save dialog, answered as a user would.
TEST_F(ClientTest, QuestionAndSaveDialogOfThePrograms) {
  // Here the real DefaultPrompts drive actual widgets. A second thread plays the user, answering
  // the box with Yes and then typing a name into the save dialog.
  ASSERT_TRUE(dialogdriver::StartGui());
  fs::create_directories(dir / "altro");
  const std::string input = dir / "contratto.pdf.p7m";
  WriteFile(input, "busta");
  WriteFile(dir / "contratto.pdf", "contenuto");
  DefaultPrompts programPrompts;
  CQVWrapperClient programClient(&programPrompts);
  ASSERT_EQ(programClient.Create(), 0);
  QStringList temporary;
  QString xml;

  dialogdriver::MessageBoxSeen question;
  // The thread starts before the blocking call, because the question box appears inside
  // OpenSignedFile.
  std::thread user([&] {
    question = dialogdriver::AnswerMessageBox(QMessageBox::Yes);
    auto dialog = dialogdriver::WaitForDialog(SAVE_DIALOG_NAME);
    dialogdriver::SetText(dialog, SAVE_NAME_FIELD, dir / "altro/copia");
    dialogdriver::Click(dialog, 1);
  });
  Push("P7OpenFile", {{"write", "nuovo"}});
  EXPECT_EQ(programClient.OpenSignedFile(Q(input), "", 0, temporary, xml, err), 0);
  user.join();
  EXPECT_NE(question.text.find("risulta già esistente"), std::string::npos) << question.text;
  EXPECT_EQ(temporary, QStringList{Q(dir / "altro/copia.pdf")});
  EXPECT_EQ(ReadFile(dir / "altro/copia.pdf"), "nuovo");
  // The content goes to the chosen place, and the file beside the input is left untouched.
  EXPECT_EQ(ReadFile(dir / "contratto.pdf"), "contenuto");

  // Escape on the question is no "No": nothing is overwritten.
  std::thread escape([] {
    dialogdriver::WaitUntil([] { return QApplication::activeModalWidget() != nullptr; });
    dialogdriver::OnGui([] {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(QApplication::activeModalWidget(), &key);
    });
  });
  EXPECT_EQ(programClient.OpenSignedFile(Q(input), "", 0, temporary, xml, err), -1);
  escape.join();
  EXPECT_EQ(ReadFile(dir / "contratto.pdf"), "contenuto");
}

TEST_F(ClientTest, PlainFileReportOnly) {
  const std::string input = dir / "nota.txt";
  WriteFile(input, "testo in chiaro");
  QStringList temporary;
  QString xml;
  int code = 0;
  // For 20102, the input is not an envelope, and the service's code comes back through the
  // optional last argument while the result is 0.
  Push("P7OpenFile", {{"code", 20102}, {"s", QJsonArray{"<PKCS7DATA/>"}}});
  EXPECT_EQ(client.OpenSignedFile(Q(input), "", 2, temporary, xml, err, &code), 0);
  EXPECT_EQ(code, 20102);
  EXPECT_EQ(xml, "<PKCS7DATA/>");
  ASSERT_EQ(temporary.size(), 1);
  // Mode 2 gives a copy name in the client's temporary folder that keeps the ".txt" extension. The
  // copy itself is already removed, since only the report was wanted.
  EXPECT_TRUE(temporary[0].startsWith(ClientTempFolder() + "/kdltmp"));
  EXPECT_TRUE(temporary[0].endsWith(".tmp.txt"));
  EXPECT_EQ(TempEntries(), "");  // the copy went with the report
  // Mode 2 sends 0 as the level count, where mode 0 sent 1.
  EXPECT_EQ(Calls("P7OpenFile").at(0).at(3), 0);  // every level

  // Mode 1 keeps the copy of the plain file as its content.
  temporary.clear();
  Push("P7OpenFile", Code(20102));
  EXPECT_EQ(client.OpenSignedFile(Q(input), "", 1, temporary, xml, err), 0);
  ASSERT_EQ(temporary.size(), 1);
  EXPECT_EQ(ReadFile(temporary[0].toStdString()), "testo in chiaro");
}

// A refused opening used to leave a copy of the encrypted input under the content's name.
TEST_F(ClientTest, RefusedOpeningLeavesNothingNamedLikeTheContent) {
  const std::string input = dir / "segreto.pdf.enc";
  WriteFile(input, "cifrato");
  // One refusal arrives without output, the other with a written file. Neither may leave anything
  // under the content's name or in the temporary folder, in modes 0, 1 or 3.
  for (const QJsonObject& answer : {Code(20305), QJsonObject{{"code", 20115}, {"write", "contenuto"}}}) {
    const int expected = answer.value("code").toInt();
    SCOPED_TRACE(expected);
    QStringList temporary;
    QString xml;
    for (int mode : {0, 1, 3}) {
      Push("P7OpenFile", answer);
      EXPECT_EQ(client.OpenSignedFile(Q(input), "", mode, temporary, xml, err), expected);
    }
    EXPECT_TRUE(temporary.isEmpty());
    EXPECT_FALSE(fs::exists(dir / "segreto.pdf"));
    EXPECT_EQ(TempEntries(), "");
    EXPECT_EQ(ReadFile(input), "cifrato");
  }
  // Code 0 without an output is no success either.
  QStringList temporary;
  QString xml;
  // Nothing is queued, and the result of 20101 shows that a success code with no file written is
  // treated as a failure.
  EXPECT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), 20101);
  EXPECT_TRUE(temporary.isEmpty());
}

// A signer whose certificate no engine could check (the suite ships none), or one failing among
// several: the content is the document, and the report says which signer is not verified.
TEST_F(ClientTest, UnverifiedSignersStillGiveTheContentAndTheReport) {
  const std::string input = dir / "firmato.pdf.p7m";
  WriteFile(input, "busta");
  // CERTIFICATE_CHECK_DISABLED passes CheckResult with no text. The loop expects the same of
  // SIGNER_NOT_VERIFIED through OpenSignedFile.
  EXPECT_TRUE(client.CheckResult(CERTIFICATE_CHECK_DISABLED, err));
  EXPECT_TRUE(err.isEmpty());
  for (int serviceCode : {SIGNER_NOT_VERIFIED, CERTIFICATE_CHECK_DISABLED}) {
    for (int mode : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << serviceCode << " mode " << mode);
      fs::remove(dir / "firmato.pdf");
      QStringList temporary;
      QString xml;
      int code = -1;
      // err is set beforehand, so the check below shows that a successful opening clears it.
      err = "precedente";
      Push("P7OpenFile", {{"code", serviceCode}, {"write", "contenuto"}, {"s", QJsonArray{"<PKCS7SIGNATURE/>"}}});
      ASSERT_EQ(client.OpenSignedFile(Q(input), "", mode, temporary, xml, err, &code), 0);
      EXPECT_EQ(code, serviceCode);  // the library's own code for whoever reads it
      EXPECT_TRUE(err.isEmpty());
      EXPECT_EQ(xml, "<PKCS7SIGNATURE/>");
      ASSERT_EQ(temporary.size(), 1);
      // Only mode 0 writes beside the input. Mode 2 returns a name whose file is already gone.
      if (mode == 0) {
        EXPECT_EQ(temporary[0], Q(dir / "firmato.pdf"));
      }
      if (mode == 2) {
        EXPECT_FALSE(fs::exists(temporary[0].toStdString()));  // only the report was wanted
      } else {
        EXPECT_EQ(ReadFile(temporary[0].toStdString()), "contenuto");
      }
      if (mode != 0) fs::remove(temporary[0].toStdString());
      EXPECT_EQ(ReadFile(input), "busta");
      Reset();
    }
  }
  // A nested level whose signer is not verified is taken off like any other.
  const std::string nested = dir / "annidato.pdf";
  WriteFile(nested, "esterno");
  // The answers alternate. The type check says the file is still an envelope, the opening writes
  // the inner content even with an unverified signer, and a second check ends the loop.
  Push("GetFileTypeP7", {{"i", QJsonArray{1, 1, 0}}});
  Push("P7OpenFile", {{"code", CERTIFICATE_CHECK_DISABLED}, {"write", "interno"}});
  Push("GetFileTypeP7", {{"i", QJsonArray{0, 0, 0}}});
  EXPECT_EQ(client.UnwrapNestedFile(Q(nested)), 0);
  EXPECT_EQ(ReadFile(nested), "interno");
}

TEST_F(ClientTest, ProtectedFolderIsRestoredInTheTemporaryFolder) {
  fs::create_directories(dir / "src/Pratica/sotto");
  WriteFile(dir / "src/Pratica/lettera.txt", "lettera");
  WriteFile(dir / "src/Pratica/sotto/allegato.pdf", "pdf");
  // The archive holds the folder "Pratica" with a subfolder, and the fake service copies it in as
  // the opened content.
  clientkit::testsupport::ZipInto(dir / "src", dir / "Pratica.vkr", {"Pratica"});
  const std::string input = dir / "x.vkr.p7m";
  WriteFile(input, "busta");

  // temporary starts with an entry, and holding exactly one afterwards shows that the list is
  // replaced, not appended to.
  QStringList temporary{"precedente"};
  QString xml;
  Push("P7OpenFile", {{"copyFrom", Q(dir / "Pratica.vkr")}});
  ASSERT_EQ(client.OpenSignedFile(Q(input), "", 1, temporary, xml, err), 0);
  ASSERT_EQ(temporary.size(), 1);
  const QString restored = temporary[0];
  // The folder the archive holds, not the archive's temporary name.
  EXPECT_EQ(restored, ClientTempFolder() + "/Pratica");
  EXPECT_TRUE(QDir(ClientTempFolder()).entryList({"kdltmp*"}, QDir::AllEntries).isEmpty());  // the archive is gone
  EXPECT_EQ(ReadFile(ClientTempFolder().toStdString() + "/Pratica/sotto/allegato.pdf"), "pdf");
  // A single GetFileTypeP7 call shows one nested-envelope check on the content.
  EXPECT_EQ(Calls("GetFileTypeP7").size(), 1u);  // the nested-envelope check
}

// A ".vks" content holds several files, which are unpacked beside the input and listed in archive
// order. The archive itself leaves nothing under its own name.
TEST_F(ClientTest, GroupArchiveUnpacksBesideTheInput) {
  fs::create_directories(dir / "src");
  WriteFile(dir / "src/uno.txt", "1");
  WriteFile(dir / "src/due.txt", "2");
  clientkit::testsupport::ZipInto(dir / "src", dir / "gruppo.zip", {"uno.txt", "due.txt"});
  const std::string input = dir / "archive.vks.enc";
  WriteFile(input, "busta");
  QStringList temporary;
  QString xml;
  Push("P7OpenFile", {{"copyFrom", Q(dir / "gruppo.zip")}});
  ASSERT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), 0);
  EXPECT_EQ(temporary, (QStringList{Q(dir / "uno.txt"), Q(dir / "due.txt")}));
  EXPECT_FALSE(fs::exists(dir / "archive.vks"));

  // Entries present: refusing to overwrite deletes the output.
  prompts.answers = {Answer::No};
  Push("P7OpenFile", {{"copyFrom", Q(dir / "gruppo.zip")}});
  EXPECT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), -1);
  EXPECT_EQ(err, "Operazione annullata.");
  EXPECT_EQ(prompts.questions.size(), 1);
  EXPECT_FALSE(fs::exists(dir / "archive.vks"));

  // A damaged or hostile archive: message 264, output deleted. A group holds bare names only.
  WriteFile(dir / "rotto.zip", "non un archivio");
  fs::create_directories(dir / "src/cartella");
  WriteFile(dir / "src/cartella/tre.txt", "3");
  clientkit::testsupport::ZipInto(dir / "src", dir / "cartella.zip", {"cartella"});
  for (const char* refused : {"rotto.zip", "cartella.zip"}) {
    SCOPED_TRACE(refused);
    prompts.messages.clear();
    Push("P7OpenFile", {{"copyFrom", Q(dir / refused)}});
    EXPECT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), -1);
    EXPECT_EQ(prompts.messages, QStringList{LoadResString(264)});
    EXPECT_FALSE(fs::exists(dir / "archive.vks"));
    EXPECT_FALSE(fs::exists(dir / "cartella"));
  }

  // A file of the person's under the archive's name is none of the opening's business.
  fs::remove(dir / "uno.txt");
  fs::remove(dir / "due.txt");
  WriteFile(dir / "archive.vks", "mio");
  temporary.clear();
  Push("P7OpenFile", {{"copyFrom", Q(dir / "gruppo.zip")}});
  ASSERT_EQ(client.OpenSignedFile(Q(input), "", 0, temporary, xml, err), 0);
  EXPECT_EQ(temporary, (QStringList{Q(dir / "uno.txt"), Q(dir / "due.txt")}));
  EXPECT_EQ(ReadFile(dir / "archive.vks"), "mio");
}

TEST_F(ClientTest, NestedEnvelopesAreUnwrappedWithinBounds) {
  const std::string file = dir / "annidato.pdf";
  WriteFile(file, "livello");
  // The service keeps answering "still an envelope" but the file never changes: one round.
  for (int i = 0; i < 40; ++i) Push("GetFileTypeP7", {{"i", QJsonArray{1, 1, 0}}});
  EXPECT_EQ(client.UnwrapNestedFile(Q(file)), 0);
  EXPECT_EQ(Calls("P7OpenFile").size(), 1u);

  // It changes every time and never ends: at most 16 rounds.
  Reset();
  // Each round writes different text, so only the level cap stops the loop. With MAX_UNWRAP_LEVELS
  // of 16, the writes run "livello 0" to "livello 15", and the last one read is "livello 15".
  for (int i = 0; i < 40; ++i) {
    Push("GetFileTypeP7", {{"i", QJsonArray{1, 1, 0}}});
    Push("P7OpenFile", {{"write", QString("livello %1").arg(i)}});
  }
  EXPECT_EQ(client.UnwrapNestedFile(Q(file)), 0);
  EXPECT_EQ(Calls("P7OpenFile").size(), size_t(CQVWrapperClient::MAX_UNWRAP_LEVELS));
  // Each level is written beside the file, never over the file being read.
  const QJsonArray first = Calls("P7OpenFile").at(0);
  EXPECT_EQ(first.at(1), Q(file));
  EXPECT_NE(first.at(2), Q(file));
  EXPECT_EQ(QFileInfo(first.at(2).toString()).absolutePath(), Q(dir.path));
  EXPECT_EQ(ReadFile(file), "livello 15");
  // Each level was written beside the file and then took its name, so only the file remains, with
  // no temporary or hidden entries.
  EXPECT_EQ(QDir(Q(dir.path)).entryList(QDir::Files | QDir::Hidden), QStringList{"annidato.pdf"});
}

TEST_F(ClientTest, BusFailuresBecomeNegativeCodes) {
  // The service dies during the call: the answer comes at once, not after a time-out.
  Push("P7CreateFile", {{"exit", true}});
  QString signer, xml;
  EXPECT_EQ(client.SignFile(Q(dir / "a.txt"), "", false, 0, false, false, Q(dir / "a.txt.p7m"), 1, signer, xml, err),
            wrapperbus::BUS_NO_REPLY);
  QStringList temporary;
  Push("P7OpenFile", {{"exit", true}});
  WriteFile(dir / "a.txt.p7m", "x");
  EXPECT_EQ(client.OpenSignedFile(Q(dir / "a.txt.p7m"), "", 1, temporary, xml, err), wrapperbus::BUS_NO_REPLY);
  EXPECT_FALSE(err.isEmpty());
  EXPECT_EQ(TempEntries(), "");

  Reset();
  // The fake answers with the bus error name that the client maps to BUS_CLOSING.
  Push("Logon", {{"error", wrapperbus::CLOSING_ERROR_NAME}});
  EXPECT_EQ(client.Logon(err), wrapperbus::BUS_CLOSING);

  // Nothing installed: Create fails and the instance stays usable for Close.
  CQVWrapperClient lonely(&prompts, QDBusConnection::connectToBus(EmptyBusAddress(), "empty"));
  EXPECT_EQ(lonely.Create(), wrapperbus::BUS_SERVICE_UNKNOWN);
  EXPECT_FALSE(lonely.IsCreated());
  EXPECT_EQ(lonely.Error2String(20103), "Errore 20103; errore non definito");
  EXPECT_EQ(lonely.Close(), 0);
}

// A failure on the bus is told for what it is, in the client's own words: the service, which may
// be gone, is never asked for its text.
TEST_F(ClientTest, BusFailuresAreToldWithoutAskingTheService) {
  struct Row {
    const char* what;
    QJsonObject answer;
    int code;
    QString text;
  };
  // Each row pairs a bus failure with the negative code and fixed local text expected for it. The
  // same four are applied to each of the five members below.
  const Row rows[] = {
      {"the bus lost", {{"error", "org.freedesktop.DBus.Error.Disconnected"}}, wrapperbus::BUS_DISCONNECTED,
       "La connessione al bus di sessione è stata perduta, e con essa il servizio di firma."},
      {"the service closing", {{"error", wrapperbus::CLOSING_ERROR_NAME}}, wrapperbus::BUS_CLOSING,
       "Il servizio di firma si sta chiudendo e non accetta altre richieste."},
      {"the service not started", {{"error", "org.freedesktop.DBus.Error.Spawn.ChildExited"}},
       wrapperbus::BUS_ACTIVATION_FAILED, "Il servizio di firma non è potuto partire."},
      {"the service ended during the call", {{"exit", true}}, wrapperbus::BUS_NO_REPLY,
       "Il servizio di firma non ha risposto (è terminato o ha lasciato il bus)."},
  };
  const QString input = Q(dir / "a.txt");
  WriteFile(dir / "a.txt", "testo");
  QString signer, xml, name;
  int encoding, kind, detached;
  bool logged;
  const std::vector<std::pair<const char*, std::function<int()>>> members = {
      {"SignFile", [&] { return client.SignFile(input, "", 0, 0, false, false, input + ".p7m", 1, signer, xml, err); }},
      {"GetFileTypeP7", [&] { return client.GetFileTypeP7(input, encoding, kind, detached, err); }},
      {"Logon", [&] { return client.Logon(err); }},
      {"IsLogged", [&] { return client.IsLogged(logged, err); }},
      {"ShowAddressBook", [&] { return client.ShowAddressBook(err); }},
  };
  // SignFile reaches the service through P7CreateFile, so its answer must be queued under that
  // name. The other members use their own names.
  const std::map<std::string, QString> called = {{"SignFile", "P7CreateFile"}};
  for (const Row& row : rows) {
    for (const auto& [member, call] : members) {
      Reset();
      Push(called.count(member) ? called.at(member) : member, row.answer);
      err = "prima";
      EXPECT_EQ(call(), row.code) << row.what << ", " << member;
      EXPECT_EQ(err, row.text) << row.what << ", " << member;
      EXPECT_EQ(client.Error2String(row.code), row.text) << row.what;
      // No Error2String call reaches the service, since it may be gone, and the text is built in
      // the client.
      EXPECT_TRUE(Calls("Error2String").empty()) << row.what << ", " << member;
    }
  }
  // A wipe says what it could not do, and why.
  Reset();
  // For a wipe, the bus text is appended after a colon to the wipe message, lower-cased at its
  // start and without the final period, and the file stays.
  Push("WipeFile", rows[0].answer);
  EXPECT_EQ(client.WipeFile(2, input, err), wrapperbus::BUS_DISCONNECTED);
  EXPECT_EQ(err, "Si è verificato un'errore durante la cancellazione del file: la connessione al bus di sessione è "
                 "stata perduta, e con essa il servizio di firma");
  EXPECT_EQ(ReadFile(dir / "a.txt"), "testo");
}

// Without a reached service (Create failed, or after Close) every member answers the not-connected
// code at once and touches nothing: before, each dereferenced the missing proxy.
TEST_F(ClientTest, EveryMemberAnswersNotConnectedWithoutTheService) {
  // There are two kinds of client with no service: one whose Create failed on an empty bus, and
  // one closed after a successful Create.
  CQVWrapperClient lonely(&prompts, QDBusConnection::connectToBus(EmptyBusAddress(), "empty-members"));
  ASSERT_NE(lonely.Create(), 0);
  CQVWrapperClient closed(&prompts);
  ASSERT_EQ(closed.Create(), 0);
  ASSERT_EQ(closed.Close(), 0);
  const QString input = Q(dir / "a.txt");
  WriteFile(dir / "a.txt", "testo");
  for (CQVWrapperClient* c : {&lonely, &closed}) {
    EXPECT_FALSE(c->IsConnected());
    // Not being connected shares its code with the lost bus, BUS_DISCONNECTED. Logout still
    // returns 0, like Close.
    constexpr int NOT_CONNECTED = wrapperbus::BUS_DISCONNECTED;
    QString signer, xml, name, output;
    QByteArray envelope, content;
    QStringList temporary;
    bool logged = true;
    int encoding, kind, detached;
    EXPECT_EQ(c->Logon(err), NOT_CONNECTED);
    EXPECT_FALSE(c->IsLoggedOn());
    EXPECT_EQ(c->Logout(), 0);
    EXPECT_EQ(c->IsLogged(logged, err), NOT_CONNECTED);
    EXPECT_EQ(c->UserDN(name, err), NOT_CONNECTED);
    EXPECT_EQ(c->GetFileTypeP7(input, encoding, kind, detached, err), NOT_CONNECTED);
    EXPECT_EQ(c->P7CreateBuffer(0, "x", {}, false, 0, false, envelope, 1, signer, xml, err), NOT_CONNECTED);
    EXPECT_EQ(c->P7CreateFile(0, input, input + ".p7m", "", false, 0, false, signer, xml, err), NOT_CONNECTED);
    EXPECT_EQ(c->SignFile(input, "", false, 0, false, false, input + ".p7m", 1, signer, xml, err), NOT_CONNECTED);
    EXPECT_EQ(c->EncryptFile(input, 1, output, xml, err), NOT_CONNECTED);
    EXPECT_EQ(c->TimeStampFile(input, output, err), NOT_CONNECTED);
    EXPECT_EQ(c->SignAndEncryptFile(input, "", 0, false, 1, false, output, xml, err), NOT_CONNECTED);
    EXPECT_EQ(c->P7OpenBuffer("x", content, xml), NOT_CONNECTED);
    EXPECT_EQ(c->OpenSignedFile(input + ".p7m", "", 1, temporary, xml, err), NOT_CONNECTED);
    EXPECT_EQ(c->UnwrapNestedFile(input), NOT_CONNECTED);
    EXPECT_EQ(c->WipeFile(2, input, err), NOT_CONNECTED);
    EXPECT_EQ(c->ShowUserCertsList(err), NOT_CONNECTED);
    EXPECT_EQ(c->ShowAddressBook(err), NOT_CONNECTED);
    EXPECT_EQ(c->RequestCerts(err), NOT_CONNECTED);
    EXPECT_EQ(c->InstallCerts(err), NOT_CONNECTED);
    // CheckResult does not ask the service for a text and falls back to the local generic one.
    EXPECT_FALSE(c->CheckResult(20103, err));
    EXPECT_EQ(err, "Errore 20103; errore non definito");
    EXPECT_TRUE(temporary.isEmpty());
    EXPECT_EQ(ReadFile(dir / "a.txt"), "testo");  // neither wiped nor replaced
  }
  // None of these members left anything in the temporary folder.
  EXPECT_EQ(TempEntries(), "");
}

// A window may close, and delete its client, while a call waits: the call then returns without
// touching the gone instance.
TEST_F(ClientTest, ClientDeletedDuringACall) {
  // The timer deletes the client at 20 ms while the fake delays its answer by 200 ms. The call
  // then runs through the raw caller pointer and must return BUS_DISCONNECTED without touching the
  // deleted object.
  auto doomed = std::make_unique<CQVWrapperClient>(&prompts);
  ASSERT_EQ(doomed->Create(), 0);
  CQVWrapperClient* caller = doomed.get();
  WriteFile(dir / "a.pdf.p7m", "busta");
  Push("P7OpenFile", {{"delay", 200}, {"write", "contenuto"}});
  QTimer::singleShot(20, [&] { doomed.reset(); });
  QStringList temporary;
  QString xml;
  EXPECT_EQ(caller->OpenSignedFile(Q(dir / "a.pdf.p7m"), "", 1, temporary, xml, err), wrapperbus::BUS_DISCONNECTED);
  EXPECT_FALSE(doomed);
  EXPECT_TRUE(temporary.isEmpty());
}

// While a 300 ms answer is awaited, the event loop keeps running, so the 10 ms timer ticks and
// sees IsCalling true. Once the call returns, IsCalling is false again.
TEST_F(ClientTest, DelayedAnswerKeepsTimersRunning) {
  int ticks = 0;
  bool callingSeen = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    callingSeen = callingSeen || client.IsCalling();
  });
  timer.start(10);
  Push("GetFileTypeP7", {{"delay", 300}});
  int encoding, kind, detached;
  EXPECT_EQ(client.GetFileTypeP7("/x/a.p7m", encoding, kind, detached, err), 0);
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(callingSeen);
  EXPECT_FALSE(client.IsCalling());
}

TEST(ClientResources, ItemsByKind) {
  ResourceItem item;
  item.text = "non toccato";
  // An unknown kind such as 7 fails and leaves the item as it was. Kinds 2 and 16 are accepted.
  EXPECT_FALSE(LoadResourceItem(7, 238, item));
  EXPECT_EQ(item.text, "non toccato");
  for (int kind : {2, 16}) EXPECT_TRUE(LoadResourceItem(kind, 238, item));
  EXPECT_TRUE(LoadResourceItem(RESOURCE_STRING, 238, item));
  EXPECT_EQ(item.text, LoadResString(238));
  EXPECT_TRUE(LoadResourceItem(RESOURCE_MENU, 10006, item));
  EXPECT_FALSE(item.templateText.isEmpty());
  // An unknown string id still succeeds, but with empty text, so callers must check the text and
  // not only the result.
  EXPECT_TRUE(LoadResourceItem(RESOURCE_STRING, 999999, item));
  EXPECT_TRUE(item.text.isEmpty());
}

}  // namespace

// Listing tests returns before the test bus or the application start. The bus starts before
// QApplication, and the resources must load from the stage folder before any test runs.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  StartTestBus();
  QApplication app(argc, argv);
  if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
  const int result = RUN_ALL_TESTS();
  StopTestBus();
  return result;
}
