/*
 * Fills each hook the caller left empty with the real program's behaviour and returns the
 * completed set, leaving any hook already given as it was. The defaults end the process or the
 * event loop, and show message boxes and Yes/No questions through the platform layer. They also
 * open the program's own chooser or Qt file dialogs, hand a file to the desktop and load the
 * resource library.
 */
#include "client/KdlHooks.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

#include "client/FileOrFolderDialog.h"
#include "clientkit/widgets/DefaultPrompts.h"
#include "platform/Hwnd.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "platform/FileDialogs.h"

namespace kdl {

Hooks Hooks::WithDefaults(Hooks hooks)
{
    if (!hooks.exitNow)
        hooks.exitNow = [](int code) {
            // Flushes every C stream first, because _exit leaves without running atexit handlers
            // or static destructors and without flushing stdio.
            fflush(nullptr);
            _exit(code);
        };
    if (!hooks.endLoop) hooks.endLoop = [] { QCoreApplication::quit(); };
    if (!hooks.messageBox)
        hooks.messageBox = [](QWidget* owner, const QString& text, const QString& caption, unsigned flags) {
            // A null owner gives a box with no parent window; text and caption go over as UTF-8.
            return platform::ShowMessageBox(owner ? platform::HwndFromWidget(owner) : nullptr, text.toStdString(),
                                            caption.toStdString(), flags);
        };
    if (!hooks.askYesNo)
        hooks.askYesNo = [](QWidget* owner, const QString& text, const QString& caption) {
            switch (clientkit::AskYesNoBox(text, caption, owner)) {
            case clientkit::ClientPrompts::Answer::Yes: return int(platform::IDYES);
            case clientkit::ClientPrompts::Answer::No: return int(platform::IDNO);
            // Any answer other than Yes or No becomes IDCANCEL, so no dismissal of the box reads
            // as No.
            default: return int(platform::IDCANCEL);
            }
        };
    if (!hooks.chooseFileOrFolder) hooks.chooseFileOrFolder = [](QWidget* owner) { return ChooseFileOrFolder(owner); };
    if (!hooks.chooseOpenFile)
        hooks.chooseOpenFile = [](const QString& proposed, const QString& filter) {
            return QFileDialog::getOpenFileName(nullptr, QString(), proposed, filter);
        };
    if (!hooks.chooseSaveFile)
        hooks.chooseSaveFile = [](const QString& filter, const QString& suffix) {
            QFileDialog dialog(nullptr, QString(), QString(), filter);
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setDefaultSuffix(suffix);
            dialog.setOption(QFileDialog::ReadOnly, false);
            platform::FitFileDialog(dialog);
            // A rejected dialog, or one accepted with no selection, yields an empty path.
            return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first()
                                                                                         : QString();
        };
    if (!hooks.openWithSystem)
        hooks.openWithSystem = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    if (!hooks.loadResourceLibrary) hooks.loadResourceLibrary = [] { return platform::LoadResourceLibrary(); };
    // Judged as the running program file, even one replaced on disk since it started.
    if (hooks.ownProgram.isEmpty()) hooks.ownProgram = QStringLiteral("/proc/self/exe");
    return hooks;
}

}  // namespace kdl
