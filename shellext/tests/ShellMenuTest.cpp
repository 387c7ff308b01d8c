// The menu model that the helper and the file managers' modules share, the helper's --menu
// answer, and the helper's string table.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <string>
#include <vector>

#include "shellext/helper/ShellStrings.h"
#include "shellext/menu/ShellMenu.h"
#include "testing/TestPki.h"

namespace {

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
    for (const Row& row : rows)
        EXPECT_EQ(ShellMenuFirstCommand(row.paths.data(), int(row.paths.size())), row.first)
            << (row.paths.empty() ? "none" : row.paths.front());
}

TEST(ShellMenuTest, LabelsInMenuOrder)
{
    const std::vector<std::string> labels{"Decrypt/Verify",  "Sign",      "Qualified Sign",
                                          "Protect",         "Cipher",    "Sign And Cipher",
                                          "Qualified Sign and Cipher", "Timestamp", "Sure Delete"};
    for (int c = 0; c < SHELL_CMD_COUNT; ++c) EXPECT_EQ(ShellMenuLabel(c), labels[c]);
    EXPECT_EQ(ShellMenuLabel(-1), nullptr);
    EXPECT_EQ(ShellMenuLabel(SHELL_CMD_COUNT), nullptr);
    EXPECT_STREQ(ShellMenuTitle(), "Shell KDL Menu");
}

TEST(ShellMenuTest, HelperPrintsTheItemsItWouldOffer)
{
    int status = -1;
    std::string out = lumadex::testsupport::RunTool({SHELL_HELPER_PATH, "--menu", "--", "/d/a.p7m", "/d/b.enc"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "Shell KDL Menu");
    EXPECT_NE(out.find("0\tDecrypt/Verify\n1\tSign\n"), std::string::npos);
    EXPECT_NE(out.find("8\tSure Delete\n"), std::string::npos);

    out = lumadex::testsupport::RunTool({SHELL_HELPER_PATH, "--menu", "--", "/d/a.p7m", "/d/c.txt"}, &status);
    EXPECT_EQ(out.find("Decrypt/Verify"), std::string::npos);
    EXPECT_NE(out.find("1\tSign\n"), std::string::npos);

    for (std::vector<std::string> argv : {std::vector<std::string>{SHELL_HELPER_PATH, "--command=9", "--", "/x"},
                                          {SHELL_HELPER_PATH, "--command=1", "--menu", "--", "/x"},
                                          {SHELL_HELPER_PATH, "--bogus"}}) {
        lumadex::testsupport::RunTool(argv, &status);
        EXPECT_EQ(status, 2) << argv[1];
    }
    // Nothing chosen: nothing shown, nothing started.
    lumadex::testsupport::RunTool({SHELL_HELPER_PATH, "--command=1", "--"}, &status);
    EXPECT_EQ(status, 0);
}

TEST(ShellMenuTest, StringsHoldExactlyThePlaceholdersTheirCallersFill)
{
    const QRegularExpression placeholder(QStringLiteral("%[a-z]"));
    for (const auto& [id, text] : shellext::ShellStrings()) {
        const bool filled = id == 143 || id == 155 || id == 157;
        QStringList found;
        for (auto it = placeholder.globalMatch(text); it.hasNext();) found << it.next().captured();
        EXPECT_EQ(found, filled ? QStringList{QStringLiteral("%s")} : QStringList{}) << id;
    }
    for (int id = 142; id <= 157; ++id)
        if (id != 147) {
            EXPECT_FALSE(shellext::ShellString(id).isEmpty()) << id;
        }
}

}  // namespace
