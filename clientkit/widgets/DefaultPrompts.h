// The prompts of a desktop program: message boxes and a save dialog on the GUI thread. With no
// display every question is cancelled and every message goes to the headless sink.
#pragma once

#include <QString>

#include "clientkit/core/ClientPrompts.h"

class QWidget;

namespace clientkit {

// The file dialog's controls carry the numbers of the system's save dialog: the name field
// 1152, the save button 1, the cancel button 2.
inline constexpr int SAVE_NAME_FIELD = 1152;
inline constexpr const char* SAVE_DIALOG_NAME = "SaveFileDialog";

// The Yes/No question box (question icon) on the GUI thread, in which Escape and closing the box
// answer Cancel; Cancel too when no display can show it.
ClientPrompts::Answer AskYesNoBox(const QString& text, const QString& caption = QString(), QWidget* owner = nullptr);

class DefaultPrompts : public ClientPrompts {
public:
    Answer AskYesNo(const QString& text) override;
    void ShowMessage(const QString& text) override;
    QString AskSavePath(const QString& filter) override;
};

}  // namespace clientkit
