/*
 * Implements the desktop prompts: a Yes/No message box in which Escape and closing the window
 * answer Cancel, plain messages through the platform message box, and a save-path question through
 * Qt's own file dialog. The question box and the save dialog each run inside
 * platform::RunOnGuiThread. When that call reports failure, AskYesNoBox passes the text to the
 * platform message box and answers Cancel. The save dialog's name field and buttons get the
 * control ids declared in the header, so they can be found by those numbers.
 */
#include "clientkit/widgets/DefaultPrompts.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/FileDialogs.h"

namespace clientkit {

namespace {

// A Yes/No box in which Escape and closing the window cancel: Qt would take No for both, and a
// No may overwrite a file.
class QuestionBox : public QMessageBox {
public:
    QuestionBox(const QString& text, const QString& caption, QWidget* owner)
        : QMessageBox(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner)
    {
        setObjectName(QStringLiteral("MessageBox"));
        // With Yes as the default button, Enter answers Yes.
        setDefaultButton(QMessageBox::Yes);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Ends the box with Cancel before QMessageBox can turn Escape into No.
        if (event->key() == Qt::Key_Escape) done(QMessageBox::Cancel);
        else QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // The close is accepted and the box finishes with Cancel, so the title-bar close also
        // yields Cancel rather than No.
        event->accept();
        done(QMessageBox::Cancel);
    }
};

}  // namespace

ClientPrompts::Answer AskYesNoBox(const QString& text, const QString& caption, QWidget* owner)
{
    int pressed = QMessageBox::Cancel;
    // The lambda writes pressed by reference; pressed keeps Cancel unless exec actually ran and
    // returned.
    if (!platform::RunOnGuiThread([&] { pressed = QuestionBox(text, caption, owner).exec(); })) {
        platform::ShowMessageBox(nullptr, text.toStdString(), caption.toStdString(), platform::MB_OK);  // to the log
        return ClientPrompts::Answer::Cancel;
    }
    if (pressed == QMessageBox::Yes) return ClientPrompts::Answer::Yes;
    if (pressed == QMessageBox::No) return ClientPrompts::Answer::No;
    // Any other code, including the Cancel from Escape or close, maps to Cancel.
    return ClientPrompts::Answer::Cancel;
}

ClientPrompts::Answer DefaultPrompts::AskYesNo(const QString& text)
{
    // Asks with an empty caption and no owner window.
    return AskYesNoBox(text);
}

void DefaultPrompts::ShowMessage(const QString& text)
{
    platform::ShowMessageBox(nullptr, text.toStdString(), std::string(), platform::MB_OK);
}

QString DefaultPrompts::AskSavePath(const QString& filter)
{
    QString chosen;
    platform::RunOnGuiThread([&] {
        QFileDialog dialog(nullptr, QString(), QString(), filter);
        dialog.setObjectName(QString::fromLatin1(SAVE_DIALOG_NAME));
        // The Qt-drawn dialog is needed for the findChild lookups below, because a native dialog
        // has no Qt child widgets to find.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        platform::FitFileDialog(dialog);
        if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            platform::SetControlId(name, SAVE_NAME_FIELD);
        if (auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
            for (QAbstractButton* button : buttons->buttons()) {
                const auto role = buttons->buttonRole(button);
                // Accept gets id 1 and reject gets id 2, the numbers the header gives to the save
                // and cancel buttons.
                if (role == QDialogButtonBox::AcceptRole) platform::SetControlId(button, 1);
                if (role == QDialogButtonBox::RejectRole) platform::SetControlId(button, 2);
            }
        }
        // chosen stays empty on cancel, on an empty selection, or when the GUI-thread call did not
        // run the lambda.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    });
    return chosen;
}

}  // namespace clientkit
