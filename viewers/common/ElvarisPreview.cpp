#include "viewers/common/ElvarisPreview.h"

#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QPushButton>

#include "clientkit/widgets/SimpleBrowser.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {
namespace {

constexpr int IDC_BROWSER = 10174;
constexpr int IDC_CLOSE = 10175;
constexpr int IDC_CANCEL = 10016;
constexpr int IDC_TIME_STAMP = 10176;
constexpr int IDC_PROCEED = 10177;

bool IsSigningOperation(int operation)
{
    return operation == 10 || operation == 30 || operation == 40 || operation == 50;
}

}  // namespace

ElvarisPreview::ElvarisPreview(QWidget* parent) : parent_(parent) {}

ElvarisPreview::~ElvarisPreview()
{
    // A dialog being destroyed still sends events, when it is no longer a dialog: they must not
    // reach the filter, which takes it for one.
    if (dialog_) dialog_->removeEventFilter(this);
    delete dialog_.data();
}

void ElvarisPreview::SetDocument(const clientkit::DocumentStruct& document)
{
    document_ = clientkit::DocumentStruct();
    document_.CopyFrom(document);
}

void ElvarisPreview::GetDocument(clientkit::DocumentStruct& document) const
{
    document = clientkit::DocumentStruct();
    document.CopyFrom(document_);
}

bool ElvarisPreview::Create()
{
    if (dialog_) return true;
    dialog_ = platform::BuildDialog(10171, parent_);
    if (!dialog_) return false;
    browser_ = clientkit::SimpleBrowser::CreateFromControl(dialog_, IDC_BROWSER);
    if (browser_) browser_->SetNotifySink([](const clientkit::SimpleBrowserNotify&) { return 0; });
    auto on = [this](int id, auto handler) {
        if (auto* b = qobject_cast<QPushButton*>(platform::FindControl(dialog_, id)))
            QObject::connect(b, &QPushButton::clicked, this, handler);
    };
    on(IDC_PROCEED, [this] { OnProcedi(); });
    on(IDC_CLOSE, [this] { CloseDocument(); });
    on(IDC_CANCEL, [this] { CloseDocument(); });
    return true;
}

int ElvarisPreview::ShowDocument()
{
    if (document_.path.isEmpty() || document_.operation == -1) return 1;
    if (browser_) {
        browser_->Clear();
        browser_->Navigate(document_.path);
    }
    const bool signing = IsSigningOperation(document_.operation);
    for (int id : {IDC_PROCEED, IDC_CANCEL, IDC_TIME_STAMP})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->setVisible(signing);
    if (QWidget* w = platform::FindControl(dialog_, IDC_CLOSE)) w->setVisible(!signing);
    return 0;
}

void ElvarisPreview::CloseDocument()
{
    if (browser_) browser_->Clear();
    document_.path.clear();
    document_.operation = -1;
    document_.listIndex = 0;
    if (dialog_) dialog_->done(platform::IDCANCEL);
}

void ElvarisPreview::OnProcedi()
{
    const bool plain = document_.kind == 0 || document_.kind == 4;
    if (document_.signMode != 2 && !plain) {
        const int answer = platform::ShowMessageBox(platform::HwndFromWidget(dialog_), platform::ResourceString(272),
                                                    "Visualizzatore", platform::MB_YESNO | platform::MB_ICONQUESTION);
        document_.signMode = answer == platform::IDYES ? 1 : 2;
    }
    if (plain) document_.reserved = 1;
    auto* box = qobject_cast<QCheckBox*>(platform::FindControl(dialog_, IDC_TIME_STAMP));
    document_.timeStamp = box && box->isVisible() && box->isChecked() ? 1 : 0;
    if (QWidget* w = platform::FindControl(dialog_, IDC_CLOSE)) w->show();
    for (int id : {IDC_PROCEED, IDC_TIME_STAMP, IDC_CANCEL})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->hide();
    dialog_->done(platform::IDOK);
}

int ElvarisPreview::DoModal()
{
    if (!Create()) return -1;
    const bool preset = document_.timeStamp != TIME_STAMP_OPEN;
    ShowDocument();
    if (preset)
        if (QWidget* box = platform::FindControl(dialog_, IDC_TIME_STAMP)) box->hide();
    platform::SizeToDesktop(dialog_, 6);
    dialog_->installEventFilter(this);
    Layout();
    dialog_->raise();
    dialog_->activateWindow();
    return dialog_->exec();
}

bool ElvarisPreview::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == dialog_ && event->type() == QEvent::Resize) Layout();
    return QObject::eventFilter(watched, event);
}

void ElvarisPreview::Layout()
{
    if (!dialog_) return;
    const int w = dialog_->width(), h = dialog_->height();
    if (browser_)
        browser_->setGeometry(browser_->x(), browser_->y(), std::max(10, w - 20 - browser_->x()), std::max(10, h - 80 - browser_->y()));
    for (int id : {IDC_CLOSE, IDC_PROCEED, IDC_CANCEL, IDC_TIME_STAMP})
        if (QWidget* c = platform::FindControl(dialog_, id)) c->move(c->x(), h - 60);
}

}  // namespace viewers
