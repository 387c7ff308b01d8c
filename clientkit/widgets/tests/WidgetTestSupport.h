// What the widget tests share: the resource library loaded from the build's installation tree,
// a GUI thread of the platform's, and a top-level window around a widget for the dialog driver.
#pragma once

#include <QString>
#include <QApplication>
#include <QWidget>

#include <functional>

#include "testing/dialogdriver/DialogDriver.h"

namespace widgettest {

// Loads the resource library and brings up the GUI thread; false when either fails.
bool StartWidgets();
// A small report in the library's shape: envelope, signers node, two signers (the second with a
// countersigner at level 1), and a node whose rows hold a certificate between two other rows.
QString TwoSignerReport();
// Writes bytes to name in folder; the path.
QString WriteFile(const QString& folder, const char* name, const QByteArray& bytes);
// Text of a file of the source tree.
QString SourceFile(const char* relativePath);
// Runs fn on the GUI thread on a thread of its own (fn may run a modal loop); join with Wait.
class GuiCall {
public:
    explicit GuiCall(std::function<void()> fn);
    ~GuiCall();
    bool Wait();  // true when fn returned within the default wait
private:
    struct State;
    State* state_;
};

}  // namespace widgettest
