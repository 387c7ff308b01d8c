// The replace-file question: its four outcomes, the other name with the old extension, and the
// question about a chosen file that exists.
#include <gtest/gtest.h>

#include <QDir>
#include <QWidget>

#include <algorithm>
#include <QFile>
#include <QTemporaryDir>

#include "clientkit/widgets/ConfermaSostituzioneFile.h"
#include "clientkit/widgets/tests/WidgetTestSupport.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace dd = dialogdriver;
using clientkit::CConfermaSostituzioneFile;

namespace {

// Each field stays -1 or empty unless the dialog ran to its end.
struct Outcome {
    int answer = -1;
    int result = -1;
    QString newPath;
};

// Every test asks about x.pdf.p7m in its own temporary folder, created fresh in SetUp.
class ReplaceDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(widgettest::StartWidgets()); }
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        existing = folder.filePath(QStringLiteral("x.pdf.p7m"));
        Touch(existing);
    }
    void TearDown() override { dd::CloseAllDialogs(); }
    static void Touch(const QString& path)
    {
        QFile file(path);
        // A fatal assertion inside a helper returns only from the helper; the test goes on with
        // the failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // Runs the dialog; act answers it; the outcome once it ended.
    Outcome Run(bool overwriteAll, const std::function<void(const dd::Dialog&)>& act)
    {
        Outcome outcome;
        // The dialog runs modally on the GUI thread while this thread finds it by caption 311 and
        // acts on it. The outcome is read only after run.Wait.
        widgettest::GuiCall run([&] {
            CConfermaSostituzioneFile dialog(existing, overwriteAll, nullptr);
            outcome.answer = dialog.DoModal();
            outcome.result = dialog.GetResult();
            outcome.newPath = dialog.GetNewPath();
        });
        dd::Dialog dialog = dd::WaitForDialog(platform::ResourceString(311));
        EXPECT_TRUE(dialog);
        // With no dialog found, act is skipped, and Wait still ends the call.
        if (dialog) act(dialog);
        EXPECT_TRUE(run.Wait());
        return outcome;
    }

    QTemporaryDir folder;
    QString existing;
};

TEST_F(ReplaceDialogTest, ButtonsGiveTheirOutcomes)
{
    struct Case {
        int button;  // 0: Escape
        int answer, result;
    } cases[] = {
        {10195, platform::IDOK, 1},
        {10196, platform::IDOK, 2},
        {10200, platform::IDCANCEL, 0},
        {0, platform::IDCANCEL, 0},
    };
    // Each case reruns the whole dialog; SCOPED_TRACE names the button in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        Outcome outcome = Run(true, [&](const dd::Dialog& d) {
            EXPECT_NE(dd::Text(d, 10190).find(existing.toStdString()), std::string::npos);
            // 10194 stays hidden whatever button ends the dialog.
            dd::OnGui([&] { EXPECT_FALSE(platform::FindControl(d, 10194)->isVisible()); });
            if (c.button) ASSERT_TRUE(dd::Click(d, c.button));
            else dd::OnGui([&] { QMetaObject::invokeMethod(d.data(), "reject", Qt::QueuedConnection); });
        });
        EXPECT_EQ(outcome.answer, c.answer);
        EXPECT_EQ(outcome.result, c.result);
        // None of these buttons picks another name, so newPath stays empty.
        EXPECT_TRUE(outcome.newPath.isEmpty());
    }
}

TEST_F(ReplaceDialogTest, OverwriteAllIsDisabledWhenTheCallerSaysSo)
{
    Outcome outcome = Run(false, [](const dd::Dialog& d) {
        // With overwriteAll false, 10196 is disabled and 10195 stays enabled.
        EXPECT_FALSE(dd::IsEnabled(d, 10196));
        EXPECT_TRUE(dd::IsEnabled(d, 10195));
        ASSERT_TRUE(dd::Click(d, 10200));
    });
    EXPECT_EQ(outcome.result, 0);
}

// The hidden name row leaves no empty band: the dialog ends below its lowest shown control with
// the margin it has above its first one.
TEST_F(ReplaceDialogTest, TheDialogEndsBelowItsButtons)
{
    Outcome outcome = Run(false, [](const dd::Dialog& d) {
        dd::OnGui([&] {
            // top and bottom span the visible direct children. The gap below the lowest must equal
            // the gap above the highest.
            int top = d->height(), bottom = 0;
            for (QWidget* control : d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (!control->isVisible()) continue;
                top = std::min(top, control->y());
                bottom = std::max(bottom, control->geometry().bottom() + 1);
            }
            EXPECT_EQ(d->height() - bottom, top);
            EXPECT_GE(bottom, platform::FindControl(d, 10200)->geometry().bottom());
        });
        ASSERT_TRUE(dd::Click(d, 10200));
    });
    EXPECT_EQ(outcome.result, 0);
}

TEST_F(ReplaceDialogTest, AnotherNameKeepsTheExistingExtension)
{
    const QString chosen = folder.filePath(QStringLiteral("y.txt"));
    Outcome outcome = Run(true, [&](const dd::Dialog& d) {
        // 10197 opens a file dialog for another name.
        ASSERT_TRUE(dd::Click(d, 10197));
        ASSERT_TRUE(dd::AnswerFileDialog(chosen.toStdString()));
    });
    EXPECT_EQ(outcome.answer, platform::IDOK);
    // y.txt with the existing x.pdf.p7m gives y.p7m: only the last extension is swapped.
    EXPECT_EQ(outcome.newPath, folder.filePath(QStringLiteral("y.p7m")));
}

TEST_F(ReplaceDialogTest, ChosenFileThatExistsIsAskedAbout)
{
    const QString chosen = folder.filePath(QStringLiteral("z.p7m"));
    Touch(chosen);
    Outcome outcome = Run(true, [&](const dd::Dialog& d) {
        ASSERT_TRUE(dd::Click(d, 10197));
        ASSERT_TRUE(dd::AnswerFileDialog(chosen.toStdString()));
        // z.p7m exists, so a question naming it follows. No leaves the replace dialog open.
        auto no = dd::AnswerMessageBox(QMessageBox::No);
        EXPECT_EQ(no.caption, "Batchor");
        EXPECT_NE(no.text.find("z.p7m"), std::string::npos);
        // Still open: a cancelled file dialog changes nothing either.
        ASSERT_TRUE(dd::WaitUntil([&] { return QApplication::activeModalWidget() == d.data(); }));
        ASSERT_TRUE(dd::Click(d, 10197));
        ASSERT_TRUE(dd::CancelFileDialog());
        ASSERT_TRUE(dd::WaitUntil([&] { return QApplication::activeModalWidget() == d.data(); }));
        ASSERT_TRUE(dd::Click(d, 10197));
        ASSERT_TRUE(dd::AnswerFileDialog(chosen.toStdString()));
        // On the third try Yes accepts the existing file, and newPath is exactly the chosen path.
        EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
    });
    EXPECT_EQ(outcome.answer, platform::IDOK);
    EXPECT_EQ(outcome.newPath, chosen);
}

TEST(ReplaceDialogNames, OtherNameTakesTheOldExtension)
{
    struct Case {
        const char *chosen, *existing, *wanted;
    } cases[] = {
        {"/b/y.txt", "/a/x.pdf.p7m", "/b/y.p7m"},
        {"/b/z.p7m", "/a/x.pdf.p7m", "/b/z.p7m"},
        {"/b/noext", "/a/x.pdf.p7m", "/b/noext.p7m"},
        {"/b/y.txt", "/a/plain", "/b/y"},
    };
    // A chosen name without extension gains the existing one. An existing name without extension
    // drops the chosen one's: y.txt becomes y.
    for (const Case& c : cases)
        EXPECT_EQ(CConfermaSostituzioneFile::WithExtensionOf(QString::fromUtf8(c.chosen), QString::fromUtf8(c.existing)),
                  QString::fromUtf8(c.wanted));
}

}  // namespace
