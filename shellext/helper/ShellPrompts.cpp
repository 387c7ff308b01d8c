/*
 * Backs the prompts with the platform layer: boxes have no owner window and take the menu's
 * caption, the file dialog opens through RunOnGuiThread, and whether anyone can answer is the
 * platform's own check.
 */
#include "shellext/helper/ShellPrompts.h"

#include <QFileDialog>

#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "shellext/menu/ShellMenu.h"

namespace shellext {

int BoxPrompts::Box(const QString& text, unsigned flags)
{
    return platform::ShowMessageBox(nullptr, text.toStdString(), ShellMenuCaption(), flags);
}

QString BoxPrompts::ChooseFile()
{
    QString path;
    platform::RunOnGuiThread([&path] { path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Titolo")); });
    return path;
}

bool BoxPrompts::PersonCanAnswer() const
{
    return platform::DialogsCanBeAnswered();
}

}  // namespace shellext
