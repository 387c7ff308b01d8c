// What the program leaves to its caller: how it ends, how it asks and shows, how it hands a file
// to the system. The program installs the defaults; tests drive the whole program in process
// with their own.
#pragma once

#include <QString>

#include <functional>

class QMainWindow;
class QWidget;

namespace kdl {

struct Hooks {
    // Ends the process at once with the code (the default flushes and leaves without returning).
    std::function<void(int code)> exitNow;
    // Ends the event loop after an orderly close.
    std::function<void()> endLoop;
    // A message box with the system's flag and result numbers.
    std::function<int(QWidget* owner, const QString& text, const QString& caption, unsigned flags)> messageBox;
    // A Yes/No question whose Escape and closing stop (IDCANCEL), never answer No: the service
    // client's questions, where No may mean overwrite. IDYES, IDNO or IDCANCEL.
    std::function<int(QWidget* owner, const QString& text, const QString& caption)> askYesNo;
    // A file or folder chosen by the user ("Seleziona File o cartelle"); empty when cancelled.
    std::function<QString(QWidget* owner)> chooseFileOrFolder;
    // A file to open, proposed and filtered as given ("Name (*.ext)"); empty when cancelled.
    std::function<QString(const QString& proposed, const QString& filter)> chooseOpenFile;
    // A file to write, filtered as given; suffix (without the dot) is added to a name typed
    // without it before the overwrite question, so that question sees the real name.
    std::function<QString(const QString& filter, const QString& suffix)> chooseSaveFile;
    // Opens a file with the system's program for it.
    std::function<bool(const QString& path)> openWithSystem;
    // Loads the resource library beside the program; false when it cannot.
    std::function<bool()> loadResourceLibrary;
    // The program file whose processes may hand files to the running one; this process's own
    // program when empty.
    QString ownProgram;

    // The defaults of the real program, each filled where left empty.
    static Hooks WithDefaults(Hooks hooks);
};

}  // namespace kdl
