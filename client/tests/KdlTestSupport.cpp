#include "client/tests/KdlTestSupport.h"

#include "client/DocumentPane.h"
#include "client/KdlTreeView.h"
#include "client/MainFrame.h"
#include "platform/MessageBox.h"

namespace kdltest {

kdl::Hooks Recorder::Hooks()
{
    kdl::Hooks hooks;
    hooks.exitNow = [this](int code) { exitCode = code; };
    hooks.endLoop = [this] { ++loopsEnded; };
    hooks.messageBox = [this](QWidget*, const QString& text, const QString& caption, unsigned flags) {
        boxes.push_back({text, caption, flags});
        if (onBox) onBox();
        if (answers.empty()) return int(platform::IDOK);
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    };
    hooks.chooseFileOrFolder = [this](QWidget*) { return chosen.isEmpty() ? QString() : chosen.takeFirst(); };
    hooks.chooseOpenFile = [this](const QString&, const QString&) { return chosen.isEmpty() ? QString() : chosen.takeFirst(); };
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

bool Program::Start(const QStringList& arguments)
{
    app = std::make_unique<kdl::CKDLApp>(recorder.Hooks());
    return app->Start(arguments, exitCode);
}

std::unique_ptr<kdl::DocumentViews> DocumentViewsOf(kdl::CKDLApp& app)
{
    auto* tree = app.Frame()->findChild<kdl::CKdlTreeView*>("signatureTree");
    auto* pane = app.Frame()->findChild<kdl::SimpleBrowser_Dialog*>("documentBrowser");
    if (!tree || !pane || !app.List()) return nullptr;
    return std::make_unique<kdl::DocumentViews>(kdl::DocumentViews{app, *app.List(), *tree, *pane});
}

}  // namespace kdltest
