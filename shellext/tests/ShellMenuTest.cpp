// The menu model that the helper and the file managers' modules share, the helper's --menu
// answer, and the helper's string table.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <map>

#include <string>
#include <vector>

#include "shellext/helper/ShellStrings.h"
#include "shellext/menu/ShellMenu.h"
#include "testing/TestPki.h"

namespace {

// Decrypt/Verify comes first only when each path ends in an envelope extension, in either case.
// The extension is taken from the last path component, so "/d.p7m/readme" is no envelope, while
// "/d/.p7m" is one. A list with a plain file, or an empty list, puts Sign first.
TEST(ShellMenuTest, DecryptVerifyOnlyWhenEveryPathIsAnEnvelope)
{
    struct Row {
        std::vector<const char*> paths;
        int first;
    };
    const std::vector<Row> rows{
        {{"/d/a.P7M", "/d/b.tsr"}, SHELL_CMD_DECRYPT_VERIFY},
        {{"/d/a.P7M", "/d/b.tsr", "/d/c.txt"}, SHELL_CMD_SIGN},
        {{"/d/x.enc", "/d/y.ENT"}, SHELL_CMD_DECRYPT_VERIFY},
        {{"/d/a.p7m.txt"}, SHELL_CMD_SIGN},
        {{"/d.p7m/readme"}, SHELL_CMD_SIGN},  // the folder's dot is no extension
        {{"/d/p7m"}, SHELL_CMD_SIGN},
        {{"/d/.p7m"}, SHELL_CMD_DECRYPT_VERIFY},
        {{}, SHELL_CMD_SIGN},
    };
    // A failing row is labelled by its first path, or by "none" for the empty row.
    for (const Row& row : rows)
        EXPECT_EQ(ShellMenuFirstCommand(row.paths.data(), int(row.paths.size())), row.first)
            << (row.paths.empty() ? "none" : row.paths.front());
}

TEST(ShellMenuTest, LabelsInMenuOrder)
{
    const std::vector<std::string> labels{"Decrypt/Verify",  "Sign",      "Qualified Sign",
                                          "Protect",         "Cipher",    "Sign And Cipher",
                                          "Qualified Sign and Cipher", "Timestamp", "Sure Delete"};
    // labels has nine entries, so this loop stays in range only while SHELL_CMD_COUNT is at most
    // nine.
    for (int c = 0; c < SHELL_CMD_COUNT; ++c) EXPECT_EQ(ShellMenuLabel(c), labels[c]);
    // Ids outside 0 to SHELL_CMD_COUNT-1 give a null label, not an empty one.
    EXPECT_EQ(ShellMenuLabel(-1), nullptr);
    EXPECT_EQ(ShellMenuLabel(SHELL_CMD_COUNT), nullptr);
    EXPECT_STREQ(ShellMenuTitle(), "Shell KDL Menu");
}

TEST(ShellMenuTest, HelperPrintsTheItemsItWouldOffer)
{
    int status = -1;
    // The --menu answer is the title on its first line, then one "id<TAB>label" line per item
    // offered. With a .p7m and a .enc selected, item 0 is offered.
    std::string out = lumadex::testsupport::RunTool({SHELL_HELPER_PATH, "--menu", "--", "/d/a.p7m", "/d/b.enc"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "Shell KDL Menu");
    EXPECT_NE(out.find("0\tDecrypt/Verify\n1\tSign\n"), std::string::npos);
    EXPECT_NE(out.find("8\tSure Delete\n"), std::string::npos);

    // A .txt among the paths drops Decrypt/Verify, while Sign keeps its id of 1.
    out = lumadex::testsupport::RunTool({SHELL_HELPER_PATH, "--menu", "--", "/d/a.p7m", "/d/c.txt"}, &status);
    EXPECT_EQ(out.find("Decrypt/Verify"), std::string::npos);
    EXPECT_NE(out.find("1\tSign\n"), std::string::npos);

    // The usage errors below all end with status 2: id 9 lies past the last command, --command
    // together with --menu, and an unknown option.
    for (std::vector<std::string> argv : {std::vector<std::string>{SHELL_HELPER_PATH, "--command=9", "--", "/x"},
                                          {SHELL_HELPER_PATH, "--command=1", "--menu", "--", "/x"},
                                          {SHELL_HELPER_PATH, "--bogus"}}) {
        lumadex::testsupport::RunTool(argv, &status);
        EXPECT_EQ(status, 2) << argv[1];
    }
    // Nothing chosen, names the service's bus cannot carry, and an empty one (never the current
    // folder): refused with a message before anything is done, as a command that failed.
    for (std::vector<std::string> paths : {std::vector<std::string>{}, {"/tmp/\xff\xfe.txt"}, {""}}) {
        // The display variables are removed and the session bus address points at a socket that
        // does not exist, so the helper has neither a screen nor a service to reach.
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", SHELL_HELPER_PATH,
                                      "--command=1", "--"};
        argv.insert(argv.end(), paths.begin(), paths.end());
        lumadex::testsupport::RunTool(argv, &status);
        EXPECT_EQ(status, 1) << (paths.empty() ? "nothing chosen" : paths[0]);
    }
}

// Only strings 143, 155 and 157 may carry a placeholder, and then exactly one %s. The others must
// have none, since a stray %d or %s would show up verbatim or take an argument no caller gives.
TEST(ShellMenuTest, StringsHoldExactlyThePlaceholdersTheirCallersFill)
{
    const QRegularExpression placeholder(QStringLiteral("%[a-z]"));
    for (const auto& [id, text] : shellext::ShellStrings()) {
        const bool filled = id == 143 || id == 155 || id == 157;
        QStringList found;
        for (auto it = placeholder.globalMatch(text); it.hasNext();) found << it.next().captured();
        EXPECT_EQ(found, filled ? QStringList{QStringLiteral("%s")} : QStringList{}) << id;
    }
    // 147 is the one id in the range 142 to 157 that may be empty.
    for (int id = 142; id <= 157; ++id)
        if (id != 147) {
            EXPECT_FALSE(shellext::ShellString(id).isEmpty()) << id;
        }
}

// group -> key -> value of a desktop-entry style file; keys in file order are not needed.
using Groups = std::map<QString, std::map<QString, QString>>;

// Blank lines and lines starting with # are skipped, and "[name]" opens a group. Keys before any
// group land in the group with an empty name. A value is everything after the first '=', so
// "Exec=a=b" gives "a=b", and a repeated key keeps its last value.
Groups ReadEntries(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    Groups groups;
    QString group;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // A line with no '=' or one that starts with '=' fails here but is still stored.
        EXPECT_GT(equals, 0) << line.toStdString();
        groups[group][line.left(equals)] = line.mid(equals + 1);
    }
    return groups;
}

// The helper quoted as the file manager splits the line (the configured path holds nothing to
// escape): a desktop entry's double quotes, or the shell's single quotes that Nemo reads.
QString ExecFor(int command, char quote)
{
    // For example, command 3 with a double quote and an installed path /opt/h gives "/opt/h"
    // --command=3 -- %F, where %F is left for the file manager to fill with the selected files.
    return QStringLiteral("%1%2%1 --command=%3 -- %F").arg(QChar(quote)).arg(QLatin1String(SHELL_HELPER_INSTALLED)).arg(command);
}

// The order matters: the mime package test picks the second and third entries by index.
const QStringList ENVELOPE_TYPES{QStringLiteral("application/pkcs7-mime"),
                                 QStringLiteral("application/x-lumadex-encrypted"),
                                 QStringLiteral("application/x-lumadex-timestamp")};

TEST(ShellIntegrationFilesTest, DolphinServiceMenusGiveTheSubmenuInOrder)
{
    ASSERT_TRUE(QDir::isAbsolutePath(QLatin1String(SHELL_HELPER_INSTALLED)));
    const QString folder = QStringLiteral(SHELL_INTEGRATION_DIR "/dolphin/");
    // Actions of both files, as Dolphin sorts them by id inside the shared submenu.
    std::map<QString, std::pair<QString, QString>> actions;  // id -> (label, Exec)
    std::map<QString, QStringList> typesOfAction;
    for (const QString& name : {QStringLiteral("lumadex-shell.desktop"), QStringLiteral("lumadex-shell-open.desktop")}) {
        Groups groups = ReadEntries(folder + name);
        auto& entry = groups[QStringLiteral("Desktop Entry")];
        EXPECT_EQ(entry[QStringLiteral("Type")], "Service");
        EXPECT_EQ(entry[QStringLiteral("X-KDE-Submenu")], "Shell KDL Menu");
        EXPECT_EQ(entry[QStringLiteral("X-KDE-Protocols")], "file");
        const QStringList types = entry[QStringLiteral("MimeType")].split(u';', Qt::SkipEmptyParts);
        for (const QString& id : entry[QStringLiteral("Actions")].split(u';', Qt::SkipEmptyParts)) {
            auto& action = groups[QStringLiteral("Desktop Action ") + id];
            actions[id] = {action[QStringLiteral("Name")], action[QStringLiteral("Exec")]};
            // An action takes the MimeType list of the file whose Actions line names it.
            typesOfAction[id] = types;
        }
    }
    // One action per command across both files; an id listed twice would collapse into one entry
    // and fail this.
    ASSERT_EQ(actions.size(), size_t(SHELL_CMD_COUNT));
    int command = 0;
    // The nth id in sorted order must be command n, with its label, its quoted Exec, and envelope
    // types only for command 0.
    for (const auto& [id, action] : actions) {
        EXPECT_EQ(action.first, QLatin1String(ShellMenuLabel(command))) << id.toStdString();
        EXPECT_EQ(action.second, ExecFor(command, '"')) << id.toStdString();
        EXPECT_EQ(typesOfAction[id], command == 0 ? ENVELOPE_TYPES : QStringList{QStringLiteral("all/all")});
        ++command;
    }
}

TEST(ShellIntegrationFilesTest, NemoActionsInOrderWithDecryptOnlyForEnvelopes)
{
    const QDir folder(QStringLiteral(SHELL_INTEGRATION_DIR "/nemo"));
    // Files are sorted by name, so their names must sort in command order for files[command] to
    // match.
    const QStringList files = folder.entryList({QStringLiteral("*.nemo_action")}, QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), SHELL_CMD_COUNT);
    for (int command = 0; command < SHELL_CMD_COUNT; ++command) {
        SCOPED_TRACE(files[command].toStdString());
        auto action = ReadEntries(folder.filePath(files[command]))[QStringLiteral("Nemo Action")];
        EXPECT_EQ(action[QStringLiteral("Name")], QLatin1String(ShellMenuLabel(command)));
        EXPECT_EQ(action[QStringLiteral("Exec")], ExecFor(command, '\''));
        EXPECT_EQ(action[QStringLiteral("Selection")], "notnone");
        // Decrypt/Verify is limited by Mimetypes with no Extensions key; every other command
        // accepts any extension.
        if (command == 0) {
            EXPECT_EQ(action[QStringLiteral("Mimetypes")].split(u';', Qt::SkipEmptyParts), ENVELOPE_TYPES);
            EXPECT_EQ(action.count(QStringLiteral("Extensions")), 0u);
        } else {
            EXPECT_EQ(action[QStringLiteral("Extensions")], "any;");
        }
    }
}

TEST(ShellIntegrationFilesTest, MimePackageGivesTheEnvelopesTheirTypes)
{
    QFile file(QStringLiteral(SHELL_MIME_PACKAGE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    std::map<QString, QString> globs;
    QString type;
    while (!xml.atEnd()) {
        // Only start elements matter; type carries over to each glob that follows until the next
        // mime-type element.
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"mime-type") type = xml.attributes().value(QLatin1String("type")).toString();
        if (xml.name() == u"glob") globs[xml.attributes().value(QLatin1String("pattern")).toString()] = type;
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // Exactly two globs exist, so the package declares none for .p7m.
    EXPECT_EQ(globs, (std::map<QString, QString>{{QStringLiteral("*.enc"), ENVELOPE_TYPES[1]},
                                                 {QStringLiteral("*.tsr"), ENVELOPE_TYPES[2]}}));
}

}  // namespace
