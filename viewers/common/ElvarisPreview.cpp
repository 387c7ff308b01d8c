/*
 * Shows a document in an embedded browser and, on "Procedi", writes the user's choices back into
 * the kept document record. The constructor maps the dialog template's controls to the roles
 * BrowserDialog expects. ConnectButtons wires "Procedi" to OnProcedi. DoModal builds the dialog,
 * shows the document, hides the time-stamp box when the caller preset it, and runs it.
 */
#include "viewers/common/ElvarisPreview.h"

#include <QCheckBox>
#include <QDialog>

#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {
namespace {

// Control ids inside dialog template 10171.
constexpr int IDC_BROWSER = 10174;
constexpr int IDC_CLOSE = 10175;
constexpr int IDC_CANCEL = 10016;
constexpr int IDC_TIME_STAMP = 10176;
constexpr int IDC_PROCEED = 10177;

}  // namespace

ElvarisPreview::ElvarisPreview(QWidget* parent)
    : BrowserDialog(parent, {.dialog = 10171,
                             .browser = IDC_BROWSER,
                             .proceed = IDC_PROCEED,
                             .cancel = IDC_CANCEL,
                             .close = IDC_CLOSE,
                             .timeStamp = IDC_TIME_STAMP,
                             .bottomRow = {IDC_CLOSE, IDC_PROCEED, IDC_CANCEL, IDC_TIME_STAMP},
                             .desktopTenths = 6})
{
    SetOpenQuestion(QString::fromUtf8(OPEN_EXTERNALLY_QUESTION));
}

// Only "Procedi" is connected here; the other buttons get their handling from BrowserDialog.
void ElvarisPreview::ConnectButtons() { OnClick(IDC_PROCEED, [this] { OnProcedi(); }); }

void ElvarisPreview::OnProcedi()
{
    // Kinds 0 and 4 are plain here.
    const bool plain = document_.kind == 0 || document_.kind == 4;
    // The yes/no question is asked only for a non-plain document whose signMode is not already 2:
    // Yes gives 1 and No gives 2.
    if (document_.signMode != 2 && !plain) {
        const int answer = platform::ShowMessageBox(platform::HwndFromWidget(dialog_), platform::ResourceString(272),
                                                    "Visualizzatore", platform::MB_YESNO | platform::MB_ICONQUESTION);
        document_.signMode = answer == platform::IDYES ? 1 : 2;
    }
    if (plain) document_.reserved = 1;
    auto* box = qobject_cast<QCheckBox*>(Control(IDC_TIME_STAMP));
    // Only a visible, checked box gives 1; a hidden box gives 0.
    document_.timeStamp = box && box->isVisible() && box->isChecked() ? 1 : 0;
    // After "Procedi" only "Chiudi" stays visible, and the dialog ends with IDOK.
    if (QWidget* w = Control(IDC_CLOSE)) w->show();
    for (int id : {IDC_PROCEED, IDC_TIME_STAMP, IDC_CANCEL})
        if (QWidget* w = Control(id)) w->hide();
    dialog_->done(platform::IDOK);
}

int ElvarisPreview::DoModal()
{
    if (!Create()) return -1;
    // Read before the document is shown; a timeStamp other than TIME_STAMP_OPEN means the caller
    // already chose, so the box is hidden.
    const bool preset = document_.timeStamp != TIME_STAMP_OPEN;
    ShowDocument();
    if (preset)
        if (QWidget* box = Control(IDC_TIME_STAMP)) box->hide();
    return Run();
}

}  // namespace viewers
