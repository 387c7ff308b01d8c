/*
 * Base of the preview dialogs: Create builds the dialog from its template once, hooks the browser
 * and the close and cancel buttons, then lets the subclass connect its own. Show loads a file into
 * the browser and sets which buttons are visible from the kept document's operation, and Run sizes
 * and executes the dialog. The document is copied in and out through CopyFrom, and an event filter
 * on the dialog lays out the browser and the bottom row again on each resize.
 */
#include "clientkit/widgets/BrowserDialog.h"

#include <QDialog>
#include <QEvent>
#include <QPushButton>
#include <algorithm>
#include <utility>

#include "clientkit/widgets/SimpleBrowser.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"

namespace clientkit {
namespace {

// These operation values show proceed, cancel and time stamp; any other value shows only close.
bool IsSigningOperation(int operation)
{
    return operation == 10 || operation == 30 || operation == 40 || operation == 50;
}

}  // namespace

BrowserDialog::BrowserDialog(QWidget* parent, Controls controls) : parent_(parent), controls_(std::move(controls)) {}

BrowserDialog::~BrowserDialog()
{
    // A dialog being destroyed still sends events, when it is no longer a dialog: they must not
    // reach the filter, which takes it for one.
    if (dialog_) dialog_->removeEventFilter(this);
    // dialog_ is a QPointer: null when its parent already deleted it, and deleting null does
    // nothing.
    delete dialog_.data();
}

void BrowserDialog::KeepDocument(const DocumentStruct& document)
{
    // Reset first, so fields CopyFrom leaves alone start from their defaults rather than the
    // previous document's.
    document_ = DocumentStruct();
    document_.CopyFrom(document);
}

void BrowserDialog::CopyDocument(DocumentStruct& document) const
{
    document = DocumentStruct();
    document.CopyFrom(document_);
}

QWidget* BrowserDialog::Control(int id) const { return platform::FindControl(dialog_, id); }

void BrowserDialog::OnClick(int id, std::function<void()> handler)
{
    // A missing control, or one that is not a push button, silently gets no handler.
    if (auto* b = qobject_cast<QPushButton*>(Control(id)))
        QObject::connect(b, &QPushButton::clicked, this, std::move(handler));
}

bool BrowserDialog::Create()
{
    // A second call keeps the existing dialog and its connections, so no handler is connected
    // twice.
    if (dialog_) return true;
    dialog_ = platform::BuildDialog(controls_.dialog, parent_);
    if (!dialog_) return false;
    SimpleBrowser_Example* browser = SimpleBrowser::CreateFromControl(dialog_, controls_.browser);
    if (browser) {
        // Browser notifications are answered with 0 and otherwise ignored.
        browser->SetNotifySink([](const SimpleBrowserNotify&) { return 0; });
        browser->SetOpenQuestion(openQuestion_);
    }
    browser_ = browser;
    OnClick(controls_.close, [this] { CloseDocument(); });
    OnClick(controls_.cancel, [this] { CloseDocument(); });
    ConnectButtons();
    return true;
}

int BrowserDialog::Show(const QString& file)
{
    // Operation -1 is the state CloseDocument leaves, so a closed document is never shown.
    if (document_.path.isEmpty() || document_.operation == -1) return 1;
    if (browser_) {
        browser_->Clear();
        browser_->Navigate(file, document_.shownName);
    }
    const bool signing = IsSigningOperation(document_.operation);
    for (int id : {controls_.proceed, controls_.cancel, controls_.timeStamp})
        if (QWidget* w = Control(id)) w->setVisible(signing);
    if (QWidget* w = Control(controls_.close)) w->setVisible(!signing);
    return 0;
}

void BrowserDialog::CloseDocument()
{
    if (browser_) browser_->Clear();
    document_.path.clear();
    document_.operation = -1;
    document_.listIndex = 0;
    if (dialog_) dialog_->done(platform::IDCANCEL);
}

int BrowserDialog::Run()
{
    // Expects Create to have returned true: dialog_ is used without a check.
    platform::SizeToDesktop(dialog_, controls_.desktopTenths);
    // Installed here, so resizes are followed only from the first Run on.
    dialog_->installEventFilter(this);
    Layout();
    dialog_->raise();
    dialog_->activateWindow();
    return dialog_->exec();
}

bool BrowserDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Never consumes the event: the dialog still receives every resize.
    if (watched == dialog_ && event->type() == QEvent::Resize) Layout();
    return QObject::eventFilter(watched, event);
}

void BrowserDialog::Layout()
{
    if (!dialog_) return;
    // For an 800 by 600 dialog with the browser at (10, 40): browser 770 by 480, bottom row at y
    // 540; the floor of 10 keeps the browser visible on a tiny dialog.
    const int w = dialog_->width(), h = dialog_->height();
    // The browser to 20 pixels from the right and 80 from the bottom; the buttons 60 above it.
    if (browser_)
        browser_->setGeometry(browser_->x(), browser_->y(), std::max(10, w - 20 - browser_->x()),
                              std::max(10, h - 80 - browser_->y()));
    for (int id : controls_.bottomRow)
        if (QWidget* c = Control(id)) c->move(c->x(), h - 60);
}

}  // namespace clientkit
