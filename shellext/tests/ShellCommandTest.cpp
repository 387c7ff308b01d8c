// The helper's commands against a stand-in signing service and a stand-in Elvaris viewer, both
// made from their interface files and started by activation on a private bus: the calls each
// command makes, the boxes it shows, and what it leaves on disk.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/core/PrivateCopies.h"
#include "clientkit/core/TempFolderUse.h"
#include "clientkit/core/WorkingFolder.h"
#include "platform/MessageBox.h"
#include "platform/StopSignals.h"
#include "service/BusFailure.h"
#include "shellext/helper/FolderWipe.h"
#include "shellext/helper/ShellCommand.h"
#include "shellext/helper/ShellStrings.h"
#include "platform/AtomicOutputHook.h"
#include "shellext/menu/ShellMenu.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/PrivateMounts.h"
#include "testing/ProcessEnvironment.h"
#include "testing/ReadPause.h"
#include "testing/TestPki.h"
#include "testing/TempDir.h"
#include "testing/TimeScale.h"
#include "testing/peers/PeerProcess.h"
#include "testing/peers/SessionBusPeer.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using namespace shellext;
using lumadex::testsupport::ReadFile;
namespace fs = std::filesystem;

constexpr const char* SERVICE = "com.vantorel.Lumadex.QVWrapperService";
constexpr const char* ELVARIS = "com.vantorel.Lumadex.Elvaris";

std::unique_ptr<TempDir> userFolders;
std::unique_ptr<lumadex::testsupport::SessionBusPeer> bus;
std::unique_ptr<lumadex::testsupport::SessionBusPeer> emptyBus;

// The stand-ins of the signing service and of the viewer, as a bus starts them.
std::vector<lumadex::testsupport::BusService> StandIns()
{
    return {{SERVICE, {FAKE_SERVICE_PATH, LUMADEX_SOURCE_DIR "/service/com.vantorel.Lumadex.IQVWrapperCom.xml"}},
            {ELVARIS,
             {FAKE_SERVICE_PATH, ELVARIS_INTERFACE_XML, "com.vantorel.Lumadex.Elvaris.IIVisualizzatore",
              "/com/vantorel/Lumadex/IVisualizzatore", ELVARIS}}};
}

QDBusInterface& Control(const char* name)
{
    static QDBusInterface service(QLatin1String(SERVICE), QStringLiteral("/Control"), QStringLiteral("test.Control"));
    static QDBusInterface viewer(QLatin1String(ELVARIS), QStringLiteral("/Control"), QStringLiteral("test.Control"));
    return QLatin1String(name) == QLatin1String(SERVICE) ? service : viewer;
}

void Push(const char* server, const QString& member, const QJsonObject& answer)
{
    Control(server).call(QStringLiteral("Push"), member,
                         QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

// The recorded calls of one server, each [member, inputs...]; Attach and Release left out.
std::vector<QJsonArray> Calls(const char* server)
{
    QDBusReply<QStringList> reply = Control(server).call(QStringLiteral("Calls"));
    std::vector<QJsonArray> calls;
    for (const QString& text : reply.value()) {
        const QJsonArray call = QJsonDocument::fromJson(text.toUtf8()).array();
        const QString member = call.at(0).toString();
        if (member != u"Attach" && member != u"Release") calls.push_back(call);
    }
    return calls;
}

QJsonArray Call(std::initializer_list<QJsonValue> values)
{
    return QJsonArray(values);
}

// What the service is given for an output under a person's name: a free name beside it, such as
// "a.txt.tsr.tmpAb3dEf.tsr", which takes the output's name once it is written and wanted.
QString Reserved(const QString& output)
{
    return QStringLiteral("free name for ") + output;
}

// What the service is given to read for an archive that a run packs: a name in a private folder of
// the run's own, the archive's name beside what was packed left free.
QString PrivatelyPacked(const QString& archiveName)
{
    return QStringLiteral("private archive ") + archiveName;
}

// The call with every such free name put as Reserved gives it, and every private archive as
// PrivatelyPacked gives it.
QJsonArray WithReservedNames(QJsonArray call)
{
    static const QRegularExpression freeName(QStringLiteral("^(.+)\\.tmp[A-Za-z0-9]{6}(\\.[^./]+)?$"));
    static const QRegularExpression privateArchive(QStringLiteral("^.+/lumadex-shell-[A-Za-z0-9]{6}/([^/]+\\.vk[rs])$"));
    for (qsizetype i = 0; i < call.size(); ++i) {
        const QString text = call.at(i).toString();
        const QRegularExpressionMatch packed = privateArchive.match(text);
        if (packed.hasMatch() && text.startsWith(clientkit::ClientTempFolder() + u'/')) {
            call[i] = PrivatelyPacked(packed.captured(1));
            continue;
        }
        const QRegularExpressionMatch match = freeName.match(call.at(i).toString());
        const QString output = match.captured(1);
        if (match.hasMatch() && !output.startsWith(clientkit::ClientTempFolder()) &&
            match.captured(2) == (clientkit::GetExtension(output).isEmpty() ? QString() : u'.' + clientkit::GetExtension(output)))
            call[i] = Reserved(output);
    }
    return call;
}

struct ScriptedPrompts : ShellPrompts {
    std::deque<int> answers;  // for questions; IDCANCEL when used up
    std::deque<QString> files;
    QStringList texts;
    bool personThere = true;
    int Box(const QString& text, unsigned flags) override
    {
        texts << text;
        if ((flags & 0xf) == platform::MB_OK) return platform::IDOK;
        if (answers.empty()) return platform::IDCANCEL;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    QString ChooseFile() override
    {
        if (files.empty()) return {};
        QString file = files.front();
        files.pop_front();
        return file;
    }
    bool PersonCanAnswer() const override { return personThere; }
};

void Write(const std::string& path, const std::string& text = "contenuto")
{
    fs::create_directories(fs::path(path).parent_path());
    lumadex::testsupport::WriteFile(path, text);
}

// A ZIP holding the named entries (a trailing '/' makes a folder), each file's text its name.
void MakeZip(const std::string& path, const std::vector<std::string>& names)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const std::string& name : names) {
        if (name.back() == '/') {
            zip_dir_add(zip, name.c_str(), 0);
            continue;
        }
        // The names outlive zip_close, which reads the buffers.
        zip_source_t* source = zip_source_buffer(zip, name.data(), name.size(), 0);
        zip_file_add(zip, name.c_str(), source, 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
}

QJsonObject Answer(int code, const QString& report = {})
{
    QJsonObject answer{{"code", code}};
    if (!report.isEmpty()) answer["s"] = QJsonArray{report};
    return answer;
}

// The service's answer 0 with the output written.
QJsonObject Written(const QString& report = QStringLiteral("<r/>"))
{
    QJsonObject answer = Answer(0, report);
    answer["write"] = QStringLiteral("scritto");
    return answer;
}

// A file type answer: kind, and the code (20102 for a file that is no envelope).
QJsonObject FileType(int kind, int code = 20102)
{
    return QJsonObject{{"i", QJsonArray{1, kind, 0}}, {"code", code}};
}

QJsonObject Preview(int timeStamp, int reSignOrAdd, int detached, QJsonArray counterSigners, int code = 0)
{
    return QJsonObject{{"i", QJsonArray{timeStamp, reSignOrAdd, detached}}, {"ai", QJsonArray{counterSigners}},
                       {"code", code}};
}

class ShellCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Control(SERVICE).call(QStringLiteral("Reset"));
        Control(ELVARIS).call(QStringLiteral("Reset"));
    }
    ShellOutcome Run(int command, const QStringList& paths)
    {
        return RunShellCommand(command, paths, ShellConfig(), prompts);
    }
    // The stand-ins and the prompts afresh, for the next row of a table or the next command.
    void Afresh(std::deque<int> answers = {})
    {
        SetUp();
        prompts.texts.clear();
        prompts.answers = std::move(answers);
    }
    QString Q(const std::string& name) const { return QString::fromStdString(dir / name); }
    // The names in the folder: what a command left there.
    std::vector<std::string> Listing(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    ScriptedPrompts prompts;
};

const QString COMPLETED_SIGN = QStringLiteral("Sign operation completed Successfully!");

std::vector<std::string> HelperFolders();

// The last message of a run in which the path file failed with code, as the stand-in service
// words it; notDone of total files, when the run had more than one, and notReached after a stop.
QString Failure(const QString& label, int code, const QString& file, int notDone = 1, int total = 1, int notReached = 0)
{
    QString text = QStringLiteral("Operazione %1 fallita!\n\nDescrizione: Testo del codice %2;\n\nCodice: %2;\n\nFile: %3")
                       .arg(label)
                       .arg(code)
                       .arg(file);
    if (total > 1) text += QStringLiteral("\n\nFile non riusciti: %1 su %2").arg(notDone).arg(total);
    if (notReached > 0) text += QStringLiteral("\n\nFile non raggiunti: %1 su %2").arg(notReached).arg(total);
    return text;
}

// The last message of a run whose output found its name taken by something it left as it was.
QString NameTaken(const QString& label, const QString& entry, const QString& file = {})
{
    QString text = QStringLiteral("Operazione %1 fallita!\n\nDescrizione: al nome %2 c'è già qualcosa, che è stato "
                                  "lasciato com'era;\n\nCodice: 20101;")
                       .arg(label, entry);
    if (!file.isEmpty()) text += QStringLiteral("\n\nFile: %1").arg(file);
    return text;
}

// What stands at a path, as lstat sees it: a link and where it points, or a file and its text.
std::string Describe(const fs::path& path)
{
    if (fs::is_symlink(path)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_regular_file(path)) return "file holding " + ReadFile(path);
    return fs::exists(path) ? "something else" : "nothing";
}

// The warning and the last message when the reviewed file is not signed, saying what happened to it.
QStringList NotSigned(const QString& label, const QString& happened, const QString& file)
{
    return {QStringLiteral("Il documento %1 dopo la revisione e non è stato firmato:\n\n%2").arg(happened, file),
            QStringLiteral("Operazione %1 fallita!\n\nDescrizione: il documento %2 dopo la revisione e non è stato "
                           "firmato;\n\nCodice: -1;\n\nFile: %3")
                .arg(label, happened, file)};
}

// A private copy made for a preview: in the clients' private folder, with the file's extension.
void ExpectPrivateCopy(const QString& copy, const QString& extension)
{
    EXPECT_TRUE(copy.startsWith(clientkit::ClientTempFolder() + u'/')) << copy.toStdString();
    EXPECT_TRUE(copy.endsWith(extension)) << copy.toStdString();
    EXPECT_FALSE(QFile::exists(copy)) << "left behind: " << copy.toStdString();
}

TEST_F(ShellCommandTest, SignPreviewsAndTakesTheViewersAnswers)
{
    Write(dir / "a.txt");
    Push(SERVICE, "GetFileTypeP7", FileType(0));
    Push(ELVARIS, "PreviewDocument", Preview(1, 1, 2, {-1}));
    Push(SERVICE, "P7CreateFile", Written());
    Run(1, {Q("a.txt")});

    const auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 2u);
    // The preview and the signature read one private copy of the file.
    const QString copy = service[0].at(1).toString();
    ExpectPrivateCopy(copy, QStringLiteral(".txt"));
    EXPECT_EQ(service[0], Call({"GetFileTypeP7", copy}));
    EXPECT_EQ(WithReservedNames(service[1]), Call({"P7CreateFile", copy, Reserved(Q("a.txt.p7m")), 0, "DETACH", 1, 0, 0, 1}));
    const auto viewer = Calls(ELVARIS);
    ASSERT_EQ(viewer.size(), 2u);
    // A file that is no envelope is previewed as itself with no original.
    EXPECT_EQ(viewer[0].at(0), "PreviewDocument");
    EXPECT_EQ(viewer[0].at(1), copy);
    EXPECT_EQ(viewer[0].at(2), 0);
    EXPECT_EQ(viewer[0].at(3), 10);
    EXPECT_EQ(viewer[0].at(4), QJsonArray());
    EXPECT_EQ(viewer[0].at(7), -1);
    EXPECT_EQ(viewer[1], Call({"ViewOperationResult", "<r/>"}));
    EXPECT_EQ(prompts.texts, QStringList{COMPLETED_SIGN});
}

TEST_F(ShellCommandTest, CounterSignaturesReplaceTheSignedFileOnlyWhenAllAreMade)
{
    const QJsonObject made{{"code", 0}, {"write", "counter-signed"}};
    const QJsonObject last{{"code", 0}, {"write", "counter-signed thrice"}, {"s", QJsonArray{"<three/>"}}};
    struct Row {
        const char* name;
        std::vector<QJsonObject> answers;  // of the counter-signatures, in order
        std::string left;                  // what the signed file holds afterwards
        QStringList boxes;
        QString report;  // the report shown at the end; none when the command stopped before
    };
    const std::vector<Row> rows{
        {"all made", {made, made, last}, "counter-signed thrice", {COMPLETED_SIGN}, "<three/>"},
        // A file that lacks one of the chosen counter-signatures is not the one asked for.
        {"the second failed", {made, {{"code", 20107}, {"write", "half done"}, {"s", QJsonArray{"<two/>"}}}},
         "contenuto",
         {Failure("Sign", 20107, Q("a.pdf.p7m"))},
         "<two/>"},
        {"the file changed meanwhile",
         {made, made, QJsonObject{{"code", 0}, {"alter", Q("a.pdf.p7m")}, {"s", QJsonArray{"<three/>"}}}},
         "contenuto!",
         NotSigned("Sign", "è stato modificato", Q("a.pdf.p7m")),
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh();
        Write(dir / "a.pdf.p7m");
        Push(SERVICE, "GetFileTypeP7", FileType(1, 0));
        Push(SERVICE, "P7OpenFile", Answer(0, "<tree/>"));
        Push(SERVICE, "GetFileTypeP7", FileType(0));
        Push(ELVARIS, "PreviewDocument", Preview(0, 0, 0, {0, 2, 3, -1, 5}));
        for (const QJsonObject& answer : row.answers) Push(SERVICE, "P7CreateFile", answer);
        Run(1, {Q("a.pdf.p7m")});

        const auto service = Calls(SERVICE);
        // A failure ends the list: what comes after it is not asked for.
        ASSERT_EQ(std::count_if(service.begin(), service.end(), [](const QJsonArray& c) { return c.at(0) == "P7CreateFile"; }),
                  row.answers.size());
        const QString copy = service[0].at(1).toString();
        ExpectPrivateCopy(copy, QStringLiteral(".p7m"));
        // The content goes to a private working copy, never beside the person's file.
        const QString working = service[1].at(2).toString();
        EXPECT_FALSE(working.startsWith(QString::fromStdString(dir.path)));
        EXPECT_TRUE(working.endsWith(u"/a.pdf.p7m.tmp"));
        EXPECT_FALSE(QFile::exists(working));
        // The counter-signatures are made from the reviewed copy, each pass reading the file the
        // one before it wrote and writing a new one (the service never writes over its input):
        // private files between, and last a new file beside the person's, which replaces it when
        // all are there.
        const int modes[] = {10, 12, 13};
        QString input = copy;
        for (size_t pass = 0; pass < row.answers.size(); ++pass) {
            const QJsonArray& call = service[3 + pass];
            const QString output = call.at(2).toString();
            if (pass < 2) {
                ExpectPrivateCopy(output, QStringLiteral(".p7m"));
            } else {
                EXPECT_TRUE(output.startsWith(Q("a.pdf.p7m.tmp"))) << output.toStdString();
            }
            EXPECT_EQ(call, Call({"P7CreateFile", input, output, 0, "", 0, modes[pass], 0, 1}));
            input = output;
        }
        EXPECT_EQ(ReadFile(dir / "a.pdf.p7m"), row.left);
        EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"a.pdf.p7m"});
        EXPECT_EQ(prompts.texts, row.boxes);
        const auto viewer = Calls(ELVARIS);
        EXPECT_EQ(viewer[0].at(4), QJsonArray{working});
        EXPECT_EQ(viewer[0].at(6), "<tree/>");
        if (row.report.isEmpty()) {
            EXPECT_EQ(viewer.size(), 1u);
        } else {
            EXPECT_EQ(viewer.back(), Call({"ViewOperationResult", row.report}));
        }
    }
}

// Nobody cancelled: the file failed, and the warning says what happened to it.
TEST_F(ShellCommandTest, FileChangedDuringItsPreviewIsNotSigned)
{
    const struct {
        const char* change;  // what the fake viewer does to the file while it shows the preview
        const char* happened;
        std::vector<std::string> left;
    } rows[] = {
        {"alter", "è stato modificato", {"a.txt"}},
        {"remove", "è stato rimosso", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        Afresh();
        Write(dir / "a.txt", "documento RIVISTO");
        Push(SERVICE, "GetFileTypeP7", FileType(0));
        QJsonObject preview = Preview(0, 0, 0, {-1});
        preview[row.change] = Q("a.txt");
        Push(ELVARIS, "PreviewDocument", preview);
        Push(SERVICE, "P7CreateFile", QJsonObject{{"code", 0}, {"write", "signed"}, {"s", QJsonArray{"<r/>"}}});
        EXPECT_EQ(Run(1, {Q("a.txt")}), ShellOutcome::FAILED);
        for (const QJsonArray& call : Calls(SERVICE)) EXPECT_NE(call.at(0), "P7CreateFile");
        EXPECT_EQ(Listing(dir.path), row.left);
        EXPECT_EQ(prompts.texts, NotSigned("Sign", row.happened, Q("a.txt")));
    }
}

TEST_F(ShellCommandTest, PreviewOutcomesThatStopOrCancel)
{
    struct Row {
        const char* name;
        int command;
        QJsonObject preview;
        QString firstBox;
        QString lastBox;
        ShellOutcome outcome;
        bool personThere = true;
    };
    const std::vector<Row> rows{
        // The person's Annulla: a cancel, not a failure.
        {"refused preview", 1, Preview(0, 0, 0, {-1}, 6003), {}, ShellString(STR_CANCELED), ShellOutcome::CANCELLED},
        // Without a display nobody refused it: it could not be shown.
        {"preview refused with nobody to see it", 2, Preview(0, 0, 0, {-1}, 6003), {},
         QStringLiteral("Operazione Qualified Sign fallita!\n\nDescrizione: non c'è uno schermo su cui mostrare "
                        "l'anteprima del documento;\n\nCodice: 6003;\n\nFile: ") +
             Q("a.txt"),
         ShellOutcome::FAILED, false},
        {"counter-signature with sign and cipher", 5, Preview(0, 0, 0, {1, -1}),
         ShellString(STR_COUNTERSIGN_ONLY_SIGN), ShellString(STR_CANCELED), ShellOutcome::CANCELLED},
        // Named by what it was doing: a preview, not a report.
        {"viewer gone during the preview", 1, QJsonObject{{"error", "org.freedesktop.DBus.Error.ServiceUnknown"}}, {},
         QStringLiteral("Operazione Sign fallita!\n\nDescrizione: il visualizzatore dell'anteprima non ha "
                        "risposto;\n\nCodice: -1001;\n\nFile: ") +
             Q("a.txt"),
         ShellOutcome::FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh();
        prompts.personThere = row.personThere;
        Write(dir / "a.txt");
        Write(dir / "b.txt");
        Push(SERVICE, "GetFileTypeP7", FileType(0));
        Push(ELVARIS, "PreviewDocument", row.preview);
        EXPECT_EQ(Run(row.command, {Q("a.txt")}), row.outcome);
        for (const QJsonArray& call : Calls(SERVICE)) EXPECT_NE(call.at(0), "P7CreateFile");
        ASSERT_FALSE(prompts.texts.isEmpty());
        if (!row.firstBox.isEmpty()) {
            EXPECT_EQ(prompts.texts.first(), row.firstBox);
        }
        EXPECT_EQ(prompts.texts.last(), row.lastBox);
    }
}

// A run stops at a file whose review failed or was refused: the files after it were never tried,
// and are counted as not reached, neither failed nor cancelled.
TEST_F(ShellCommandTest, FilesAfterAStopAreNotReached)
{
    struct Scripted {
        const char* server;
        const char* member;
        QJsonObject answer;
    };
    struct Row {
        const char* name;
        std::vector<std::string> chosen;  // each written, but for "manca.txt"
        std::vector<Scripted> answers;
        ShellOutcome outcome;
        QString lastBox;
    };
    const std::vector<Row> rows{
        {"first file unreadable for its review", {"manca.txt", "b.txt"}, {}, ShellOutcome::FAILED,
         Failure("Sign", 20100, Q("manca.txt"), 1, 2, 1)},
        {"one done, the next preview refused",
         {"a.txt", "b.txt", "c.txt"},
         {{SERVICE, "GetFileTypeP7", FileType(0)},
          {ELVARIS, "PreviewDocument", Preview(0, 0, 0, {-1})},
          {SERVICE, "P7CreateFile", Written()},
          {SERVICE, "GetFileTypeP7", FileType(0)},
          {ELVARIS, "PreviewDocument", Preview(0, 0, 0, {-1}, 6003)}},
         ShellOutcome::CANCELLED,
         QStringLiteral("Operation canceled\n\nFile: %1\n\nFile eseguiti: 1 su 3\n\nFile non raggiunti: 1 su 3")
             .arg(Q("b.txt"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh();
        QStringList paths;
        for (const std::string& name : row.chosen) {
            if (name != "manca.txt") Write(dir / name);
            paths << Q(name);
        }
        for (const Scripted& answer : row.answers) Push(answer.server, answer.member, answer.answer);
        EXPECT_EQ(Run(1, paths), row.outcome);
        EXPECT_EQ(prompts.texts.last(), row.lastBox);
    }
}

TEST_F(ShellCommandTest, SignAndCipherLeavesOnlyTheEncryptedSignature)
{
    Write(dir / "a.txt");
    Push(SERVICE, "GetFileTypeP7", FileType(0));
    Push(ELVARIS, "PreviewDocument", Preview(0, 0, 0, {-1}));
    Push(SERVICE, "P7CreateFile", QJsonObject{{"code", 0}, {"write", "signed"}});
    Push(SERVICE, "P7CreateFile", QJsonObject{{"code", 0}, {"write", "sealed"}, {"s", QJsonArray{"<r/>"}}});
    Run(6, {Q("a.txt")});
    const auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 3u);
    // The signature that gets encrypted is a private file of its own.
    const QString intermediate = service[1].at(2).toString();
    ExpectPrivateCopy(intermediate, QStringLiteral(".p7m"));
    EXPECT_EQ(service[1], Call({"P7CreateFile", service[0].at(1), intermediate, 3, "", 0, 0, 0, 1}));
    EXPECT_EQ(WithReservedNames(service[2]), Call({"P7CreateFile", intermediate, Reserved(Q("a.txt.p7m.enc")), 1, "", 0, 0, 0, 1}));
    EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"a.txt", "a.txt.p7m.enc"}));
    EXPECT_EQ(ReadFile(dir / "a.txt.p7m.enc"), "sealed");
}

TEST_F(ShellCommandTest, SignAndCipherCancelledInTheAddressBookKeepsEveryOldOutput)
{
    Write(dir / "a.txt");
    Write(dir / "a.txt.p7m", "old signature");
    Write(dir / "a.txt.p7m.enc", "old envelope");
    // Sì to whatever replacement is asked about.
    prompts.answers = {platform::IDYES, platform::IDYES};
    Push(SERVICE, "GetFileTypeP7", FileType(0));
    Push(ELVARIS, "PreviewDocument", Preview(0, 0, 0, {-1}));
    Push(SERVICE, "P7CreateFile", QJsonObject{{"code", 0}, {"write", "signed"}});
    Push(SERVICE, "P7CreateFile", Answer(11114));
    Run(5, {Q("a.txt")});
    EXPECT_EQ(ReadFile(dir / "a.txt.p7m"), "old signature");
    EXPECT_EQ(ReadFile(dir / "a.txt.p7m.enc"), "old envelope");
    EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"a.txt", "a.txt.p7m", "a.txt.p7m.enc"}));
    // The one output is asked about before the log-in.
    EXPECT_EQ(prompts.texts.first(), ShellString(STR_OVERWRITE_OUTPUT, Q("a.txt.p7m.enc")));
    EXPECT_EQ(prompts.texts.last(), Failure("Sign And Cipher", 11114, Q("a.txt")));
}

// A folder is packed into its name + ".vkr" and the command runs on the archive, without a
// preview. The archive goes once the output holds its content, or when nothing was written; a
// time-stamp token only stamps it, so there it stays beside the token, named in the last message.
// Only the archive the run made goes: a file that takes its name as it goes stays.
TEST_F(ShellCommandTest, PackedFolderArchiveStaysOnlyBesideItsToken)
{
    const QString kept = QStringLiteral("\n\nArchivio marcato, da conservare accanto alla marca:\n%1");
    const QJsonArray stamp = Call({"P7CreateFile", PrivatelyPacked("data.vkr"), Reserved(Q("data.vkr.tsr")), 2, "", 0, 0, 0, 1});
    const QString stamped = QStringLiteral("Timestamp operation completed Successfully!") + kept.arg(Q("data.vkr"));
    struct Row {
        const char* name;
        int command;
        QJsonObject answer;
        QJsonArray call;  // the one call to the service, on the archive
        bool archiveStays;
        QString lastBox;
        bool tokenBefore = false;  // a token of the archive's name there before, replaced with the person's word
        bool takenBeforeKept = false;  // another file put at the archive's name once the token stands
        std::string chosen = "data";  // the folder as the person's path spells it
    };
    const std::vector<Row> rows{
        {"signed", 1, Written(),
         Call({"P7CreateFile", PrivatelyPacked("data.vkr"), Reserved(Q("data.vkr.p7m")), 0, "", 0, 0, 0, 1}), false,
         COMPLETED_SIGN},
        {"encrypted", 4, Written(),
         Call({"P7CreateFile", PrivatelyPacked("data.vkr"), Reserved(Q("data.vkr.enc")), 1, "", 0, 0, 0, 1}), false,
         QStringLiteral("Cipher operation completed Successfully!")},
        {"time-stamped", 7, Written(), stamp, true, stamped},
        {"time stamp not made", 7, Answer(20401, "<r/>"), stamp, false, Failure("Timestamp", 20401, Q("data"))},
        // The token there before stamps other bytes than the archive packed now.
        {"time stamp not made beside a token already there", 7, Answer(20401, "<r/>"), stamp, false,
         Failure("Timestamp", 20401, Q("data")), true},
        // The token goes with the archive it stands for.
        {"time-stamped, the archive's name taken before it is kept", 7, Written(), stamp, true,
         NameTaken("Timestamp", Q("data.vkr"), Q("data")), false, true},
        // Named after the folder the path leads to, beside it, never inside it.
        {"time-stamped, the folder chosen as data/.", 7, Written(), stamp, true, stamped, false, false, "data/."},
        {"time-stamped, the folder chosen as data/s/..", 7, Written(), stamp, true, stamped, false, false, "data/s/.."},
    };
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    const std::string archive = dir / "data.vkr";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh({platform::IDYES});
        fs::remove_all(dir / "data");
        fs::remove_all(dir / "data.vkr");
        fs::remove_all(dir / "data.vkr.tsr");
        Write(dir / "data/a.txt");
        Write(dir / "data/s/b.txt");
        if (row.tokenBefore) Write(dir / "data.vkr.tsr", "marca di prima");
        if (row.takenBeforeKept) hook.At(LUMADEX_WRITER_REPLACES, archive, [&] { Write(archive, "d'altri"); });
        Push(SERVICE, "P7CreateFile", row.answer);
        Run(row.command, {Q(row.chosen)});
        hook.Cancel();
        const auto service = Calls(SERVICE);
        ASSERT_GE(service.size(), 1u);
        EXPECT_EQ(WithReservedNames(service[0]), row.call);
        EXPECT_EQ(Calls(ELVARIS).size(), 1u);  // the report only, no preview
        EXPECT_EQ(fs::exists(dir / "data.vkr"), row.archiveStays);
        if (row.takenBeforeKept) {
            EXPECT_EQ(ReadFile(archive), "d'altri");
            EXPECT_FALSE(fs::exists(dir / "data.vkr.tsr"));
        } else if (row.archiveStays) {
            // The archive holds the folder under its own name.
            int error = 0;
            zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
            ASSERT_NE(zip, nullptr);
            EXPECT_GE(zip_name_locate(zip, "data/s/b.txt", 0), 0);
            zip_discard(zip);
        }
        if (row.tokenBefore) {
            EXPECT_EQ(ReadFile(dir / "data.vkr.tsr"), "marca di prima");
        }
        EXPECT_EQ(prompts.texts.last(), row.lastBox);
        EXPECT_EQ(Listing(dir / "data"), (std::vector<std::string>{"a.txt", "s"}));
        EXPECT_EQ(ReadFile(dir / "data/s/b.txt"), "contenuto");
    }
}

// An archive takes its name only where nothing stands, link or not, also when something takes the
// name while the archive is packed: that stays as it is, and the run fails naming it.
TEST_F(ShellCommandTest, PackingThatCannotBeDoneStopsBeforeAnyCall)
{
    enum Existing { NONE, FILE_BEFORE, DANGLING_LINK, FILE_WHILE_PACKING };
    struct Row {
        const char* name;
        int command;
        std::vector<std::string> files;
        QStringList chosen;
        std::string archive;  // the archive's name, when something stands there
        Existing existing;    // what stands there, which must stay as it is
    };
    const std::vector<Row> rows{
        {"folder archive name taken", 1, {"data/a.txt"}, {"data"}, "data.vkr", FILE_BEFORE},
        {"folder archive name a link to nothing yet", 7, {"data/a.txt"}, {"data"}, "data.vkr", DANGLING_LINK},
        {"folder archive name taken while it is packed", 7, {"data/a.txt"}, {"data"}, "data.vkr", FILE_WHILE_PACKING},
        {"group archive name taken", 4, {"a.txt", "b.txt"}, {"a.txt", "b.txt"}, "archive.vks", FILE_BEFORE},
        {"group archive name taken while it is packed", 4, {"a.txt", "b.txt"}, {"a.txt", "b.txt"}, "archive.vks",
         FILE_WHILE_PACKING},
        {"two files of one name in a group", 3, {"a.txt", "x/a.txt"}, {"a.txt", "x/a.txt"}, "", NONE},
    };
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        Afresh({platform::IDYES});
        for (const std::string& file : row.files) Write(folder / file);
        const fs::path archive = folder / row.archive;
        if (row.existing == FILE_BEFORE) Write(archive, "gia' qui");
        if (row.existing == DANGLING_LINK) fs::create_symlink("non-ancora.vkr", archive);
        if (row.existing == FILE_WHILE_PACKING)
            hook.At(LUMADEX_WRITER_OPENS_FOLDER, archive, [&] { Write(archive, "gia' qui"); });
        QStringList chosen;
        for (const QString& name : row.chosen) chosen << QString::fromStdString(folder.path) + u'/' + name;
        EXPECT_EQ(RunShellCommand(row.command, chosen, ShellConfig(), prompts), ShellOutcome::FAILED);
        hook.Cancel();
        EXPECT_TRUE(Calls(SERVICE).empty());
        if (row.existing == NONE) {
            EXPECT_EQ(prompts.texts.last(), ShellString(STR_DATA_ERROR));
        } else {
            const QString label = QString::fromLatin1(ShellMenuLabel(row.command));
            EXPECT_EQ(prompts.texts.last(), NameTaken(label, QString::fromStdString(archive)));
            EXPECT_EQ(Describe(archive), row.existing == DANGLING_LINK ? "link to non-ancora.vkr" : "file holding gia' qui");
        }
        std::vector<std::string> left{row.archive};
        for (const std::string& file : row.files) left.push_back(fs::path(file).begin()->string());
        if (row.archive.empty()) left.erase(left.begin());
        std::sort(left.begin(), left.end());
        left.erase(std::unique(left.begin(), left.end()), left.end());
        EXPECT_EQ(Listing(folder.path), left);
    }
}

TEST_F(ShellCommandTest, GroupQuestionDecidesOneArchiveOrOneEnvelopePerFile)
{
    Write(dir / "a.txt");
    Write(dir / "b.txt");
    prompts.answers = {platform::IDYES};
    Push(SERVICE, "P7CreateFile", Written());
    Run(4, {Q("a.txt"), Q("b.txt")});
    auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 1u);
    EXPECT_EQ(WithReservedNames(service[0]),
              Call({"P7CreateFile", PrivatelyPacked("archive.vks"), Reserved(Q("archive.vks.enc")), 1, "", 0, 0, 0, 1}));
    EXPECT_FALSE(fs::exists(dir / "archive.vks"));
    EXPECT_EQ(prompts.texts.first(), ShellString(STR_GROUP_QUESTION));

    Afresh({platform::IDNO});
    Push(SERVICE, "P7CreateFile", Written());
    Push(SERVICE, "P7CreateFile", Written());
    Run(3, {Q("a.txt"), Q("b.txt")});
    service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 2u);
    EXPECT_EQ(WithReservedNames(service[0]),
              Call({"P7CreateFile", Q("a.txt"), Reserved(Q("a.txt.enc")), 1, "ONLYME", 0, 0, 0, 1}));
    EXPECT_EQ(WithReservedNames(service[1]),
              Call({"P7CreateFile", Q("b.txt"), Reserved(Q("b.txt.enc")), 1, "ONLYME", 0, 0, 0, 1}));

    Afresh({platform::IDCANCEL});
    Run(3, {Q("a.txt"), Q("b.txt")});
    EXPECT_TRUE(Calls(SERVICE).empty());
    EXPECT_EQ(prompts.texts.size(), 1);
}

TEST_F(ShellCommandTest, SelectionsThatShowOneBoxOrNothing)
{
    Write(dir / "data/a.txt");
    Write(dir / "a.txt");
    Write(dir / "notes.txt");
    struct Row {
        const char* name;
        int command;
        QStringList paths;
        QStringList boxes;
    };
    const std::vector<Row> rows{
        {"no paths", 1, {}, {ShellString(STR_DATA_ERROR)}},
        {"a folder and a file", 1, {Q("data"), Q("a.txt")}, {ShellString(STR_FILES_AND_FOLDERS)}},
        {"decrypt of a file that is no envelope", 0, {Q("notes.txt")}, {ShellString(STR_DATA_ERROR)}},
        {"decrypt of a folder", 0, {Q("data")}, {ShellString(STR_DATA_ERROR)}},
        {"sure delete answered no", 8, {Q("a.txt")}, {ShellString(STR_CONFIRM_WIPE)}},
        // Cut, its extension would leave the folder for the output's name.
        {"decrypt of a file named only .p7m", 0, {Q("only/.p7m")}, {Failure("Decrypt/Verify", 20101, Q("only/.p7m"))}},
    };
    Write(dir / "only/.p7m", "busta");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh({platform::IDNO});
        Run(row.command, row.paths);
        // Nothing is asked of the service but the text of a failure.
        for (const QJsonArray& call : Calls(SERVICE)) EXPECT_EQ(call.at(0), "Error2String");
        EXPECT_EQ(prompts.texts, row.boxes);
    }
    EXPECT_EQ(Listing(dir / "only"), std::vector<std::string>{".p7m"});
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
}

// The service writes an output under a free name, which takes the output's name only where nothing
// stands then, or in place of the file the person agreed to replace, still that very file:
// whatever else stands there stays, and the path fails naming it.
TEST_F(ShellCommandTest, ExistingOutputIsReplacedOnlyWhenThePersonSaysSo)
{
    const fs::path token = dir / "a.txt.tsr";
    const QString asked = ShellString(STR_OVERWRITE_OUTPUT, Q("a.txt.tsr"));
    const QString taken = NameTaken("Timestamp", Q("a.txt.tsr"), Q("a.txt"));
    const QJsonObject stamped{{"code", 0}, {"write", "marca"}, {"s", QJsonArray{"<r/>"}}};
    TempDir elsewhere;
    const auto oldToken = [&] { Write(token, "marca di prima"); };
    const auto anotherToken = [&] {
        fs::rename(token, elsewhere / "via.tsr");
        Write(token, "marca nuova d'altri");
    };
    struct Row {
        const char* name;
        std::function<void()> before;     // what stands at the token's name when the command starts
        int answer;                       // to the replace question, when asked
        QJsonObject stamp;                // the service's answer; none: not asked
        std::function<void()> placing;    // what changes just before the token takes its name
        std::string left;                 // what stands at the token's name afterwards
        QStringList boxes;
        int point = LUMADEX_WRITER_REPLACES;  // where placing comes: before the last look, or after it
    };
    const std::vector<Row> rows{
        {"kept when the person says no", oldToken, platform::IDNO, {}, {}, "file holding marca di prima",
         {asked, ShellString(STR_CANCELED)}},
        {"replaced when the person says yes", oldToken, platform::IDYES, stamped, {}, "file holding marca",
         {asked, QStringLiteral("Timestamp operation completed Successfully!")}},
        {"a file put there while the service works", {}, platform::IDYES,
         QJsonObject{{"code", 0}, {"write", "marca"}, {"alter", Q("a.txt.tsr")}, {"s", QJsonArray{"<r/>"}}}, {},
         "file holding !", {taken}},
        {"a link to nothing yet, which the person agreed to replace", [&] { fs::create_symlink("non-ancora.tsr", token); },
         platform::IDYES, stamped, {}, "link to non-ancora.tsr", {asked, taken}},
        {"another file in place of the one the person agreed to replace", oldToken, platform::IDYES, stamped,
         anotherToken, "file holding marca nuova d'altri", {asked, taken}},
        {"another file in place of the one the person agreed to replace, after the last look", oldToken, platform::IDYES,
         stamped, anotherToken, "file holding marca nuova d'altri", {asked, taken}, LUMADEX_WRITER_ACTS},
    };
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh({row.answer});
        fs::remove_all(dir.path);
        Write(dir / "a.txt");
        if (row.before) row.before();
        if (!row.stamp.isEmpty()) Push(SERVICE, "P7CreateFile", row.stamp);
        if (row.placing) hook.At(row.point, token, row.placing);
        Run(7, {Q("a.txt")});
        hook.Cancel();
        const auto service = Calls(SERVICE);
        if (row.stamp.isEmpty()) {
            EXPECT_TRUE(service.empty());
        } else {
            ASSERT_GE(service.size(), 1u);
            EXPECT_EQ(WithReservedNames(service[0]), Call({"P7CreateFile", Q("a.txt"), Reserved(Q("a.txt.tsr")), 2, "", 0, 0, 0, 1}));
        }
        EXPECT_EQ(Describe(token), row.left);
        EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"a.txt", "a.txt.tsr"}));
        // The report comes between the question and the last message.
        if (row.boxes.size() > 1) {
            EXPECT_EQ(prompts.texts.first(), row.boxes.first());
        }
        EXPECT_EQ(prompts.texts.last(), row.boxes.last());
    }
}

TEST_F(ShellCommandTest, DecryptVerifyOutputs)
{
    Write(dir / "a.pdf.p7m");
    Write(dir / "b.ent");
    Push(SERVICE, "P7OpenFile", QJsonObject{{"code", 0}, {"write", "pdf"}, {"s", QJsonArray{"<r/>"}}});
    Push(SERVICE, "P7OpenFile", QJsonObject{{"code", 0}, {"write", "ver"}, {"s", QJsonArray{"<r/>"}}});
    Run(0, {Q("a.pdf.p7m"), Q("b.ent")});
    const auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 2u);
    // One level opened, into a new name beside the output that then takes the output's place.
    const QString first = service[0].at(2).toString(), second = service[1].at(2).toString();
    EXPECT_TRUE(first.startsWith(Q("a.pdf.tmp"))) << first.toStdString();
    EXPECT_TRUE(second.startsWith(Q("b.ent.ver.tmp"))) << second.toStdString();
    EXPECT_EQ(service[0], Call({"P7OpenFile", Q("a.pdf.p7m"), first, 1, 1}));
    EXPECT_EQ(service[1], Call({"P7OpenFile", Q("b.ent"), second, 1, 1}));
    EXPECT_EQ(ReadFile(dir / "a.pdf"), "pdf");
    EXPECT_EQ(ReadFile(dir / "b.ent.ver"), "ver");
    EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"a.pdf", "a.pdf.p7m", "b.ent", "b.ent.ver"}));
    EXPECT_EQ(prompts.texts.last(), QStringLiteral("Decrypt/Verify operation completed Successfully!"));
}

TEST_F(ShellCommandTest, DecryptVerifyKeepsOnlyUsableContent)
{
    const QString done = QStringLiteral("Decrypt/Verify operation completed Successfully!");
    struct Row {
        const char* name;
        QJsonObject answer;
        bool existing;     // the output is there before, as "mine"
        std::string left;  // what the output holds afterwards; empty: no output
        int failedWith;    // the code of the failure message at the end; 0: done
    };
    const QJsonObject report{{"s", QJsonArray{"<r/>"}}};
    auto opened = [&](QJsonObject answer) {
        answer["write"] = "altered content";
        answer["s"] = report["s"];
        return answer;
    };
    const std::vector<Row> rows{
        {"verified", opened({{"code", 0}}), false, "altered content", 0},
        {"a signer not verified", opened({{"code", 20121}}), false, "altered content", 0},
        {"certificate check not enabled, replacing", opened({{"code", 20127}}), true, "altered content", 0},
        {"integrity failed", opened({{"code", 20115}}), false, "", 20115},
        {"integrity failed over an existing file", opened({{"code", 20115}}), true, "mine", 20115},
        {"no envelope", opened({{"code", 20102}}), false, "", 20102},
        {"service gone", QJsonObject{{"write", "altered content"}, {"error", "org.freedesktop.DBus.Error.NoReply"}}, true,
         "mine", wrapperbus::BUS_NO_REPLY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        Afresh({platform::IDYES});
        Write(folder / "doc.txt.p7m", "envelope");
        if (row.existing) Write(folder / "doc.txt", "mine");
        Push(SERVICE, "P7OpenFile", row.answer);
        const QString envelope = QString::fromStdString(folder / "doc.txt.p7m");
        const ShellOutcome outcome = RunShellCommand(0, {envelope}, ShellConfig(), prompts);
        if (row.left.empty()) {
            EXPECT_EQ(Listing(folder.path), std::vector<std::string>{"doc.txt.p7m"});
        } else {
            EXPECT_EQ(Listing(folder.path), (std::vector<std::string>{"doc.txt", "doc.txt.p7m"}));
            EXPECT_EQ(ReadFile(folder / "doc.txt"), row.left);
        }
        EXPECT_EQ(ReadFile(folder / "doc.txt.p7m"), "envelope");
        EXPECT_EQ(outcome, row.failedWith ? ShellOutcome::FAILED : ShellOutcome::SUCCEEDED);
        if (row.failedWith == wrapperbus::BUS_NO_REPLY) {
            // Only the message that names the service: no empty box of details before it.
            EXPECT_FALSE(prompts.texts.contains(ShellString(STR_NO_DETAILS))) << prompts.texts.join(u'|').toStdString();
            EXPECT_EQ(prompts.texts.last(), QStringLiteral("Operazione Decrypt/Verify fallita!\n\nDescrizione: il servizio "
                                                           "di firma non ha risposto;\n\nCodice: -1003;\n\nFile: ") +
                                                envelope);
        } else {
            EXPECT_EQ(prompts.texts.last(), row.failedWith ? Failure("Decrypt/Verify", row.failedWith, envelope) : done);
        }
    }
}

// Reports as the library writes them for an envelope of two signers: the second signature forged,
// or both signatures sound with certificates that no engine checked.
const QString FORGED_SECOND_SIGNER = QStringLiteral(
    R"(<PKCS7SIGNATURE icon="IDIP7SIGN" label="Firma" status="1" level="0">)"
    R"(<STATUS label="Esito">20121 Almeno un firmatario non verificato</STATUS>)"
    R"(<SIGNERS icon="IDISIGNERS" label="Firmatari :2" status="1" level="0"><SIGNERNUM label="N.">2</SIGNERNUM>)"
    R"(<SIGNER icon="IDISIGNER" label="Firmatario n.1:A" status="1" level="0" index="0">)"
    R"(<STATUS label="Esito">20127 Verifica certificato non abilitata</STATUS></SIGNER>)"
    R"(<SIGNER icon="IDISIGNER" label="Firmatario n.2:B" status="1" level="0" index="1">)"
    R"(<STATUS label="Esito">20115 Errore integrita' verifica firma</STATUS></SIGNER></SIGNERS></PKCS7SIGNATURE>)");
const QString UNCHECKED_SIGNERS = QString(FORGED_SECOND_SIGNER)
                                      .replace(QStringLiteral("20115 Errore integrita' verifica firma"),
                                               QStringLiteral("20127 Verifica certificato non abilitata"));

// The last message weighs every path of the run: one that failed, was not done, or whose report
// shows a wrong signature makes the run a failure, named by the first such file; content that is
// usable is written all the same.
TEST_F(ShellCommandTest, FinalMessageWeighsEveryPath)
{
    const QString done = QStringLiteral("Decrypt/Verify operation completed Successfully!");
    const QJsonObject sound{{"code", 0}, {"write", "content"}, {"s", QJsonArray{"<r/>"}}};
    const QJsonObject tampered{{"code", 20115}, {"write", "altered"}, {"s", QJsonArray{"<r/>"}}};
    const QJsonObject forged{{"code", 20121}, {"write", "content"}, {"s", QJsonArray{FORGED_SECOND_SIGNER}}};
    const QJsonObject unchecked{{"code", 20121}, {"write", "content"}, {"s", QJsonArray{UNCHECKED_SIGNERS}}};
    const QJsonObject viewerGone{{"error", "org.freedesktop.DBus.Error.ServiceUnknown"}};
    struct Row {
        const char* name;
        std::vector<QJsonObject> answers;  // of the envelopes a.txt.p7m, b.txt.p7m... in order
        std::vector<std::string> existing;  // outputs already there, which the person keeps
        QJsonObject viewer;                 // the viewer's answer to the first report
        ShellOutcome outcome;
        QString lastBox;                    // "%1": the folder
        std::vector<std::string> written;   // outputs holding "content" afterwards
    };
    const std::vector<Row> rows{
        {"tampered then sound", {tampered, sound}, {}, {}, ShellOutcome::FAILED,
         Failure("Decrypt/Verify", 20115, "%1/a.txt.p7m", 1, 2), {"b.txt"}},
        {"sound then second signer forged", {sound, forged}, {}, {}, ShellOutcome::FAILED,
         Failure("Decrypt/Verify", 20121, "%1/b.txt.p7m", 1, 2), {"a.txt", "b.txt"}},
        {"every file fails", {tampered, tampered, tampered}, {}, {}, ShellOutcome::FAILED,
         Failure("Decrypt/Verify", 20115, "%1/a.txt.p7m", 3, 3), {}},
        {"certificates only unchecked", {unchecked}, {}, {}, ShellOutcome::SUCCEEDED, done, {"a.txt"}},
        // Only the person's own answers kept a file from being done: a cancel, which names it.
        {"one kept by the person, one done", {sound}, {"a.txt"}, {}, ShellOutcome::CANCELLED,
         QStringLiteral("Operation canceled\n\nFile: %1/a.txt.p7m\n\nFile eseguiti: 1 su 2"), {"b.txt"}},
        {"key-file chooser cancelled", {QJsonObject{{"code", 11106}}}, {}, {}, ShellOutcome::CANCELLED,
         ShellString(STR_CANCELED), {}},
        {"address book closed", {QJsonObject{{"code", 20202}}}, {}, {}, ShellOutcome::CANCELLED,
         ShellString(STR_CANCELED), {}},
        {"sound then PIN request cancelled", {sound, QJsonObject{{"code", 11117}}}, {}, {}, ShellOutcome::CANCELLED,
         QStringLiteral("Operation canceled\n\nFile: %1/b.txt.p7m\n\nFile eseguiti: 1 su 2"), {"a.txt"}},
        // The engine answers a wrong password and a cancelled one alike.
        {"password refused", {QJsonObject{{"code", 11103}}}, {}, {}, ShellOutcome::FAILED,
         Failure("Decrypt/Verify", 11103, "%1/a.txt.p7m"), {}},
        {"both kept by the person", {}, {"a.txt", "b.txt"}, {}, ShellOutcome::CANCELLED, ShellString(STR_CANCELED), {}},
        // What the person kept is no failure: counted and named apart.
        {"tampered, kept by the person, sound", {tampered, sound}, {"b.txt"}, {}, ShellOutcome::FAILED,
         Failure("Decrypt/Verify", 20115, "%1/a.txt.p7m", 1, 3) +
             QStringLiteral("\n\nFile annullati: 1 su 3\n\nFile annullato: %1/b.txt.p7m"),
         {"c.txt"}},
        {"viewer not reached", {sound}, {}, viewerGone, ShellOutcome::FAILED,
         QStringLiteral("Operazione Decrypt/Verify fallita!\n\nDescrizione: il visualizzatore dei risultati non ha "
                        "risposto;\n\nCodice: -1001;\n\nFile: %1/a.txt.p7m"),
         {"a.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        Afresh({platform::IDNO, platform::IDNO});
        QStringList paths;
        const size_t count = std::max(row.answers.size() + row.existing.size(), size_t(1));
        for (size_t i = 0; i < count; ++i) {
            const std::string name = std::string(1, char('a' + i)) + ".txt.p7m";
            Write(folder / name, "envelope");
            paths << QString::fromStdString(folder / name);
        }
        for (const std::string& name : row.existing) Write(folder / name, "mine");
        for (const QJsonObject& answer : row.answers) Push(SERVICE, "P7OpenFile", answer);
        if (!row.viewer.isEmpty()) Push(ELVARIS, "ViewOperationResult", row.viewer);

        EXPECT_EQ(RunShellCommand(0, paths, ShellConfig(), prompts), row.outcome);
        EXPECT_EQ(prompts.texts.last(), QString(row.lastBox).replace(QStringLiteral("%1"), QString::fromStdString(folder.path)));
        for (const std::string& name : row.written) EXPECT_EQ(ReadFile(folder / name), "content") << name;
        for (const std::string& name : row.existing) EXPECT_EQ(ReadFile(folder / name), "mine") << name;
        EXPECT_FALSE(fs::exists(folder / "a.txt") && ReadFile(folder / "a.txt") == "altered");
    }
}

TEST_F(ShellCommandTest, ARunOfFiftyFilesEndsWithOneMessage)
{
    QStringList paths;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt.p7m";
        Write(dir / name, "envelope");
        paths << Q(name);
        Push(SERVICE, "P7OpenFile", QJsonObject{{"code", i == 37 ? 20115 : 0}, {"write", "content"}, {"s", QJsonArray{"<r/>"}}});
    }
    EXPECT_EQ(Run(0, paths), ShellOutcome::FAILED);
    EXPECT_EQ(prompts.texts, QStringList{Failure("Decrypt/Verify", 20115, Q("f37.txt.p7m"), 1, 50)});
    EXPECT_EQ(Listing(dir.path).size(), 99u);  // every envelope and the content of 49
}

// The helper's exit status tells a file manager or a script how the command ended: 0 done, 1 a
// path failed, 2 cancelled. Without a display nobody can answer a question: the run fails.
TEST_F(ShellCommandTest, HelperExitStatusTellsHowTheRunEnded)
{
    struct Row {
        const char* name;
        int command;
        QJsonObject answer;  // of the service's one call
        int status;
        bool relative = false;  // the path given from the folder the helper starts in
        const char* says = "";  // on standard error
        bool busEnded = false;  // the helper is given the address of a bus that has ended
        bool stoppedFirst = false;  // a stop signal waits for the helper when it starts
    };
    const std::vector<Row> rows{
        {"done", 0, QJsonObject{{"code", 0}, {"write", "content"}, {"s", QJsonArray{"<r/>"}}}, 0},
        {"failed", 0, QJsonObject{{"code", 20115}, {"s", QJsonArray{"<r/>"}}}, 1},
        {"nobody to ask whether the time stamp may replace a file", 7, {}, 1, false,
         "non c'è uno schermo su cui mostrare la domanda se sostituire "},
        {"done, from a relative path", 0, QJsonObject{{"code", 0}, {"write", "content"}, {"s", QJsonArray{"<r/>"}}}, 0,
         true},
        // Told as a bus lost later is, never as a service that could not be reached.
        {"the session bus ended before the start", 0, {}, 1, false,
         "Shell KDL: Operazione Decrypt/Verify fallita!\n\nDescrizione: la connessione al bus di sessione è stata "
         "perduta;\n\nCodice: -1004;\n",
         true},
        // A stop that comes before anything of the run is a stop all the same, its folder removed.
        {"a stop signal before the run began", 0, QJsonObject{{"code", 0}, {"write", "content"}, {"s", QJsonArray{"<r/>"}}},
         1, false, "Descrizione: il comando è stato fermato da un segnale di terminazione;", false, true},
    };
    // Starts the rest of its arguments with SIGTERM sent and waiting for them.
    const std::vector<std::string> stoppedFirst{
        "python3", "-c",
        "import os, signal, sys\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
        "os.kill(os.getpid(), signal.SIGTERM)\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Afresh();
        TempDir folder;
        Write(folder / "doc.txt.p7m", "envelope");
        Write(folder / "doc.txt.p7m.tsr", "old token");
        if (!row.answer.isEmpty()) Push(SERVICE, "P7OpenFile", row.answer);
        std::string address = bus->Address();
        if (row.busEnded) address = lumadex::testsupport::SessionBusPeer().Address();
        int status = -1;
        // Its standard error read with its output.
        std::vector<std::string> command{"env", "-C", folder.path, "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                         "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS=" + address, "sh", "-c",
                                         "exec \"$@\" 2>&1", "sh"};
        if (row.stoppedFirst) command.insert(command.end(), stoppedFirst.begin(), stoppedFirst.end());
        for (const std::string& argument :
             {std::string(SHELL_HELPER_PATH), "--command=" + std::to_string(row.command), std::string("--"),
              row.relative ? std::string("doc.txt.p7m") : std::string(folder / "doc.txt.p7m")})
            command.push_back(argument);
        const std::string output = lumadex::testsupport::RunTool(command, &status);
        EXPECT_EQ(status, row.status) << output;
        EXPECT_NE(output.find(row.says), std::string::npos) << output;
        // The service takes absolute paths only: the helper made it so before any call.
        for (const QJsonArray& call : Calls(SERVICE)) {
            if (call.at(0) == "P7OpenFile") {
                EXPECT_EQ(call.at(1), QString::fromStdString(folder / "doc.txt.p7m"));
            }
        }
        EXPECT_EQ(ReadFile(folder / "doc.txt.p7m.tsr"), "old token");
        EXPECT_EQ(HelperFolders(), std::vector<std::string>{});
    }
}

// The document beside a detached signature is what the signature is checked against: the service
// is given its own name, which it reads, and nobody is asked to replace it.
TEST_F(ShellCommandTest, DetachedSignatureIsCheckedAgainstTheDocumentBeside)
{
    Write(dir / "doc.txt", "documento");
    Write(dir / "doc.txt.p7m", "firma separata");
    Push(SERVICE, "GetFileTypeP7", QJsonObject{{"i", QJsonArray{1, 1, 1}}, {"code", 0}});
    Push(SERVICE, "P7OpenFile", Answer(20127, "<r/>"));
    Run(0, {Q("doc.txt.p7m")});
    const auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 2u);
    EXPECT_EQ(service[0], Call({"GetFileTypeP7", Q("doc.txt.p7m")}));
    EXPECT_EQ(service[1], Call({"P7OpenFile", Q("doc.txt.p7m"), Q("doc.txt"), 1, 1}));
    EXPECT_EQ(prompts.texts, QStringList{QStringLiteral("Decrypt/Verify operation completed Successfully!")});
    EXPECT_EQ(ReadFile(dir / "doc.txt"), "documento");
    EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"doc.txt", "doc.txt.p7m"}));
}

TEST_F(ShellCommandTest, TimeStampWithoutItsDocumentAsksForIt)
{
    Write(dir / "doc.pdf.tsr");
    Write(dir / "elsewhere.pdf");
    prompts.answers = {platform::IDNO};
    Run(0, {Q("doc.pdf.tsr")});
    EXPECT_TRUE(Calls(SERVICE).empty());
    EXPECT_EQ(prompts.texts, (QStringList{ShellString(STR_CLEAR_DOCUMENT), ShellString(STR_CANCELED)}));

    Afresh({platform::IDYES});
    prompts.files = {Q("elsewhere.pdf")};
    Push(SERVICE, "P7OpenFile", Answer(0, "<r/>"));
    Run(0, {Q("doc.pdf.tsr")});
    ASSERT_EQ(Calls(SERVICE).size(), 1u);
    EXPECT_EQ(Calls(SERVICE)[0], Call({"P7OpenFile", Q("doc.pdf.tsr"), Q("elsewhere.pdf"), 1, 1}));
    EXPECT_TRUE(fs::exists(dir / "elsewhere.pdf"));
}

TEST_F(ShellCommandTest, ReceivedFolderArchiveIsUnpackedOnlyWhenSafeAndOpened)
{
    struct Row {
        const char* name;
        std::vector<std::string> entries;
        int code;
        std::deque<int> answers;
        bool existing;
        QString lastBox;
        bool unpacked;
    };
    const std::vector<Row> rows{
        {"opened", {"x/", "x/a.txt"}, 0, {}, false, QStringLiteral("Decrypt/Verify operation completed Successfully!"),
         true},
        {"files already there, kept", {"x/", "x/a.txt"}, 0, {platform::IDNO}, true, ShellString(STR_CANCELED), false},
        {"files already there, replaced", {"x/", "x/a.txt"}, 0, {platform::IDYES}, true,
         QStringLiteral("Decrypt/Verify operation completed Successfully!"), true},
        // Refused whole by the entry check that comes before any unpacking.
        {"hostile entry", {"x/a.txt", "../evil.txt"}, 0, {}, false, Failure("Decrypt/Verify", 10, "%1"), false},
        {"entry name with backslashes", {"x/a.txt", "x\\..\\..\\evil.txt"}, 0, {}, false,
         Failure("Decrypt/Verify", 10, "%1"), false},
        {"failed decryption", {"x/a.txt"}, 1234, {}, false, Failure("Decrypt/Verify", 1234, "%1"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        Afresh(row.answers);
        Write(folder / "in/x.vkr.enc");
        // An archive of the person's own under the decrypted archive's name.
        Write(folder / "in/x.vkr", "own archive");
        if (row.existing) Write(folder / "in/x/a.txt", "mine");
        MakeZip(folder / "made.zip", row.entries);
        Push(SERVICE, "P7OpenFile",
             QJsonObject{{"code", row.code}, {"copyFrom", QString::fromStdString(folder / "made.zip")},
                         {"s", QJsonArray{"<r/>"}}});
        const QString envelope = QString::fromStdString(folder / "in/x.vkr.enc");
        RunShellCommand(0, {envelope}, ShellConfig(), prompts);
        EXPECT_EQ(prompts.texts.last(), QString(row.lastBox).replace(QStringLiteral("%1"), envelope));
        EXPECT_EQ(ReadFile(folder / "in/x/a.txt"), row.unpacked ? "x/a.txt" : row.existing ? "mine" : "");
        EXPECT_FALSE(fs::exists(folder / "evil.txt"));
        EXPECT_TRUE(fs::exists(folder / "in/x.vkr.enc"));
        // The decrypted archive is removed once unpacked, refused or declined, and was never
        // written over the person's own.
        EXPECT_EQ(ReadFile(folder / "in/x.vkr"), "own archive");
        for (const std::string& name : Listing(folder / "in")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST_F(ShellCommandTest, FolderWipeStaysInsideTheChosenTree)
{
    Write(dir / "outside.txt", "keep");
    Write(dir / "data/a.txt");
    Write(dir / "data/s/b.txt");
    fs::create_symlink(dir / "outside.txt", dir / "data/link.txt");
    fs::create_directory_symlink(dir.path, dir / "data/s/up");
    ASSERT_EQ(mkfifo((dir / "data/pipe").c_str(), 0600), 0);
    prompts.answers = {platform::IDYES};
    Run(8, {Q("data")});
    std::vector<QString> wiped;
    for (const QJsonArray& call : Calls(SERVICE)) {
        EXPECT_EQ(call.at(0), "WipeFile");
        wiped.push_back(call.at(1).toString());
    }
    std::sort(wiped.begin(), wiped.end());
    EXPECT_EQ(wiped, (std::vector<QString>{Q("data/a.txt"), Q("data/s/b.txt")}));
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data/link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data/s/up")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "data/pipe")));
    EXPECT_EQ(prompts.texts.last(), QStringLiteral("Sure Delete operation completed Successfully!"));
}

// The wipe removes the links it found, the very ones: a file renamed onto a link's name as the
// removal reaches it stays.
TEST_F(ShellCommandTest, FolderWipeRemovesOnlyTheLinksItFound)
{
    Write(dir / "data/a.txt");
    fs::create_symlink(dir / "data/a.txt", dir / "data/collegamento");
    prompts.answers = {platform::IDYES};
    lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
    hook.At(LUMADEX_WRITER_ACTS, "collegamento", [&] {
        Write(dir / "altro.txt", "della persona");
        fs::rename(dir / "altro.txt", dir / "data/collegamento");
    });
    Run(8, {Q("data")});
    hook.Cancel();
    EXPECT_EQ(Describe(dir / "data/collegamento"), "file holding della persona");
}

// A file whose path is not UTF-8 cannot be named to the service as itself: its text would name
// another file, here through a link out of the tree. It is left, and the wipe says it failed. A
// folder bound into the tree from elsewhere (same file system, same device) is not entered.
TEST_F(ShellCommandTest, FolderWipeNeverNamesAnotherFileNorEntersAMount)
{
    Write(dir / "data/a.txt");
    Write(dir / "data/\xff/c.txt", "non nominabile");
    Write(dir / "fuori/c.txt", "keep");
    fs::create_directory_symlink(dir / "fuori", dir / "data/\xef\xbf\xbd");
    prompts.answers = {platform::IDYES};
    EXPECT_EQ(Run(8, {Q("data")}), ShellOutcome::FAILED);
    std::vector<QString> wiped;
    for (const QJsonArray& call : Calls(SERVICE))
        if (call.at(0) == "WipeFile") wiped.push_back(call.at(1).toString());
    EXPECT_EQ(wiped, std::vector<QString>{Q("data/a.txt")});
    EXPECT_EQ(ReadFile(dir / "fuori/c.txt"), "keep");
    EXPECT_EQ(ReadFile(dir / "data/\xff/c.txt"), "non nominabile");
    EXPECT_EQ(prompts.texts.last(), Failure("Sure Delete", shellext::UNNAMED_FILE, Q("data")));

    Write(dir / "legato/d.txt", "altrui");
    Write(dir / "albero/e.txt");
    fs::create_directories(dir / "albero/legata");
    const QString tree = Q("albero");
    const auto run = lumadex::testsupport::RunWithBindMounts({{dir / "legato", dir / "albero/legata"}}, [&tree] {
        int code = -1;
        const int status = shellext::WipeFolder(
            tree, [](const QString& file, int& fileCode) { fileCode = unlink(file.toUtf8().constData()) == 0 ? 0 : 20100; return 0; },
            [](int& checkCode) { checkCode = 0; return 0; }, code);
        return status == 0 && code == 0 ? 0 : 1;
    });
    if (!run.skipped.empty()) GTEST_SKIP() << "no bind mounts here: " << run.skipped;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(dir / "legato/d.txt"), "altrui");
    EXPECT_FALSE(fs::exists(dir / "albero/e.txt"));
}

// Without a secure-erase engine nothing is removed, and the run stops at once with "Function
// disabled": the first wipe asked tells, a file's or, in a tree without files, one of the helper's
// own.
TEST_F(ShellCommandTest, WipeWithoutEngineRemovesNothing)
{
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> chosen;
    } rows[] = {
        {"files beside links and empty folders", {"data/a.txt", "data/s/b.txt"}, {"data"}},
        {"only links and empty folders", {}, {"data"}},
        {"plain files", {"data/a.txt", "data/s/b.txt"}, {"data/a.txt", "data/s/b.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        Afresh({platform::IDYES});
        fs::create_directories(folder / "data/vuota/interna");
        fs::create_directories(folder / "data/s");
        fs::create_symlink(folder / "altrove.txt", folder / "data/collegamento");
        fs::create_symlink(folder / "altrove.txt", folder / "data/s/collegamento");
        for (const std::string& file : row.files) Write(folder / file);
        Push(SERVICE, "WipeFile", Answer(1));
        QStringList chosen;
        for (const std::string& name : row.chosen) chosen << QString::fromStdString(folder / name);
        EXPECT_EQ(RunShellCommand(8, chosen, ShellConfig(), prompts), ShellOutcome::FAILED);
        const auto calls = Calls(SERVICE);
        ASSERT_EQ(calls.size(), 2u);  // one wipe, then the failure's text
        EXPECT_EQ(calls[0].at(0), "WipeFile");
        // The run stops at the first file: those after it were never tried.
        EXPECT_EQ(prompts.texts, (QStringList{ShellString(STR_CONFIRM_WIPE), ShellString(STR_FUNCTION_DISABLED),
                                              Failure("Sure Delete", 1, chosen.first(), 1, int(chosen.size()),
                                                      int(chosen.size()) - 1)}));
        EXPECT_TRUE(fs::exists(folder / "data/vuota/interna"));
        EXPECT_TRUE(fs::is_symlink(folder / "data/collegamento"));
        EXPECT_TRUE(fs::is_symlink(folder / "data/s/collegamento"));
        for (const std::string& file : row.files) EXPECT_TRUE(fs::exists(folder / file)) << file;
    }
    // The helper's own file, wiped to ask, is gone too.
    EXPECT_TRUE(QDir(clientkit::ClientTempFolder()).isEmpty());
}

TEST_F(ShellCommandTest, FolderWipeThatMissesAFileFails)
{
    Write(dir / "data/a.txt");
    Write(dir / "data/b.txt");
    prompts.answers = {platform::IDYES};
    Push(SERVICE, "WipeFile", Answer(20100));
    EXPECT_EQ(Run(8, {Q("data")}), ShellOutcome::FAILED);
    // The other file is still wiped.
    const auto calls = Calls(SERVICE);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const QJsonArray& call) { return call.at(0) == "WipeFile"; }),
              2);
    EXPECT_EQ(prompts.texts.last(), Failure("Sure Delete", 20100, Q("data")));
}

TEST_F(ShellCommandTest, SignedFolderArchiveIsPreviewedFromAPrivateFolder)
{
    TempDir made;
    MakeZip(made / "x.vkr", {"x/", "x/a.txt", "x/s/b.txt"});
    Write(dir / "x.vkr.p7m");
    Write(dir / "x/a.txt", "mine");
    Push(SERVICE, "GetFileTypeP7", FileType(1, 0));
    Push(SERVICE, "P7OpenFile", QJsonObject{{"code", 0}, {"copyFrom", QString::fromStdString(made / "x.vkr")}});
    Push(SERVICE, "GetFileTypeP7", FileType(0));
    Push(ELVARIS, "PreviewDocument", Preview(0, 1, 0, {-1}));
    Push(SERVICE, "P7CreateFile", Written());
    Run(1, {Q("x.vkr.p7m")});

    const auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 4u);
    const QString working = service[1].at(2).toString();
    EXPECT_TRUE(working.endsWith(u"/x.vkr"));
    EXPECT_FALSE(working.startsWith(QString::fromStdString(dir.path)));
    const QString privateFolder = working.left(working.lastIndexOf(u'/'));
    // The viewer gets the unpacked files, listed from the private folder, which is gone afterwards.
    const QJsonArray listed = Calls(ELVARIS)[0].at(4).toArray();
    EXPECT_EQ(listed, (QJsonArray{privateFolder + "/x/a.txt", privateFolder + "/x/s/b.txt"}));
    EXPECT_FALSE(QFile::exists(privateFolder));
    EXPECT_EQ(ReadFile(dir / "x/a.txt"), "mine");
    EXPECT_EQ(WithReservedNames(service[3]),
              Call({"P7CreateFile", service[0].at(1), Reserved(Q("x.vkr.p7m.p7m")), 0, "", 0, 0, 0, 1}));
}

TEST_F(ShellCommandTest, SureDeleteOfAFileGoesToTheService)
{
    Write(dir / "a.txt");
    prompts.answers = {platform::IDYES};
    Run(8, {Q("a.txt")});
    const auto service = Calls(SERVICE);
    ASSERT_EQ(service.size(), 1u);
    EXPECT_EQ(service[0], Call({"WipeFile", Q("a.txt")}));
    EXPECT_EQ(prompts.texts, (QStringList{ShellString(STR_CONFIRM_WIPE),
                                          QStringLiteral("Sure Delete operation completed Successfully!")}));
}

// The working copies in the clients' temporary folder now, in the programs' own folders too.
std::vector<std::string> WorkingCopies()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(clientkit::ClientTempFolder().toStdString()))
        if (clientkit::IsWorkingCopyName(QString::fromStdString(entry.path()))) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
}

// The helpers' own folders in the clients' temporary folder.
std::vector<std::string> HelperFolders()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(clientkit::ClientTempFolder().toStdString()))
        if (entry.path().filename().string().rfind("lumadex-shell.", 0) == 0) names.push_back(entry.path());
    return names;
}

// Starts the helper as its own process, without a display, on the bus at busAddress, in folder.
// output: a file that takes what it writes, in place of the process's channel.
void StartHelper(QProcess& helper, const std::string& busAddress, const std::string& folder, int command,
                 const QStringList& paths, const std::string& output = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(busAddress));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    if (!output.empty()) helper.setStandardOutputFile(QString::fromStdString(output));
    helper.setWorkingDirectory(QString::fromStdString(folder));
    helper.start(QStringLiteral(SHELL_HELPER_PATH),
                 QStringList{QStringLiteral("--command=%1").arg(command), QStringLiteral("--")} + paths);
}

// The helper as its own process, on a bus of its own, while a call of the run waits for the
// service or the viewer: its private copies stay whole while it waits, though a program that
// empties the temporary folder when nobody uses it starts meanwhile. Then the bus ends, or a stop
// signal comes (as a log-out sends, SIGTERM and SIGHUP together, which ask for one stop): the run
// ends at once with 1 and a last message that says which, or with 0 and its success when every
// path was done; no copy of the run is left, nor its own folder, what a path finished before
// stays, and nothing half-made is left (a folder's archive without its token, also when the helper
// is killed outright). (A blocking wait is never woken by the loss: the run would wait for ever.)
TEST_F(ShellCommandTest, HelperEndsAtOnceWithItsBusOrAtAStop)
{
    using namespace std::chrono_literals;
    const QJsonObject held{{"delay", 600000}};  // never answered while the test runs
    const QJsonObject opened{{"code", 0}, {"write", "contenuto"}, {"s", QJsonArray{"<r/>"}}};
    struct Row {
        const char* name;
        int command;
        QStringList paths;
        std::vector<std::tuple<const char*, QString, QJsonObject>> answers;  // server, member, answer
        std::pair<const char*, QString> waiting;  // the call that waits when the run is ended
        std::vector<std::string> left;             // the folder afterwards
        std::string told{};                        // said at the end besides the bus's loss
        int nth = 1;                               // which call of waiting's member waits
        std::vector<int> stops{};                  // the signals that end the run; none: its bus ends
        int status = 1;                            // the helper's exit status
    };
    const std::vector<Row> rows{
        {"bus ends in the preview of the first of two files", 1, {"a.txt", "b.txt"},
         {{ELVARIS, "PreviewDocument", held}}, {ELVARIS, "PreviewDocument"}, {"a.txt", "b.txt"}},
        {"bus ends in the time stamp of a folder", 7, {"cartella"}, {{SERVICE, "P7CreateFile", held}},
         {SERVICE, "P7CreateFile"}, {"cartella"}},
        // The service wrote its token, but the menu never heard: no token, and no archive either.
        {"bus ends in the time stamp of a folder, its token written", 7, {"cartella"},
         {{SERVICE, "P7CreateFile", QJsonObject{{"delay", 600000}, {"write", "marca"}}}}, {SERVICE, "P7CreateFile"},
         {"cartella"}},
        {"bus ends in the time stamp of the second of three files, its token written", 7,
         {"f1.txt", "f2.txt", "f3.txt"},
         {{SERVICE, "P7CreateFile", QJsonObject{{"code", 0}, {"write", "marca 1"}, {"s", QJsonArray{"<r/>"}}}},
          {SERVICE, "P7CreateFile", QJsonObject{{"delay", 600000}, {"write", "marca 2"}}}},
         {SERVICE, "P7CreateFile"}, {"f1.txt", "f1.txt.tsr", "f2.txt", "f3.txt"}, "File non riusciti: 1 su 3", 2},
        // Every path done: a success, whenever the end came.
        {"bus ends in the report of an opened envelope, its content written", 0, {"doc.txt.p7m"},
         {{SERVICE, "P7OpenFile", opened}, {ELVARIS, "ViewOperationResult", held}}, {ELVARIS, "ViewOperationResult"},
         {"doc.txt", "doc.txt.p7m"}, "Decrypt/Verify operation completed Successfully!", 1, {}, 0},
        {"SIGTERM in the preview of the first of two files", 1, {"a.txt", "b.txt"},
         {{ELVARIS, "PreviewDocument", held}}, {ELVARIS, "PreviewDocument"}, {"a.txt", "b.txt"}, {}, 1, {SIGTERM}},
        {"SIGINT in the signature", 1, {"a.txt"}, {{SERVICE, "P7CreateFile", held}}, {SERVICE, "P7CreateFile"},
         {"a.txt"}, {}, 1, {SIGINT}},
        {"SIGHUP in the report of an opened envelope, its content written", 0, {"doc.txt.p7m"},
         {{SERVICE, "P7OpenFile", opened}, {ELVARIS, "ViewOperationResult", held}}, {ELVARIS, "ViewOperationResult"},
         {"doc.txt", "doc.txt.p7m"}, "Decrypt/Verify operation completed Successfully!", 1, {SIGHUP}, 0},
        {"SIGTERM in the report of a folder's time stamp, its token and archive placed", 7, {"cartella"},
         {{SERVICE, "P7CreateFile", QJsonObject{{"code", 0}, {"write", "marca"}, {"s", QJsonArray{"<r/>"}}}},
          {ELVARIS, "ViewOperationResult", held}},
         {ELVARIS, "ViewOperationResult"}, {"cartella", "cartella.vkr", "cartella.vkr.tsr"},
         "Archivio marcato, da conservare accanto alla marca:", 1, {SIGTERM}, 0},
        // Killed outright while the authority is asked: no archive under its name without its token.
        {"SIGKILL in the time stamp of a folder", 7, {"cartella"}, {{SERVICE, "P7CreateFile", held}},
         {SERVICE, "P7CreateFile"}, {"cartella"}, {}, 1, {SIGKILL}, -1},
        {"a log-out's SIGTERM and SIGHUP in the preview of the first of two files", 1, {"a.txt", "b.txt"},
         {{ELVARIS, "PreviewDocument", held}}, {ELVARIS, "PreviewDocument"}, {"a.txt", "b.txt"}, {}, 1,
         {SIGTERM, SIGHUP}},
        {"a log-out's SIGTERM and SIGHUP in the time stamp of a folder, its token written", 7, {"cartella"},
         {{SERVICE, "P7CreateFile", QJsonObject{{"delay", 600000}, {"write", "marca"}}}}, {SERVICE, "P7CreateFile"},
         {"cartella"}, {}, 1, {SIGTERM, SIGHUP}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        for (const QString& path : row.paths)  // a name without a dot is a folder
            Write(folder / (path.toStdString() + (path.contains(u'.') ? "" : "/a.txt")));
        const std::vector<std::string> copiesBefore = WorkingCopies();
        auto rowBus = std::make_unique<lumadex::testsupport::SessionBusPeer>(StandIns());
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);  // the table's bus stays the process's
        const QString connection = QStringLiteral("lost-bus-") + QString::fromLatin1(row.name);
        QDBusConnection rowConnection =
            QDBusConnection::connectToBus(QString::fromStdString(rowBus->Address()), connection);
        auto control = [&rowConnection](const char* server) {
            return std::make_unique<QDBusInterface>(QLatin1String(server), QStringLiteral("/Control"),
                                                    QStringLiteral("test.Control"), rowConnection);
        };
        for (const auto& [server, member, answer] : row.answers)
            control(server)->call(QStringLiteral("Push"), member,
                                  QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));

        QProcess helper;
        StartHelper(helper, rowBus->Address(), folder.path, row.command, row.paths);
        const auto deadline = std::chrono::steady_clock::now() + lumadex::testsupport::Scaled(30s);
        bool waits = false;
        while (!waits && std::chrono::steady_clock::now() < deadline && helper.state() != QProcess::NotRunning) {
            const QDBusReply<QStringList> calls = control(row.waiting.first)->call(QStringLiteral("Calls"));
            const QString waiting = QStringLiteral("[\"%1\"").arg(row.waiting.second);
            const QStringList made = calls.value();
            waits = std::count_if(made.begin(), made.end(), [&](const QString& call) { return call.startsWith(waiting); }) >=
                    row.nth;
            if (!waits) helper.waitForFinished(20);
        }
        ASSERT_TRUE(waits) << helper.readAll().toStdString();

        // A signature works from a private copy; a start that empties the folder when nobody
        // uses it (KDL's) finds it in use, and the copy stays.
        const std::vector<std::string> copies = WorkingCopies();
        if (row.command == 1) {
            EXPECT_GT(copies.size(), copiesBefore.size());
        }
        clientkit::TempFolderUse start;
        bool emptied = true;
        ASSERT_TRUE(start.Begin(true, &emptied));
        start.End();
        EXPECT_FALSE(emptied);
        EXPECT_EQ(WorkingCopies(), copies);

        for (const int stop : row.stops) ::kill(pid_t(helper.processId()), stop);
        if (row.stops.empty()) rowBus.reset();
        const bool ended = helper.waitForFinished(int(lumadex::testsupport::Scaled(10s).count()));
        if (!ended) {
            helper.kill();
            helper.waitForFinished();
        }
        rowConnection = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(connection);
        const std::string said = helper.readAll().toStdString();
        EXPECT_TRUE(ended) << "still running 10 s after it was ended";
        EXPECT_EQ(Listing(folder.path), row.left);
        if (row.status < 0) {
            // Its copies and its own folder are the next start's to remove.
            EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
            clientkit::WorkingFolder next("lumadex-shell.");
            next.Begin();
            next.End();
            EXPECT_EQ(HelperFolders(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit) << said;
        EXPECT_EQ(helper.exitCode(), row.status) << said;
        if (row.status == 0) {
            EXPECT_EQ(said.find("fermato"), std::string::npos) << said;
            EXPECT_EQ(said.find("Descrizione:"), std::string::npos) << said;
        } else if (!row.stops.empty()) {
            EXPECT_NE(said.find("Descrizione: il comando è stato fermato da un segnale di terminazione;"),
                      std::string::npos) << said;
            // Its own leave of the bus is no loss of the session's bus.
            EXPECT_EQ(said.find("perduta"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("Descrizione: la connessione al bus di sessione è stata perduta;"), std::string::npos)
                << said;
        }
        EXPECT_EQ(WorkingCopies(), copiesBefore);
        EXPECT_EQ(HelperFolders(), std::vector<std::string>{});
        if (!row.told.empty()) {
            EXPECT_NE(said.find(row.told), std::string::npos) << said;
        }
        if (row.command == 0) {
            EXPECT_EQ(ReadFile(folder / "doc.txt"), "contenuto");
        }
    }
}

// A stop held up past its grace (the helper stuck in a read of the document it copies): a log-out's
// SIGTERM and SIGHUP leave it its grace; a later signal ends it at once, and its copy and its own
// folder go first.
TEST_F(ShellCommandTest, HelperHeldUpPastItsStopGraceEndsAtTheNextSignalWithoutItsCopies)
{
    using namespace std::chrono_literals;
    TempDir folder;
    Write(folder / "a.txt");
    const std::vector<std::string> copiesBefore = WorkingCopies();
    QProcess helper;
    std::chrono::steady_clock::duration stopped{};
    {
        lumadex::testsupport::ReadHold hold(folder / "a.txt", 1, [&] {
            const pid_t pid = pid_t(helper.processId());
            const auto first = std::chrono::steady_clock::now();
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGHUP);
            const auto bound = first + platform::STOP_GRACE + lumadex::testsupport::Scaled(10s);
            while (!lumadex::testsupport::WaitForExit(pid, 20ms) && std::chrono::steady_clock::now() < bound)
                ::kill(pid, SIGINT);
            stopped = std::chrono::steady_clock::now() - first;
        });
        if (!hold.Error().empty()) GTEST_SKIP() << hold.Error();
        StartHelper(helper, bus->Address(), folder.path, 1, {QStringLiteral("a.txt")});
        const bool ended = helper.waitForFinished(int(lumadex::testsupport::Scaled(30s + platform::STOP_GRACE).count()));
        if (!ended) {
            helper.kill();
            helper.waitForFinished();
        }
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(helper.exitCode(), 128 + SIGINT) << helper.readAll().toStdString();
    EXPECT_GE(stopped, platform::STOP_GRACE) << "ended within the grace";
    EXPECT_EQ(WorkingCopies(), copiesBefore);
    EXPECT_EQ(HelperFolders(), std::vector<std::string>{});
    EXPECT_EQ(Listing(folder.path), std::vector<std::string>{"a.txt"});
}

// A stop signal or the end of the bus while a folder is packed is acted on at once, not when the
// packing is done: the helper leaves its bus, or says that its bus was lost, while its read of the
// folder's file is still held, and ends with 1 and nothing asked of the service. Killed outright
// there, it leaves nothing beside the folder.
TEST_F(ShellCommandTest, PackingEndsAtAStopAndLeavesNothingBesideTheFolder)
{
    using namespace std::chrono_literals;
    // The unique name on the bus of the process pid, empty when it has none.
    const auto nameOf = [](pid_t pid) {
        const QDBusMessage list = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
        for (const QString& name : QDBusConnection::sessionBus().call(list).arguments().value(0).toStringList()) {
            if (!name.startsWith(u':')) continue;
            QDBusMessage ask = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
            ask << name;
            if (QDBusConnection::sessionBus().call(ask).arguments().value(0).toUInt() == uint(pid)) return name;
        }
        return QString();
    };
    const auto hasOwner = [](const QString& name) {
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        ask << name;
        return QDBusConnection::sessionBus().call(ask).arguments().value(0).toBool();
    };
    // stop: the signal the helper is sent, none when its bus ends.
    for (const int stop : {SIGTERM, 0, SIGKILL}) {
        SCOPED_TRACE(stop ? strsignal(stop) : "the bus ends");
        Afresh();
        TempDir folder, logs;
        Write(folder / "cartella/a.txt");
        auto rowBus = stop ? nullptr : std::make_unique<lumadex::testsupport::SessionBusPeer>(StandIns());
        const std::string output = logs / "said";
        QProcess helper;
        bool actedOn = false;
        {
            lumadex::testsupport::ReadHold hold(folder / "cartella/a.txt", 1, [&] {
                const pid_t pid = pid_t(helper.processId());
                const auto bound = std::chrono::steady_clock::now() + lumadex::testsupport::Scaled(10s);
                if (!stop) {
                    rowBus.reset();
                    while (!(actedOn = ReadFile(output).find("perduta") != std::string::npos) &&
                           std::chrono::steady_clock::now() < bound)
                        std::this_thread::sleep_for(5ms);
                    return;
                }
                const QString name = nameOf(pid);
                ::kill(pid, stop);
                if (stop == SIGKILL) {
                    actedOn = lumadex::testsupport::WaitForExit(pid, 10s);
                    return;
                }
                while (!name.isEmpty() && !(actedOn = !hasOwner(name)) && std::chrono::steady_clock::now() < bound)
                    std::this_thread::sleep_for(5ms);
            });
            if (!hold.Error().empty()) GTEST_SKIP() << hold.Error();
            StartHelper(helper, rowBus ? rowBus->Address() : bus->Address(), folder.path, 7, {QStringLiteral("cartella")},
                        output);
            const bool ended = helper.waitForFinished(int(lumadex::testsupport::Scaled(30s).count()));
            if (!ended) {
                helper.kill();
                helper.waitForFinished();
            }
            EXPECT_TRUE(ended);
        }
        const std::string said = ReadFile(output);
        EXPECT_TRUE(actedOn) << "not acted on while the packing read was held";
        EXPECT_EQ(Listing(folder.path), std::vector<std::string>{"cartella"});
        EXPECT_TRUE(Calls(SERVICE).empty());
        if (stop == SIGKILL) {
            clientkit::WorkingFolder next("lumadex-shell.");
            next.Begin();
            next.End();
        } else {
            EXPECT_EQ(helper.exitCode(), 1) << said;
            EXPECT_NE(said.find(stop ? "Descrizione: il comando è stato fermato da un segnale di terminazione;"
                                     : "Descrizione: la connessione al bus di sessione è stata perduta;"),
                      std::string::npos) << said;
        }
        EXPECT_EQ(HelperFolders(), std::vector<std::string>{});
    }
}

TEST_F(ShellCommandTest, MissingServiceOrViewer)
{
    Write(dir / "a.txt");
    QDBusConnection empty = QDBusConnection::connectToBus(QString::fromStdString(emptyBus->Address()), "empty");
    RunShellCommand(1, {Q("a.txt")}, ShellConfig(), prompts, empty);
    EXPECT_EQ(prompts.texts, QStringList{ShellString(STR_SERVICE_MISSING)});
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    userFolders = std::make_unique<TempDir>();
    lumadex::testsupport::UseOwnUserFolders(userFolders->path);
    clientkit::CreateClientTempFolder();
    emptyBus = std::make_unique<lumadex::testsupport::SessionBusPeer>();
    bus = std::make_unique<lumadex::testsupport::SessionBusPeer>(StandIns());
    QCoreApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    Control(SERVICE).call(QStringLiteral("Quit"));
    Control(ELVARIS).call(QStringLiteral("Quit"));
    bus.reset();
    emptyBus.reset();
    userFolders.reset();
    return result;
}
