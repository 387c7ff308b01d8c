/*
 * Builds the kdl::Hooks a test program runs with, so that message boxes, yes/no questions, file
 * choosers, hand-offs to the system program and the program's exit go to a Recorder instead of
 * real windows. Answers come from the recorder's queued lists in order. Program::Start creates the
 * application with those hooks. PressOnReplaceDialog answers the replace dialog by polling for it,
 * and DocumentViewsOf gathers the started window's views.
 */
#include "client/tests/KdlTestSupport.h"

#include "client/DocumentPane.h"
#include "client/KdlTreeView.h"
#include "client/MainFrame.h"
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "platform/DialogControls.h"

namespace kdltest {

kdl::Hooks Recorder::Hooks()
{
    kdl::Hooks hooks;
    // onExit runs before exitCode is set, so it still sees the earlier value.
    hooks.exitNow = [this](int code) {
        if (onExit) onExit();
        exitCode = code;
    };
    hooks.endLoop = [this] { ++loopsEnded; };
    // With realBoxes only the exit and loop hooks are set; the others are left as kdl::Hooks has
    // them.
    if (realBoxes) return hooks;
    hooks.messageBox = [this](QWidget*, const QString& text, const QString& caption, unsigned flags) {
        boxes.push_back({text, caption, flags});
        if (onBox) onBox();
        // A message box with no scripted answer returns IDOK.
        if (answers.empty()) return int(platform::IDOK);
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    };
    hooks.askYesNo = [this](QWidget*, const QString& text, const QString& caption) {
        boxes.push_back({text, caption, platform::MB_YESNO | platform::MB_ICONQUESTION});
        if (onBox) onBox();
        // A yes/no question with no scripted answer returns IDCANCEL, not IDOK.
        if (answers.empty()) return int(platform::IDCANCEL);
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    };
    // All three choosers take from the same chosen list in call order and return an empty string
    // once it is used up.
    hooks.chooseFileOrFolder = [this](QWidget*) { return chosen.isEmpty() ? QString() : chosen.takeFirst(); };
    hooks.chooseOpenFile = [this](const QString&, const QString&) { return chosen.isEmpty() ? QString() : chosen.takeFirst(); };
    hooks.chooseSaveFile = [this](const QString&, const QString&) { return chosen.isEmpty() ? QString() : chosen.takeFirst(); };
    hooks.openWithSystem = [this](const QString& path) {
        opened << path;
        return true;
    };
    return hooks;
}

QStringList Recorder::Texts() const
{
    QStringList texts;
    for (const Box& box : boxes) texts << box.text;
    return texts;
}

void PressOnReplaceDialog(QObject* owner, int button, QString* question)
{
    auto* timer = new QTimer(owner);
    // Every 20 ms the timer looks for a visible window titled "Conferma sostituzione file". It
    // reads control 10190's text, presses Return on the focused widget (which must leave the
    // dialog open), then clicks the wanted button and ends the watch.
    QObject::connect(timer, &QTimer::timeout, [timer, button, question] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || window->windowTitle() != "Conferma sostituzione file") continue;
            if (question) *question = QString::fromStdString(platform::GetControlText(window, 10190));
            QWidget* focus = window->focusWidget() ? window->focusWidget() : window;
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(focus, &enter);
            if (!window->isVisible()) ADD_FAILURE() << "Enter closed the replace dialog";
            qobject_cast<QPushButton*>(platform::FindControl(window, button))->click();
            timer->deleteLater();
            timer->stop();
        }
    });
    timer->start(20);
}

bool Program::Start(const QStringList& arguments)
{
    kdl::Hooks hooks = recorder.Hooks();
    hooks.ownProgram = ownProgram;
    app = std::make_unique<kdl::CKDLApp>(hooks);
    return app->Start(arguments, exitCode);
}

// Returns null when any of the tree, the document pane or the file list is missing.
std::unique_ptr<kdl::DocumentViews> DocumentViewsOf(kdl::CKDLApp& app)
{
    auto* tree = app.Frame()->findChild<kdl::CKdlTreeView*>("signatureTree");
    auto* pane = app.Frame()->findChild<kdl::SimpleBrowser_Dialog*>("documentBrowser");
    if (!tree || !pane || !app.List()) return nullptr;
    return std::make_unique<kdl::DocumentViews>(kdl::DocumentViews{app, *app.List(), *tree, *pane});
}

}  // namespace kdltest
