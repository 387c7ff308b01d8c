// What the main client's in-process tests share: the program's hooks recording every message
// box and end, answered from a script.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "client/DocumentViews.h"
#include "client/KdlApp.h"

namespace kdltest {

struct Recorder {
    struct Box {
        QString text, caption;
        unsigned flags;
    };
    std::vector<Box> boxes;
    std::deque<int> answers;  // IDOK when used up
    std::optional<int> exitCode;
    int loopsEnded = 0;
    QStringList chosen;       // answers of "Seleziona File o cartelle" and of the open and save dialogs
    QStringList opened;       // files handed to the system's program
    std::function<void()> onBox;  // runs while a box is "shown"
    std::function<void()> onExit; // runs as the program ends at once, before the end is recorded
    bool realBoxes = false;       // the program's own boxes and dialogs: nothing recorded or answered

    kdl::Hooks Hooks();
    QStringList Texts() const;
};

// Presses a button of the replace dialog once it is shown (owner keeps the watch alive), after an
// Enter that must change nothing; question, when given, gets what the dialog asked.
void PressOnReplaceDialog(QObject* owner, int button, QString* question = nullptr);

// A program started in process: the application object with the recorder's hooks.
struct Program {
    Recorder recorder;
    QString ownProgram;  // the program whose starts may hand files over (this process's own when empty)
    std::unique_ptr<kdl::CKDLApp> app;
    int exitCode = -1;
    bool Start(const QStringList& arguments = {});
};

// The started program's file list and the two views of its opened document; null when the window
// lacks them.
std::unique_ptr<kdl::DocumentViews> DocumentViewsOf(kdl::CKDLApp& app);

}  // namespace kdltest
