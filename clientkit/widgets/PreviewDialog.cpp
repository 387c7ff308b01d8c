/*
 * Connects the preview dialog's buttons to the document record kept by BrowserDialog and shows
 * that document in the browser control.
 */
#include "clientkit/widgets/PreviewDialog.h"

#include <QCheckBox>
#include <QDialog>

#include "platform/MessageBox.h"

namespace clientkit {
namespace {

constexpr int IDC_BROWSER = 10178;
constexpr int IDC_CLOSE = 10182;
constexpr int IDC_CANCEL = 10179;
constexpr int IDC_PROCEED = 10181;
constexpr int IDC_DETAILS = 10173;
constexpr int IDC_TIME_STAMP = 10180;

}  // namespace

SimpleBrowser_Dialog2::SimpleBrowser_Dialog2(QWidget* parent)
    : BrowserDialog(parent, {.dialog = 10118,
                             .browser = IDC_BROWSER,
                             .proceed = IDC_PROCEED,
                             .cancel = IDC_CANCEL,
                             .close = IDC_CLOSE,
                             .timeStamp = IDC_TIME_STAMP,
                             .bottomRow = {IDC_DETAILS, IDC_TIME_STAMP, IDC_PROCEED, IDC_CANCEL, IDC_CLOSE},
                             .desktopTenths = 9})
{
}

void SimpleBrowser_Dialog2::ConnectButtons()
{
    // Proceed stores the time-stamp box in the kept record as 1 or 0, where GetItemData reads it
    // back, then ends the dialog with OK.
    OnClick(IDC_PROCEED, [this] {
        auto* box = qobject_cast<QCheckBox*>(Control(IDC_TIME_STAMP));
        document_.timeStamp = box && box->isChecked() ? 1 : 0;
        dialog_->done(platform::IDOK);
    });
    OnClick(IDC_DETAILS, [this] {
        CTreeXMLContent details(document_.report, dialog_);
        details.SetStyle(reportStyle_);
        details.DoModal();
    });
}

int SimpleBrowser_Dialog2::ShowDocument()
{
    if (Show(document_.tempFiles.isEmpty() ? document_.path : document_.tempFiles.first())) return 1;
    if (QWidget* w = Control(IDC_DETAILS)) {
        // A document of kind 0 has no signature details, so the details button is both hidden and
        // disabled.
        w->setVisible(document_.kind != 0);
        w->setEnabled(document_.kind != 0);
    }
    return 0;
}

int SimpleBrowser_Dialog2::DoModal()
{
    if (!Create()) return -1;
    ShowDocument();
    // A record that already asks for a time stamp gets the box checked and locked, so proceeding
    // keeps the value at 1.
    if (document_.timeStamp == 1) {
        if (auto* box = qobject_cast<QCheckBox*>(Control(IDC_TIME_STAMP))) {
            box->setChecked(true);
            box->setEnabled(false);
        }
    }
    return Run();
}

}  // namespace clientkit
