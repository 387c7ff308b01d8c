#include "client/DocumentPane.h"

#include <QDir>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "client/KdlApp.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "platform/MessageBox.h"

namespace kdl {

namespace {

// A document the pane does not show goes to the desktop's program when the user agrees.
void OfferToDesktop(CKDLApp& app, const QString& path)
{
    if (!clientkit::SimpleBrowser_Example::MayOpenExternally(path)) return;
    if (app.MessageBoxHidingSplash(CKDLApp::Text(262), platform::MB_YESNO) == platform::IDYES)
        clientkit::SimpleBrowser_Example::OpenExternally(path);
}

// The kit's browser with the program's boxes: the web is never shown, and a document the pane
// cannot show is offered to the desktop's program.
class KdlBrowser : public clientkit::SimpleBrowser {
public:
    KdlBrowser(CKDLApp& app, QWidget* parent) : clientkit::SimpleBrowser(parent), app_(app) {}
    bool OnBeforeNavigate2(const QString& url, const QString& frame, const QByteArray& postData,
                           const QString& headers) override
    {
        if (url.startsWith(QLatin1String("http"))) return true;
        return clientkit::SimpleBrowser::OnBeforeNavigate2(url, frame, postData, headers);
    }
    void OnDocumentComplete(const QString& url) override
    {
        clientkit::SimpleBrowser::OnDocumentComplete(url);
        if (IsProgramNavigation()) return;
        const QString path = QUrl(GetLocationURL()).isLocalFile() ? QUrl(GetLocationURL()).toLocalFile() : GetLocationURL();
        OfferToDesktop(app_, path);
    }

private:
    CKDLApp& app_;
};

}  // namespace

SimpleBrowser_Dialog::SimpleBrowser_Dialog(CKDLApp& app, QWidget* parent)
    : QWidget(parent), app_(app), browser_(new KdlBrowser(app, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 10, 10);
    layout->addWidget(browser_);
    setAcceptDrops(false);
    browser_->setAcceptDrops(false);
    connect(browser_->TextView(), &QTextBrowser::anchorClicked, this, &SimpleBrowser_Dialog::FollowLink);
}

SimpleBrowser_Dialog::~SimpleBrowser_Dialog()
{
    // The views own one copy each of the same temporary files: closing the window leaves them
    // for the folder's emptying at the next start rather than deleting under the tree.
    document_.reset();
}

void SimpleBrowser_Dialog::SetDocument(const clientkit::DocumentStruct& document)
{
    document_ = std::make_unique<clientkit::DocumentStruct>();
    document_->CopyFrom(document);
    shownPath_.clear();
    if (!document_->tempFiles.isEmpty()) {
        if (document_->tempFiles.size() > 1)
            app_.MessageBoxHidingSplash(CKDLApp::Text(263).replace(QLatin1String("%s"), app_.Caption()),
                                        platform::MB_OK);
        shownPath_ = document_->tempFiles.first();
    }
}

int SimpleBrowser_Dialog::ShowDocument(const QString& path)
{
    QString target = path;
    QString name;
    if (target.isEmpty()) {
        if (!document_ || document_->tempFiles.isEmpty() || document_->operation == -1) return 1;
        target = document_->tempFiles.first();
        name = clientkit::PersonsName(document_->path, target);
    }
    return browser_->Navigate(target, name) ? 0 : 1;
}

int SimpleBrowser_Dialog::CloseDocument()
{
    LockDocument(false);
    if (document_) {
        browser_->Clear();
        document_->Clear();
        document_.reset();
        shownPath_.clear();
    }
    return 0;
}

void SimpleBrowser_Dialog::FollowLink(const QUrl& link)
{
    // The pane shows what gets signed: a link never replaces the shown document. An anchor of the
    // document scrolls to it; a local file may go to the desktop's program; the web is refused.
    const QString shownFile = QFileInfo(browser_->GetLocationURL()).fileName();
    const bool sameDocument = link.isRelative() && (link.path().isEmpty() || link.path() == shownFile);
    if (sameDocument && link.hasFragment()) {
        browser_->TextView()->scrollToAnchor(link.fragment());
        return;
    }
    if (!link.isLocalFile() && !link.isRelative()) return;
    const QString path = link.isLocalFile()
                             ? link.toLocalFile()
                             : QFileInfo(browser_->GetLocationURL()).absoluteDir().filePath(link.path());
    OfferToDesktop(app_, path);
}

}  // namespace kdl
