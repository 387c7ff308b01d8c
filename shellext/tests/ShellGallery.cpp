// Screenshots of the helper's boxes for review, written as PNG files into the folder given on
// the command line: the boxes are shown by the helper's own prompts and grabbed while open.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <thread>

#include "platform/MessageBox.h"
#include "shellext/helper/ShellPrompts.h"
#include "shellext/helper/ShellStrings.h"
#include "testing/dialogdriver/DialogDriver.h"

using namespace shellext;

// Shows five of the helper's boxes one after another, each through BoxPrompts on a worker thread,
// while the main thread waits for the modal widget to appear. It then checks the widget's caption,
// saves a grab of it as a PNG named after the shot, and answers it so that the worker's Box call
// returns. Exit status 2 means no folder was given, and 1 means the GUI did not start or some box
// was missing, had the wrong caption, could not be saved or could not be answered.
int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    if (!dialogdriver::StartGui()) return 1;
    BoxPrompts prompts;
    struct Shot {
        QString text;
        unsigned flags;
        QMessageBox::StandardButton answer;
        const char* name;
    };
    const Shot shots[] = {
        {ShellString(STR_FILES_AND_FOLDERS), platform::MB_OK, QMessageBox::Ok, "box-144"},
        {ShellString(STR_GROUP_QUESTION), platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION, QMessageBox::Cancel,
         "box-145"},
        {ShellString(STR_OVERWRITE_ARCHIVE_FILES), platform::MB_YESNO | platform::MB_ICONQUESTION, QMessageBox::No,
         "box-151"},
        {ShellString(STR_COMPLETED, QStringLiteral("Qualified Sign and Cipher")), platform::MB_OK, QMessageBox::Ok,
         "box-155"},
        {ShellString(STR_OVERWRITE_OUTPUT, QStringLiteral("/home/utente/Documenti/contratto è firmato.pdf.p7m")),
         platform::MB_YESNO | platform::MB_ICONQUESTION, QMessageBox::No, "box-157"},
    };
    bool ok = true;
    for (const Shot& shot : shots) {
        // Box blocks until the box is answered, so it runs off the main thread. The lambda holds
        // shot by reference, which stays valid because join happens before the loop moves on.
        std::thread box([&] { prompts.Box(shot.text, shot.flags); });
        QWidget* open = nullptr;
        ok &= dialogdriver::WaitUntil([&] { return (open = QApplication::activeModalWidget()) != nullptr; });
        dialogdriver::OnGui([&] {
            if (!open) return;
            // Gives the open box up to twenty rounds of event processing before its caption is
            // read and it is grabbed.
            for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
            if (open->windowTitle() != QLatin1String("Shell KDL")) {
                std::fprintf(stderr, "%s: caption %s\n", shot.name, qPrintable(open->windowTitle()));
                ok = false;
            }
            ok &= open->grab().save(folder + u'/' + QLatin1String(shot.name) + QStringLiteral(".png"));
        });
        // Answering the box lets Box return on the worker thread, which the join below waits for;
        // found reports whether a box was there to answer.
        ok &= dialogdriver::AnswerMessageBox(shot.answer).found;
        box.join();
    }
    return ok ? 0 : 1;
}
