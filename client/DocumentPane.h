// The main window's document pane: the browser with the opened document's readable content. It
// keeps its own copy of the document record and deletes the record's temporary files when it
// closes it. Only anchors inside the shown document are followed.
#pragma once

#include <QWidget>

#include <memory>

#include "clientkit/core/DocumentStruct.h"

namespace clientkit {
class SimpleBrowser;
}

namespace kdl {

class CKDLApp;

class SimpleBrowser_Dialog : public QWidget {
public:
    SimpleBrowser_Dialog(CKDLApp& app, QWidget* parent);
    ~SimpleBrowser_Dialog() override;

    void SetDocument(const clientkit::DocumentStruct& document);
    // 0 shown, 1 nothing to show (the browser left as it was). Without a path: the record's
    // first temporary file.
    int ShowDocument(const QString& path = QString());
    int CloseDocument();
    // The pane holds nothing open: 0.
    int LockDocument(bool) { return 0; }
    const clientkit::DocumentStruct* GetDocument() const { return document_.get(); }
    QString GetDocumentPath() const { return document_ ? document_->path : QString(); }
    clientkit::SimpleBrowser* Browser() const { return browser_; }
    // A link the user followed in the shown text.
    void FollowLink(const QUrl& link);

private:
    CKDLApp& app_;
    clientkit::SimpleBrowser* browser_;
    QString shownPath_;
    std::unique_ptr<clientkit::DocumentStruct> document_;
};

}  // namespace kdl
