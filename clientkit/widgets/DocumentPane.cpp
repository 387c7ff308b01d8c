/*
 * Embeds a form built from template 10187 in a plain widget and puts a browser over one of its
 * controls to show the current document. The review buttons forward to the frame's list view:
 * accept one, accept all, skip, or cancel the basket. SetDocument copies the record, and
 * LockDocument locks its first temporary file while that file is shown. ShowDocument navigates the
 * browser to that file. CloseDocument releases the lock before it clears the record. Layout
 * re-anchors the browser, the hint and the buttons to the pane's size on every resize.
 */
#include "clientkit/widgets/DocumentPane.h"

#include <QDialog>
#include <QPushButton>
#include <QResizeEvent>

#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/RowListView.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

constexpr int IDC_BROWSER = 10160;
constexpr int IDC_HINT = 10161;
constexpr int IDC_ACCEPT_ALL = 10155;
constexpr int IDC_ACCEPT = 10156;
constexpr int IDC_SKIP = 10157;
constexpr int IDC_CANCEL = 10158;

}  // namespace

SimpleBrowser_Dialog::SimpleBrowser_Dialog(CMultipleSignFrame* frame, QWidget* parent) : QWidget(parent), frame_(frame)
{
    setObjectName(QStringLiteral("DocumentPane"));
    QDialog* form = platform::BuildDialog(10187, this);
    // Without form_, CreateBrowser answers false and Layout does nothing.
    if (!form) return;
    // Qt::Widget embeds the form in this pane instead of leaving it a separate top-level dialog.
    form->setWindowFlags(Qt::Widget);
    form->move(0, 0);
    form->show();
    form_ = form;
    // Connects the push button with the given id to handler; an id that is missing or is not a
    // push button is ignored.
    auto on = [this](int id, auto handler) {
        if (auto* b = qobject_cast<QPushButton*>(platform::FindControl(form_, id)))
            QObject::connect(b, &QPushButton::clicked, this, handler);
    };
    on(IDC_ACCEPT, [this] { frame_->ListView()->AcceptDocument(false); });
    on(IDC_ACCEPT_ALL, [this] { frame_->ListView()->AcceptDocument(true); });
    on(IDC_SKIP, [this] { frame_->ListView()->SkipDocument(); });
    on(IDC_CANCEL, [this] { frame_->ListView()->OnCancelBasket(); });
}

SimpleBrowser_Dialog::~SimpleBrowser_Dialog()
{
    CloseDocument();
}

bool SimpleBrowser_Dialog::CreateBrowser()
{
    // A second call builds no new browser, and without a form the answer is false.
    if (!form_ || browser_) return browser_ != nullptr;
    browser_ = SimpleBrowser::CreateFromControl(form_, IDC_BROWSER);
    if (browser_) {
        // Notifications change nothing in the pane and never cancel.
        browser_->SetNotifySink([](const SimpleBrowserNotify&) { return 0; });
    }
    // Sizes the new browser to the pane at once rather than waiting for the next resize.
    Layout();
    return browser_ != nullptr;
}

void SimpleBrowser_Dialog::SetDocument(const DocumentStruct& document)
{
    if (form_) platform::SetControlText(form_, IDC_HINT, platform::ResourceString(314));
    // The previous record is cleared before the new copy replaces it.
    if (document_) document_->Clear();
    document_ = std::make_unique<DocumentStruct>();
    document_->CopyFrom(document);
    if (document_->tempFiles.isEmpty()) {
        if (browser_) browser_->Clear();
    } else {
        shownPath_ = document_->tempFiles.first();
    }
}

int SimpleBrowser_Dialog::LockDocument(bool lock)
{
    if (!document_) return 0;
    // When there is no path to lock the answer is 1, as for a file that cannot be locked;
    // otherwise lock_.Take gives the result.
    if (lock) return shownPath_.isEmpty() ? 1 : lock_.Take(shownPath_);
    lock_.Release();
    return 0;
}

int SimpleBrowser_Dialog::ShowDocument()
{
    // An operation of -1 also counts as nothing to show, even when temporary files exist.
    if (!document_ || document_->tempFiles.isEmpty() || document_->operation == -1) return 1;
    if (browser_) {
        browser_->Clear();
        browser_->Navigate(document_->tempFiles.first());
    }
    return 0;
}

void SimpleBrowser_Dialog::CloseDocument()
{
    // Unlocked first: the record's files are deleted next.
    lock_.Release();
    if (browser_) browser_->Clear();
    if (document_) document_->Clear();
    document_.reset();
    shownPath_.clear();
}

void SimpleBrowser_Dialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Layout();
}

void SimpleBrowser_Dialog::Layout()
{
    if (!form_) return;
    form_->resize(size());
    const int w = width(), h = height();
    // Browser fills the pane minus a 20-pixel right margin and 150 pixels at the bottom for hint
    // and buttons: in an 800x600 pane with the browser at (10,10), it becomes 770x440. The floor
    // of 10 keeps the size positive when the pane is small.
    if (browser_) browser_->setGeometry(browser_->x(), browser_->y(), std::max(10, w - 20 - browser_->x()), std::max(10, h - 150 - browser_->y()));
    if (QWidget* hint = platform::FindControl(form_, IDC_HINT))
        hint->setGeometry(hint->x(), h - 130, std::max(10, w - 20 - hint->x()), hint->height());
    for (int id : {IDC_ACCEPT, IDC_SKIP})
        if (QWidget* b = platform::FindControl(form_, id)) b->move(b->x(), h - 90);
    for (int id : {IDC_ACCEPT_ALL, IDC_CANCEL})
        if (QWidget* b = platform::FindControl(form_, id)) b->move(b->x(), h - 50);
}

}  // namespace clientkit
