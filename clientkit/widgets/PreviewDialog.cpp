#include "clientkit/widgets/PreviewDialog.h"

#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QPushButton>

#include "clientkit/widgets/SimpleBrowser.h"
#include "clientkit/widgets/TreeXMLContent.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"

namespace clientkit {
namespace {

constexpr int IDC_BROWSER = 10178;
constexpr int IDC_CLOSE = 10182;
constexpr int IDC_CANCEL = 10179;
constexpr int IDC_PROCEED = 10181;
constexpr int IDC_DETAILS = 10173;
constexpr int IDC_TIME_STAMP = 10180;

bool IsSigningOperation(int operation)
{
    return operation == 10 || operation == 30 || operation == 40 || operation == 50;
}

}  // namespace

SimpleBrowser_Dialog2::SimpleBrowser_Dialog2(QWidget* parent) : parent_(parent) {}

SimpleBrowser_Dialog2::~SimpleBrowser_Dialog2()
{
    // A dialog being destroyed still sends events, when it is no longer a dialog: they must not
    // reach the filter, which takes it for one.
    if (dialog_) dialog_->removeEventFilter(this);
    delete dialog_.data();
}

void SimpleBrowser_Dialog2::SetItemData(const DocumentStruct& document)
{
    document_ = DocumentStruct();
    document_.CopyFrom(document);
}

void SimpleBrowser_Dialog2::GetItemData(DocumentStruct& document) const
{
    document = DocumentStruct();
    document.CopyFrom(document_);
}

bool SimpleBrowser_Dialog2::Create()
{
    if (dialog_) return true;
    dialog_ = platform::BuildDialog(10118, parent_);
    if (!dialog_) return false;
    browser_ = SimpleBrowser::CreateFromControl(dialog_, IDC_BROWSER);
    if (browser_) browser_->SetNotifySink([](const SimpleBrowserNotify&) { return 0; });
    auto on = [this](int id, auto handler) {
        if (auto* b = qobject_cast<QPushButton*>(platform::FindControl(dialog_, id)))
            QObject::connect(b, &QPushButton::clicked, this, handler);
    };
    on(IDC_PROCEED, [this] {
        auto* box = qobject_cast<QCheckBox*>(platform::FindControl(dialog_, IDC_TIME_STAMP));
        document_.timeStamp = box && box->isChecked() ? 1 : 0;
        dialog_->done(platform::IDOK);
    });
    on(IDC_CLOSE, [this] { CloseDocument(); });
    on(IDC_CANCEL, [this] { CloseDocument(); });
    on(IDC_DETAILS, [this] {
        CTreeXMLContent details(document_.report, dialog_);
        details.SetStyle(reportStyle_);
        details.DoModal();
    });
    return true;
}

int SimpleBrowser_Dialog2::ShowDocument()
{
    if (document_.path.isEmpty() || document_.operation == -1) return 1;
    if (browser_) {
        browser_->Clear();
        browser_->Navigate(document_.tempFiles.isEmpty() ? document_.path : document_.tempFiles.first());
    }
    const bool signing = IsSigningOperation(document_.operation);
    for (int id : {IDC_PROCEED, IDC_CANCEL, IDC_TIME_STAMP})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->setVisible(signing);
    if (QWidget* w = platform::FindControl(dialog_, IDC_CLOSE)) w->setVisible(!signing);
    if (QWidget* w = platform::FindControl(dialog_, IDC_DETAILS)) {
        w->setVisible(document_.kind != 0);
        w->setEnabled(document_.kind != 0);
    }
    return 0;
}

void SimpleBrowser_Dialog2::CloseDocument()
{
    if (browser_) browser_->Clear();
    document_.path.clear();
    document_.operation = -1;
    document_.listIndex = 0;
    if (dialog_) dialog_->done(platform::IDCANCEL);
}

int SimpleBrowser_Dialog2::DoModal()
{
    if (!Create()) return -1;
    ShowDocument();
    if (document_.timeStamp == 1) {
        if (auto* box = qobject_cast<QCheckBox*>(platform::FindControl(dialog_, IDC_TIME_STAMP))) {
            box->setChecked(true);
            box->setEnabled(false);
        }
    }
    platform::SizeToDesktop(dialog_, 9);
    dialog_->installEventFilter(this);
    Layout();
    dialog_->raise();
    dialog_->activateWindow();
    return dialog_->exec();
}

bool SimpleBrowser_Dialog2::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == dialog_ && event->type() == QEvent::Resize) Layout();
    return QObject::eventFilter(watched, event);
}

void SimpleBrowser_Dialog2::Layout()
{
    if (!dialog_) return;
    const int w = dialog_->width(), h = dialog_->height();
    // The browser to 20 pixels from the right and 80 from the bottom; the buttons 60 above it.
    if (browser_) browser_->setGeometry(browser_->x(), browser_->y(), std::max(10, w - 20 - browser_->x()), std::max(10, h - 80 - browser_->y()));
    for (int id : {IDC_DETAILS, IDC_TIME_STAMP, IDC_PROCEED, IDC_CANCEL, IDC_CLOSE})
        if (QWidget* c = platform::FindControl(dialog_, id)) c->move(c->x(), h - 60);
}

}  // namespace clientkit
