// The main client's service wrappers against the fake service: what reaches the service in
// which order, and when a result counts as success.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "client/FileDigest.h"
#include "client/KdlServiceClient.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/AtomicOutput.h"
#include "platform/AtomicOutputHook.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using lumadex::testsupport::WriteFile;

namespace {

// Turns the std::string paths that the temp-dir helpers build into the QString the client API
// takes.
QString Q(const std::string& s) { return QString::fromStdString(s); }
// A service answer with only a result code: no file is written and no report comes back, so it
// stands for a refusal or an answer without output.
QJsonObject Code(int code) { return {{"code", code}}; }
// A successful answer. The assertions show that "busta" ends up as the output file's content and
// the single "s" string comes back as the xml report. A non-zero code keeps that shape, for
// answers that write and still fail.
QJsonObject Written(int code = 0) { return {{"code", code}, {"write", "busta"}, {"s", QJsonArray{"<report/>"}}}; }

class KdlServiceClientTest : public ::testing::Test {
protected:
    // The client temp folder must exist before Create, because later tests assert that working
    // files land inside it and that it is empty afterwards.
    void SetUp() override
    {
        ASSERT_TRUE(clientkit::CreateClientTempFolder());
        ASSERT_EQ(client.Create(), 0);
        // The fixture calls Reset here, and again before each case or section that reuses it, so
        // the Calls counted afterwards come only from that case.
        Reset();
        // The file name has a dot, so it passes the check that answers 6001 for "senzapunto"
        // below.
        WriteFile(dir.path + "/a.pdf", "contenuto");
    }
    TempDir dir;
    kdl::CQVWrapperClient client;
    // These output arguments are shared by every call. Tests clear or preset them where an earlier
    // value could make a failed call look right.
    QString signer, xml, err, output;
};

TEST_F(KdlServiceClientTest, SignWrappersMapTheSignModeAndKeepTheArgumentOrder)
{
    struct Case {
        int family;  // 0 plain, 1 XML, 2 PDF
        bool qualified;
        int signMode;
        int operation;
        int addSign;
    };
    // The table pins the mapping. Operation follows family and qualified: plain 0/3, XML 4/5, PDF
    // 6/7. addSign follows signMode: 2 becomes 1, 11 and 12 pass through, 0 and 1 become 0, and -1
    // becomes 0 except for XML, where it stays -1.
    const Case cases[] = {
        {0, false, -1, 0, 0}, {0, false, 0, 0, 0}, {0, true, 1, 3, 0},  {0, false, 2, 0, 1},
        {0, false, 12, 0, 12}, {1, false, -1, 4, -1}, {1, true, 2, 5, 1}, {2, false, 1, 6, 0},
        {2, true, 11, 7, 11},
    };
    const QString input = Q(dir.path + "/a.pdf");
    const QString out = input + ".p7m";
    for (const Case& c : cases) {
        Reset();
        // Removing the output first means every case writes where nothing stands, not over the
        // previous case's file.
        QFile::remove(out);
        Push("P7CreateFile", Written());
        // The second answer is the one the signer name is read from, after the signing call.
        Push("UserDN", {{"s", QJsonArray{"CN=Mario Rossi"}}});
        // -2 is returned by no wrapper here, so a family value outside 0..2 fails the expectation
        // instead of passing silently.
        int result = -2;
        if (c.family == 0) result = client.SignFile(input, "", c.signMode, 1, c.qualified, true, out, signer, xml, err);
        if (c.family == 1) result = client.SignXmlFile(input, "", c.signMode, 1, c.qualified, true, out, signer, xml, err);
        if (c.family == 2) result = client.SignPdfFile(input, "", c.signMode, 1, c.qualified, true, out, signer, xml, err);
        EXPECT_EQ(result, 0) << c.signMode;
        const auto calls = Calls("P7CreateFile");
        ASSERT_EQ(calls.size(), 1u);
        // Fixes the argument order: input, output, the mapped operation, the empty string and the
        // 1 given to the wrapper, then addSign.
        EXPECT_EQ(calls[0], (QJsonArray{"P7CreateFile", input, out, c.operation, "", 1, c.addSign, 1, 1}));
        EXPECT_EQ(signer, "CN=Mario Rossi");
        EXPECT_EQ(xml, "<report/>");
    }
}

TEST_F(KdlServiceClientTest, OutputsCountOnlyWithCodeZeroAndTheFileWritten)
{
    const QString input = Q(dir.path + "/a.pdf");
    // 20101 is accepted by the result check, but nothing was written: the plaintext must stay.
    Push("P7CreateFile", Code(20101));
    EXPECT_EQ(client.ProtectFile(input, 1, output, xml, err), 20101);
    EXPECT_TRUE(QFile::exists(input));
    EXPECT_TRUE(output.isEmpty());
    // No wipe is requested, because the plaintext is the only copy.
    EXPECT_TRUE(Calls("WipeFile").empty());

    // A refusal still hands back the report.
    Push("P7CreateFile", {{"code", 1234}, {"s", QJsonArray{"<rifiuto/>"}}});
    EXPECT_EQ(client.ProtectFile(input, 1, output, xml, err), 1234);
    EXPECT_EQ(xml, "<rifiuto/>");
    // err carries the service's text for the code, alongside the report.
    EXPECT_EQ(err, "Testo del codice 1234");

    // Reset lets index 0 below refer to the successful call, not to the two before it.
    Reset();
    Push("P7CreateFile", Written());
    EXPECT_EQ(client.ProtectFile(input, 1, output, xml, err), 0);
    // Written under a free name beside the output, which takes its name once written.
    const QString written = Calls("P7CreateFile")[0][2].toString();
    EXPECT_TRUE(written.startsWith(input + ".enc.tmp") && written.endsWith(".enc")) << written.toStdString();
    // ProtectFile's wipe mode 1 does not show up in the arguments. Operation 1 and "ONLYME" are
    // fixed by the wrapper.
    EXPECT_EQ(Calls("P7CreateFile")[0], (QJsonArray{"P7CreateFile", input, written, 1, "ONLYME", 0, 0, 0, 1}));
    // output reports the final name, ".enc" appended to the input, not the temporary one the
    // service wrote.
    EXPECT_EQ(output, input + ".enc");
    EXPECT_FALSE(QFile::exists(input));  // wipe mode 1 deletes the plaintext
}

// Sign and encrypt never writes beside the user's file until the envelope is whole, checks the
// document before anything is placed or wiped, and wipes last.
TEST_F(KdlServiceClientTest, SignAndEncryptPlacesTheEnvelopeThenWipes)
{
    struct Case {
        const char* what;
        QJsonObject encryption;  // the service's answer to the encryption
        int wipeMode;
        QJsonObject wipe;        // the service's answer to a secure wipe
        bool changed;            // the document differs from the digest given
        // 0 on success, kdl::DOCUMENT_CHANGED when the digest does not match, -1 when the
        // envelope's name is not free to take, or else the service's code.
        int result;
        const char* envelope;    // what the envelope's name holds afterwards; null: nothing
        bool plainKept;
        const char* errStart;
        const char* before = nullptr;  // an envelope there before, of the user's
        bool agreed = false;           // the user agreed to overwrite it
        bool replaced = false;         // another file renamed onto the document's name meanwhile
    };
    const QString plain = Q(dir.path + "/b.txt");
    // Signing adds ".p7m" and encrypting adds ".enc", so the envelope's final name carries both.
    const QString envelope = plain + ".p7m.enc";
    // The envelope takes its name only where nothing stands, or over the one the user agreed to
    // overwrite: one put there while the service works stays, and so does the plain document.
    QJsonObject takenMeanwhile = Written();
    // Like Written, but with an "alter" entry naming the envelope path. That case expects the path
    // to hold "!" afterwards and the call to return -1.
    takenMeanwhile["alter"] = envelope;
    const Case cases[] = {
        {"kept", Written(), 0, {}, false, 0, "busta", true, ""},
        {"deleted", Written(), 1, {}, false, 0, "busta", false, ""},
        {"secure wipe refused", Written(), 2, Code(4242), false, 0, "busta", true, "Testo del codice 4242"},
        {"changed while signing", Written(), 1, {}, true, kdl::DOCUMENT_CHANGED, nullptr, true, ""},
        {"encryption without output", Code(20101), 1, {}, false, 20101, nullptr, true, "Testo del codice 20101"},
        {"encryption refused", Code(1234), 1, {}, false, 1234, nullptr, true, "Testo del codice 1234"},
        {"overwriting the envelope agreed to", Written(), 1, {}, false, 0, "busta", false, "", "vecchia busta", true},
        {"an envelope nobody agreed to overwrite", Written(), 1, {}, false, -1, "vecchia busta", true, "", "vecchia busta"},
        {"an envelope put there while the service works", takenMeanwhile, 1, {}, false, -1, "!", true, ""},
        {"another file in the place of the document", Written(), 1, {}, false, 0, "busta", true,
         "Si è verificato un'errore durante la cancellazione del file", nullptr, false, true},
    };
    // The hook runs a callback at a named point of the atomic writer. Only the "replaced" case
    // uses it, to swap the document while the envelope is being placed.
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    for (const Case& c : cases) {
        Reset();
        // Rewritten each case, because the cases that wipe leave no plaintext behind.
        WriteFile(plain.toStdString(), "testo");
        // A signed file of the same name is the user's own: never touched.
        WriteFile(dir.path + "/b.txt.p7m", "firmato prima");
        QFile::remove(envelope);
        if (c.before) WriteFile(envelope.toStdString(), c.before);
        // The identity of the existing envelope is passed only when the user agreed, so only that
        // very file may be overwritten. Any other file at the name makes the call fail with -1.
        const std::optional<platform::FileIdentity> replaces =
            c.agreed ? platform::RegularFileAt(envelope.toStdString()) : std::nullopt;
        QByteArray digest;
        ASSERT_EQ(kdl::ComputeFileSha1(plain, digest), 0);
        // Flipping the lowest bit of the first digest byte makes the digest differ from the file,
        // as if the document changed after it was hashed.
        if (c.changed) digest[0] = char(digest[0] ^ 1);
        // The first answer is for the signing pass and the second for the encryption pass, which
        // reads the signing pass's output.
        Push("P7CreateFile", Written());
        Push("P7CreateFile", c.encryption);
        // Only the secure-wipe case (mode 2) reaches the service for the wipe, so only it gets a
        // queued answer.
        if (!c.wipe.isEmpty()) Push("WipeFile", c.wipe);
        // output is both input and output: it names the envelope wanted and comes back as the one
        // placed.
        output = envelope;
        err.clear();
        if (c.replaced)
            hook.At(LUMADEX_WRITER_REPLACES, envelope.toStdString(), [&] {
                WriteFile(dir.path + "/altro.txt", "d'altri");
                ASSERT_EQ(rename((dir.path + "/altro.txt").c_str(), plain.toUtf8().constData()), 0);
            });
        EXPECT_EQ(client.SignAndEncryptFile(plain, "", 0, false, c.wipeMode, false, output, xml, err, digest, replaces),
                  c.result)
            << c.what;
        // Without Cancel, the callback would fire again in later cases that place an envelope at
        // the same path.
        hook.Cancel();
        if (c.replaced) {
            EXPECT_EQ(lumadex::testsupport::ReadFile(plain.toStdString()), "d'altri") << c.what;
        }
        EXPECT_EQ(QFile::exists(envelope), c.envelope != nullptr) << c.what;
        if (c.envelope) {
            EXPECT_EQ(lumadex::testsupport::ReadFile(envelope.toStdString()), c.envelope) << c.what;
        }
        EXPECT_EQ(QFile::exists(plain), c.plainKept) << c.what;
        // The existing b.txt.p7m must survive every case, because signing writes into the client
        // temp folder and never beside the document.
        EXPECT_EQ(lumadex::testsupport::ReadFile(dir.path + "/b.txt.p7m"), "firmato prima") << c.what;
        if (c.result == -1) {
            // For a taken name, err ends with a newline and the path of the envelope that could
            // not be placed.
            EXPECT_TRUE(err.endsWith(u'\n' + envelope)) << c.what << ": " << err.toStdString();
        } else if (*c.errStart) {
            EXPECT_TRUE(err.startsWith(c.errStart)) << c.what << ": " << err.toStdString();
        } else {
            EXPECT_TRUE(err.isEmpty()) << c.what << ": " << err.toStdString();
        }
        // A success that keeps a plaintext the user asked to wipe must still name the envelope in
        // err. This covers the refused secure wipe and the replaced document.
        if (c.result == 0 && c.plainKept && c.wipeMode != 0) {
            EXPECT_TRUE(err.contains(envelope)) << c.what;
        }
        // Both service steps wrote private files of the temporary folder, and none is left.
        const auto calls = Calls("P7CreateFile");
        ASSERT_EQ(calls.size(), 2u) << c.what;
        EXPECT_EQ(calls[0][1].toString(), plain);
        // The signed intermediate is a private temp file, never a ".p7m" beside the user's
        // document.
        EXPECT_TRUE(clientkit::IsInsideClientTempFolder(calls[0][2].toString())) << c.what;
        EXPECT_EQ(calls[1][1].toString(), calls[0][2].toString());
        EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::Files).isEmpty()) << c.what;
        // Hidden files are included so that dot-prefixed working files are counted too. Only the
        // finished envelope may remain beside the document.
        EXPECT_EQ(QDir(Q(dir.path)).entryList({"*.enc", "*.part", "kdltmp*"}, QDir::Files | QDir::Hidden),
                  c.envelope ? QStringList{"b.txt.p7m.enc"} : QStringList()) << c.what;
    }

    // An already signed document: the envelope is the name asked for, not one more ".p7m".
    Reset();
    const QString signedPath = Q(dir.path + "/b.txt.p7m");
    QFile::remove(signedPath + ".enc");
    Push("P7CreateFile", Written());
    Push("P7CreateFile", Written());
    output = signedPath + ".enc";
    // No digest or identity is given here, so the call uses its defaults. Wipe mode 0 keeps the
    // signed input.
    EXPECT_EQ(client.SignAndEncryptFile(signedPath, "", 0, false, 0, false, output, xml, err), 0);
    EXPECT_EQ(output, signedPath + ".enc");
    EXPECT_TRUE(QFile::exists(signedPath + ".enc"));
    EXPECT_FALSE(QFile::exists(signedPath + ".p7m"));
    EXPECT_FALSE(QFile::exists(signedPath + ".p7m.enc"));
}

TEST_F(KdlServiceClientTest, CounterSignaturesOnePassPerSignerOnTheFileJustWritten)
{
    const QString input = Q(dir.path + "/a.pdf.p7m");
    const QString out = Q(dir.path + "/copia.pdf.p7m");
    WriteFile(input.toStdString(), "busta");
    Push("P7CreateFile", Written());
    Push("P7CreateFile", {{"code", 0}, {"write", "busta controfirmata due volte"}});
    // Two signer indexes mean two service passes: the first writes the output, the second reads
    // it.
    EXPECT_EQ(client.CounterSignFile(input, "", 0, false, false, {0, 2}, out, signer, xml, err), 0);
    const auto calls = Calls("P7CreateFile");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][1], input);
    EXPECT_EQ(calls[0][2], out);
    // Argument 6 is 10 plus the signer index: 10 for signer 0 here, and 12 for signer 2 below.
    EXPECT_EQ(calls[0][6], 10);
    // The service never writes over its input: the second pass goes to a working file of its own,
    // which then takes the output's place.
    EXPECT_EQ(calls[1][1], out);
    const QString working = calls[1][2].toString();
    EXPECT_TRUE(working.startsWith(clientkit::ClientTempFolder() + "/kdltmp")) << working.toStdString();
    EXPECT_EQ(calls[1][6], 12);
    EXPECT_EQ(lumadex::testsupport::ReadFile(out.toStdString()), "busta controfirmata due volte");
    // The working file was moved onto out, so nothing of it remains in the temp folder.
    EXPECT_FALSE(QFile::exists(working));

    // A failing pass removes the copy it was writing, never the signed document given in place.
    Reset();
    Push("P7CreateFile", Written());
    Push("P7CreateFile", Code(4321));
    // The first pass wrote out, and the second fails with 4321. The partly countersigned out must
    // then be removed.
    EXPECT_EQ(client.CounterSignFile(input, "", 0, false, false, {0, 1}, out, signer, xml, err), 4321);
    EXPECT_FALSE(QFile::exists(out));
    Push("P7CreateFile", Code(4321));
    // Here the output is the input itself: the failing pass writes elsewhere, so the original is
    // left in place.
    EXPECT_EQ(client.CounterSignFile(input, "", 0, false, false, {0}, input, signer, xml, err), 4321);
    EXPECT_TRUE(QFile::exists(input));

    Reset();
    // An empty signer list returns 0 without calling the service, and out is left as it was.
    EXPECT_EQ(client.CounterSignFile(input, "", 0, false, false, {}, out, signer, xml, err), 0);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(KdlServiceClientTest, NamesWithoutADotCallNothingAndTimeStampsCarryTheirReport)
{
    const QString bare = Q(dir.path + "/senzapunto");
    WriteFile(bare.toStdString(), "x");
    // Each wrapper rejects a name without an extension with 6001 before any service call.
    EXPECT_EQ(client.ProtectFile(bare, 0, output, xml, err), 6001);
    EXPECT_EQ(client.TimeStampFile(bare, output, xml, err), 6001);
    output = bare + ".p7m.enc";
    EXPECT_EQ(client.SignAndEncryptFile(bare, "", 0, false, 0, false, output, xml, err), 6001);
    // A dot in a folder's name does not count.
    EXPECT_EQ(client.TimeStampFile(Q(dir.path + "/cartella.d/senzapunto"), output, xml, err), 6001);
    EXPECT_TRUE(Calls().empty());

    const QString input = Q(dir.path + "/a.pdf");
    Push("P7CreateFile", Written());
    // Clearing xml makes the "<report/>" check prove that this call set it.
    xml.clear();
    EXPECT_EQ(client.TimeStampFile(input, output, xml, err), 0);
    const QString written = Calls("P7CreateFile")[0][2].toString();
    EXPECT_TRUE(written.startsWith(input + ".tsr.tmp") && written.endsWith(".tsr")) << written.toStdString();
    // Operation 2 with all flags 0 except the last. The written path follows the same temporary
    // pattern as ProtectFile, ending in ".tsr".
    EXPECT_EQ(Calls("P7CreateFile")[0], (QJsonArray{"P7CreateFile", input, written, 2, "", 0, 0, 0, 1}));
    EXPECT_EQ(output, input + ".tsr");
    EXPECT_EQ(xml, "<report/>");
}

TEST_F(KdlServiceClientTest, OpeningGoesThroughEveryNestedLevelWithTheDocumentsExtension)
{
    ASSERT_TRUE(clientkit::CreateClientTempFolder());
    const QString input = Q(dir.path + "/a.pdf.p7m.p7m");
    WriteFile(input.toStdString(), "busta");
    Push("P7OpenFile", {{"code", 0}, {"write", "busta interna"}, {"s", QJsonArray{"<esterna/>"}}});
    // This type answer makes the client open another level, as the two P7OpenFile calls below
    // show.
    Push("GetFileTypeP7", {{"code", 0}, {"i", QJsonArray{0, 1, 0}}});
    // The second open writes the innermost content. The type answer after it stops the loop, and
    // the result takes the document's extension.
    Push("P7OpenFile", {{"code", 0}, {"write", "%PDF"}});
    Push("GetFileTypeP7", {{"code", 0}, {"i", QJsonArray{0, 6, 0}}});
    QStringList files;
    EXPECT_EQ(client.OpenSignedFile(input, "", 1, files, xml, err), 0);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith(clientkit::ClientTempFolder() + "/kdltmp"));
    EXPECT_TRUE(files[0].endsWith(".tmp.pdf.pdf")) << files[0].toStdString();
    EXPECT_EQ(lumadex::testsupport::ReadFile(files[0].toStdString()), "%PDF");
    // The report kept is the one from the outermost level. The inner open returned none.
    EXPECT_EQ(xml, "<esterna/>");
    const auto opens = Calls("P7OpenFile");
    ASSERT_EQ(opens.size(), 2u);
    // Each level's output is its input name with the extension added, which gives the doubled
    // ".pdf" checked above.
    EXPECT_EQ(opens[1][1].toString() + ".pdf", opens[1][2].toString());
    EXPECT_FALSE(QFile::exists(opens[1][1].toString()));  // the level in between is gone
    // The result sits in the client temp folder, which TempDir does not clean up.
    QFile::remove(files[0]);
}

TEST_F(KdlServiceClientTest, ADetachedSignatureAsksForItsDocument)
{
    ASSERT_TRUE(clientkit::CreateClientTempFolder());
    clientkit::testsupport::ScriptedPrompts prompts;
    kdl::CQVWrapperClient asking(&prompts);
    ASSERT_EQ(asking.Create(), 0);
    QString chosenFilter;
    // Choosing returns an empty path, which stands for a cancelled file choice.
    asking.chooseContentFile = [&](const QString& filter) {
        chosenFilter = filter;
        return QString();
    };
    const QString input = Q(dir.path + "/a.pdf.p7m");
    WriteFile(input.toStdString(), "busta");
    // Either answer ends with -1, no files and a single open: No stops at once, Yes stops after
    // the empty choice.
    for (const auto answer : {clientkit::ClientPrompts::Answer::No, clientkit::ClientPrompts::Answer::Yes}) {
        Reset();
        Push("P7OpenFile", {{"code", 0}, {"write", "firma separata"}});
        // This differs from the nested case's answer only in its last value, and here it leads to
        // the question about a detached signature.
        Push("GetFileTypeP7", {{"code", 0}, {"i", QJsonArray{0, 1, 1}}});
        prompts.answers = {answer};
        QStringList files;
        EXPECT_EQ(asking.OpenSignedFile(input, "", 1, files, xml, err), -1);
        EXPECT_TRUE(files.isEmpty());
        EXPECT_EQ(prompts.questions.last(), "La firma è separata dal documento. Vuoi scegliere il documento firmato?");
        EXPECT_EQ(Calls("P7OpenFile").size(), 1u);
    }
    // The filter is built from the document's extension. It is recorded only on the Yes round.
    EXPECT_EQ(chosenFilter, "File .pdf (*.pdf);;Tutti i file (*)");
    // Only the Yes round, whose choice came back empty, shows a message. No shows none.
    EXPECT_EQ(prompts.messages, QStringList{"Operazione annullata: non è stato scelto alcun file."});
    // The opened level written into the temp folder is removed on both rounds.
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).entryList(QDir::Files).isEmpty());
}

TEST_F(KdlServiceClientTest, SettingsOfSectionKdl)
{
    QString value = "prima";
    Push("GetConfValue", {{"code", 0}, {"s", QJsonArray{".exe;.bat"}}});
    EXPECT_EQ(client.GetConfValue("extensions", value), 0);
    EXPECT_EQ(value, ".exe;.bat");
    Push("GetConfValue", {{"code", 1}, {"s", QJsonArray{""}}});
    // A non-zero code returns that code and leaves value untouched, even though the answer carries
    // a string.
    EXPECT_EQ(client.GetConfValue("sureDel", value), 1);
    EXPECT_EQ(value, ".exe;.bat");  // left as it was
    // The wrapper always reads from section "KDL"; the caller gives only the key.
    EXPECT_EQ(Calls("GetConfValue")[0], (QJsonArray{"GetConfValue", "KDL", "extensions"}));
    EXPECT_EQ(client.ShowConfig(), 0);
    EXPECT_EQ(Calls("ShowConfig").size(), 1u);
}

}  // namespace
